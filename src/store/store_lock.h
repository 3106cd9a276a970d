// One writer per store file across processes: an flock on "<store>.lock" beside the store
// file, held from start-up to exit. The kernel drops it when the process ends in any way, so
// a killed run leaves no stale lock. The lock file itself is left in place: removing it would
// let a third process lock a fresh file while a second still holds the old one.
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
  // with the store path as given. The exclusive holder also clears the temporary files that
  // killed saves left behind, which no other process can be writing any more.
  static Result<StoreLock> Acquire(const Manager& manager, Mode mode);

  StoreLock(StoreLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  StoreLock& operator=(StoreLock&&) = delete;
  StoreLock(const StoreLock&) = delete;
  ~StoreLock();

private:
  explicit StoreLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

} // namespace kestrum::store
