#include "store/store_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "base/quote.h"
#include "base/system_error.h"
#include "store/file_ops.h"

namespace kestrum::store {

Result<StoreLock> StoreLock::Acquire(const Manager& manager, Mode mode) {
  const std::string path = manager.TargetPath() + ".lock";
  // Never written, so read-only; O_NOFOLLOW keeps a planted link from creating a file
  // wherever it points.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return Error::wrap("failed to lock store", base::sysError("open", path, errno));
  const int op = mode == Mode::kExclusive ? LOCK_EX : LOCK_SH;
  int rc;
  do {
    rc = ::flock(fd, op | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) {
      return Error("store " + base::goQuote(manager.FilePath()) +
                   " is in use by another kestrum process");
    }
    return Error::wrap("failed to lock store", base::sysError("flock", path, err));
  }
  if (mode == Mode::kExclusive) manager.RemoveStaleTemporaries();
  return StoreLock(fd);
}

StoreLock::~StoreLock() {
  if (fd_ >= 0) ::close(fd_);
}

} // namespace kestrum::store
