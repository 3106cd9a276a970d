/*
 * Creates a unique directory under the system temp path and removes it in the destructor, unless
 * the running test has failed; file and write build paths inside it.
 */
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

namespace kestrum::testing {

ScopedTempDir::ScopedTempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "kestrum-test-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in tmpl in place, so afterwards tmpl holds the real name.
  if (mkdtemp(tmpl.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
  }
  path_ = tmpl;
}

ScopedTempDir::~ScopedTempDir() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  if (info != nullptr && info->result()->Failed()) {
    std::fprintf(stderr, "kept temporary directory %s\n", path_.c_str());
    return;
  }
  // Errors land in ec and are not thrown, so the destructor never throws; a step that fails is
  // simply skipped.
  std::error_code ec;
  // Make read-only directories that a test created removable again.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Symlinked directories are skipped, so permissions never change on a target outside the tree.
    // Adding owner rwx lets remove_all list and delete the contents.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
    }
  }
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

std::string ScopedTempDir::file(std::string_view relative) const {
  return (path_ / relative).string();
}

std::string ScopedTempDir::write(std::string_view relative, std::string_view content) const {
  const std::filesystem::path p = path_ / relative;
  std::filesystem::create_directories(p.parent_path());
  // An existing file is truncated, so write replaces its contents.
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  return p.string();
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

} // namespace kestrum::testing
