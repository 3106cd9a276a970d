#include "store/store_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/quote.h"
#include "base/system_error.h"

namespace kestrum::store {
namespace {

Error notRegular(const std::string& path) {
  return Error("failed to lock store: " + path + " is not a regular file");
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// Opens the lock file, creating it when missing. Never written, so read-only; O_NOFOLLOW
// keeps a planted link from creating a file wherever it points, O_NONBLOCK keeps a named pipe
// from stalling the open. `created` tells whether this call made the file.
Result<int> openLockFile(const std::string& path, bool& created) {
  constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  if (struct stat st{}; ::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    return notRegular(path);
  }
  int fd = ::open(path.c_str(), kFlags | O_CREAT | O_EXCL, 0666);
  created = fd >= 0;
  if (fd < 0 && errno == EEXIST) fd = ::open(path.c_str(), kFlags);
  if (fd < 0) return Error::wrap("failed to lock store", base::sysError("open", path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return notRegular(path);
  }
  return fd;
}

// Whether `fd`, locked, is still the file at `path`: a holder that removed it before releasing
// it leaves a lock nobody else can share.
bool stillAtPath(int fd, const std::string& path) {
  struct stat held {};
  struct stat now {};
  return ::fstat(fd, &held) == 0 && held.st_nlink > 0 && ::lstat(path.c_str(), &now) == 0 &&
         now.st_dev == held.st_dev && now.st_ino == held.st_ino;
}

} // namespace

Result<StoreLock> StoreLock::Acquire(const Manager& manager, Mode mode) {
  const std::string path = manager.TargetPath() + ".lock";
  const int op = mode == Mode::kExclusive ? LOCK_EX : LOCK_SH;
  constexpr int kAttempts = 100;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    bool created = false;
    auto fd = openLockFile(path, created);
    if (!fd.ok()) return fd.error();
    int rc;
    do {
      rc = ::flock(*fd, op | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      const int err = errno;
      ::close(*fd);
      if (err == EWOULDBLOCK) {
        return Error("store " + base::goQuote(manager.FilePath()) +
                     " is in use by another kestrum process");
      }
      return Error::wrap("failed to lock store", base::sysError("flock", path, err));
    }
    if (!stillAtPath(*fd, path)) {
      ::close(*fd);
      continue;
    }
    if (mode == Mode::kExclusive) manager.RemoveStaleTemporaries();
    // A lock file made for a store that does not exist yet is not left behind if the store
    // never comes to be (a command that failed on a mistyped path). Only a sole holder may
    // remove it.
    const bool removable = created && mode == Mode::kExclusive && !exists(manager.TargetPath());
    return StoreLock(*fd, removable ? path : "", manager.TargetPath());
  }
  return Error::wrap("failed to lock store", base::sysError("open", path, EAGAIN));
}

StoreLock::StoreLock(StoreLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), lockPath_(std::move(other.lockPath_)),
      storePath_(std::move(other.storePath_)) {}

StoreLock::~StoreLock() {
  if (fd_ < 0) return;
  // Removed while still held: a process that opened it meanwhile sees it gone and makes anew.
  if (!lockPath_.empty() && !exists(storePath_)) ::unlink(lockPath_.c_str());
  ::close(fd_);
}

} // namespace kestrum::store
