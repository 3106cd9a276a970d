// One writer per store file across processes: an flock on "<store>.lock" beside the store
// file, held from start-up to exit. The kernel drops it when the process ends in any way, so
// a killed run leaves no stale lock. A lock file stays in place while its store exists; one
// made for a store that never came to be is removed when it is released. Whoever takes the
// lock checks that the file it locked is still the one at the lock path, so a lock file
// removed meanwhile is never shared by two holders.
#pragma once

#include <string>

#include "base/error.h"
#include "store/manager.h"

namespace kestrum::store {

class StoreLock {
public:
  // Readers (an export) share the store with each other; a writer has it alone.
  enum class Mode { kShared, kExclusive };

  // Takes the lock at once or fails: `store "PATH" is in use by another kestrum process`
  // with the store path as given. A lock path that holds anything but a regular file (a
  // named pipe would stall the open, a device would be opened) is refused without waiting:
  // "failed to lock store: PATH.lock is not a regular file". The exclusive holder also clears
  // the temporary files that killed saves left behind, which no other process can be writing
  // any more.
  static Result<StoreLock> Acquire(const Manager& manager, Mode mode);

  StoreLock(StoreLock&& other) noexcept;
  StoreLock& operator=(StoreLock&&) = delete;
  StoreLock(const StoreLock&) = delete;
  ~StoreLock();

private:
  StoreLock(int fd, std::string lockPath, std::string storePath)
      : fd_(fd), lockPath_(std::move(lockPath)), storePath_(std::move(storePath)) {}
  int fd_ = -1;
  std::string lockPath_;  // empty: the lock file stays whatever happens
  std::string storePath_; // the store whose absence at release removes the lock file
};

} // namespace kestrum::store
