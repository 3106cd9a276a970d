#include "pipeline/directory_walk.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

#include "base/path.h"
#include "base/system_error.h"

namespace kestrum::pipeline {
namespace {

// The entry names of a directory, sorted; an error when it cannot be opened or read.
std::optional<Error> readNames(const std::string& path, std::vector<std::string>& names) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return base::sysError("open", path, errno);
  errno = 0;
  while (dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  const int err = errno;
  ::closedir(dir);
  if (err != 0) return base::sysError("readdirent", path, err);
  std::sort(names.begin(), names.end());
  return std::nullopt;
}

void walkPath(const std::string& path, bool isDirectory, const WalkVisitor& visit,
              const DescendTest& descend, bool isRoot) {
  if (!isDirectory) {
    visit(path, false, std::nullopt);
    return;
  }
  std::vector<std::string> names;
  std::optional<Error> err = readNames(path, names);
  visit(path, true, err);
  if (err || (!isRoot && descend && !descend(path))) return;
  for (const auto& name : names) {
    const std::string child = base::joinPath({path, name});
    struct stat st {};
    if (::lstat(child.c_str(), &st) != 0) {
      visit(child, false, base::sysError("lstat", child, errno));
      continue;
    }
    walkPath(child, S_ISDIR(st.st_mode), visit, descend, false);
  }
}

} // namespace

void walkDirectory(const std::string& root, const WalkVisitor& visit, const DescendTest& descend) {
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0) {
    visit(root, false, base::sysError("lstat", root, errno));
    return;
  }
  // The root was named by the user: a link to a directory there is followed (the links below
  // it are not), or a root given as such a link would silently yield nothing.
  bool isDirectory = S_ISDIR(st.st_mode);
  if (S_ISLNK(st.st_mode)) {
    struct stat target {};
    isDirectory = ::stat(root.c_str(), &target) == 0 && S_ISDIR(target.st_mode);
  }
  walkPath(root, isDirectory, visit, descend, true);
}

std::string resolvedPath(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  return real ? std::string(real.get()) : base::cleanPath(path);
}

} // namespace kestrum::pipeline
