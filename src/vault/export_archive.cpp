#include "vault/export_archive.h"

#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <map>

#include "base/path.h"
#include "base/strings.h"

namespace kestrum::vault {
namespace {

// The process's file-creation mask, read without changing it (umask() would, for a moment,
// for every thread).
mode_t currentUmask() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Umask:"))
      return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
  }
  return 022;
}

std::vector<std::string> elementsOf(const std::string& cleaned) {
  return base::splitString(cleaned, "/");
}

std::string joined(const std::vector<std::string>& elements, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i)
    out += elements[i] + "/";
  return out;
}

} // namespace

Result<std::vector<ZipEntry>> vaultEntries(const VaultPages& pages, const std::string& vaultName) {
  const mode_t mask = currentUmask();
  const time_t now = std::time(nullptr);
  // Keyed by path elements: the walk order of the vault directory, a directory before its
  // contents and the names of each directory in byte order.
  std::map<std::vector<std::string>, ZipEntry> ordered;
  for (const VaultPage& page : pages.pages()) {
    if (Status s = checkInsideVault(vaultName, page.path); !s.ok()) return s.error();
    const std::vector<std::string> elements = elementsOf(base::cleanPath(page.path));
    for (size_t n = 1; n < elements.size(); ++n) {
      std::vector<std::string> dir(elements.begin(), elements.begin() + static_cast<long>(n));
      ZipEntry& e = ordered[dir];
      e.name = joined(elements, n);
      e.st.st_mode = S_IFDIR | (0755 & ~mask);
      e.st.st_mtime = now;
    }
    ZipEntry& e = ordered[elements];
    e.name = base::cleanPath(page.path);
    e.st.st_mode = S_IFREG | (0644 & ~mask);
    e.st.st_mtime = now;
    e.content = page.text;
  }
  std::vector<ZipEntry> entries;
  entries.reserve(ordered.size());
  for (auto& [key, e] : ordered)
    entries.push_back(std::move(e));
  return entries;
}

} // namespace kestrum::vault
