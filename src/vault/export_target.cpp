/*
 * Guards an archive export against overwriting the store file and reads a file's modification
 * time. Both rely on stat, so a path that cannot be stat'ed is not taken as the same file and
 * gives no time.
 */
#include "vault/export_target.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "base/path.h"
#include "base/system_error.h"
#include "vault/fs_ops.h"

namespace kestrum::vault {
namespace {

// `path` with its directory resolved (links, "." and ".."), for a path whose last element may
// not exist yet; empty when the directory cannot be resolved.
std::string resolvedPath(const std::string& path) {
  // If the whole path resolves, realpath's answer is used. Otherwise only the directory is
  // resolved and the last element is appended as written: "out/new.zip", with "out" resolving to
  // "/data/out", gives "/data/out/new.zip".
  char buf[PATH_MAX];
  if (realpath(path.c_str(), buf)) return buf;
  const std::string dir = base::dirPart(path);
  if (!realpath(dir.c_str(), buf)) return "";
  const size_t slash = path.find_last_of('/');
  return base::joinPath({buf, slash == std::string::npos ? path : path.substr(slash + 1)});
}

bool sameFile(const std::string& a, const std::string& b) {
  struct stat sa {};
  struct stat sb {};
  return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

} // namespace

Status refuseStoreAsArchive(const std::string& zipPath, const std::string& storePath) {
  const std::string resolved = resolvedPath(zipPath);
  // The inode test catches hard links to an existing store. The resolved-path test also covers an
  // archive that does not exist yet. An empty resolved archive path never matches.
  if (sameFile(zipPath, storePath) || (!resolved.empty() && resolved == resolvedPath(storePath))) {
    return Error("refusing to export to " + zipPath + ": it is the store file " + storePath);
  }
  return {};
}

std::optional<std::time_t> modificationTime(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return std::nullopt;
  return st.st_mtime;
}

} // namespace kestrum::vault
