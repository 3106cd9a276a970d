/*
 * Removes, creates and writes files with POSIX calls, turning each failure into a base::sysError
 * status that carries a call name, the path and the errno. removeTree and removeDirectoryTree call
 * each other: a directory's names are read in full and its handle closed before its children are
 * removed, and the directory itself is removed last. makeDirs climbs to the first existing
 * ancestor and creates directories on the way back down.
 */
#include "vault/fs_ops.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/path.h"
#include "base/system_error.h"

namespace kestrum::vault {
namespace {

std::vector<std::string> childNames(DIR* dir) {
  std::vector<std::string> names;
  while (const dirent* e = readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  return names;
}

Status removeDirectoryTree(const std::string& path) {
  DIR* dir = opendir(path.c_str());
  if (!dir) return base::sysError("open", path, errno);
  // All names are gathered before anything is removed, so readdir never walks a directory that is
  // changing under it.
  const std::vector<std::string> names = childNames(dir);
  closedir(dir);
  for (const std::string& name : names) {
    if (Status s = removeTree(base::joinPath({path, name})); !s.ok()) return s;
  }
  if (rmdir(path.c_str()) != 0) return base::sysError("unlinkat", path, errno);
  return {};
}

} // namespace

Status removeTree(const std::string& path) {
  if (path == "." || path.ends_with("/.")) return base::sysError("RemoveAll", path, EINVAL);
  struct stat st {};
  // lstat rather than stat: a symbolic link to a directory is unlinked like a file and never
  // followed.
  if (lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return base::sysError("unlinkat", path, errno);
  }
  if (S_ISDIR(st.st_mode)) return removeDirectoryTree(path);
  // ENOENT here means the entry vanished after lstat succeeded, which still counts as removed.
  if (unlink(path.c_str()) != 0 && errno != ENOENT) return base::sysError("unlinkat", path, errno);
  return {};
}

Status makeDirs(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? Status() : Status(base::sysError("mkdir", path, ENOTDIR));
  }
  const std::string parent = base::dirPart(path);
  // The recursion stops at "/", at "." and wherever dirPart returns the path unchanged, so it
  // always ends.
  if (parent != path && parent != "." && parent != "/") {
    if (Status s = makeDirs(parent); !s.ok()) return s;
  }
  if (mkdir(path.c_str(), 0755) != 0) {
    // errno is saved because the stat call below may overwrite it.
    const int err = errno;
    // Someone else may have made it meanwhile; only a directory will do.
    if (err == EEXIST && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return base::sysError("mkdir", path, err);
  }
  return {};
}

Status writeWholeFile(const std::string& path, std::string_view content) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return base::sysError("open", path, errno);
  while (!content.empty()) {
    const ssize_t n = write(fd, content.data(), content.size());
    // A write interrupted by a signal is retried. After a short write, the written prefix is
    // dropped and the rest is written.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      close(fd);
      return base::sysError("write", path, err);
    }
    content.remove_prefix(static_cast<size_t>(n));
  }
  // The result of close is checked because a write error can first be reported there.
  if (close(fd) != 0) return base::sysError("close", path, errno);
  return {};
}

} // namespace kestrum::vault
