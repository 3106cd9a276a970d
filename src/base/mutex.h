// A mutex whose use clang's thread-safety analysis (-Wthread-safety) checks, and the macros
// that say what a mutex guards and what a function expects of it. With other compilers the
// macros expand to nothing and Mutex is a plain std::mutex.
#pragma once

#include <mutex>

#if defined(__clang__)
#define KESTRUM_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KESTRUM_THREAD_ANNOTATION(x)
#endif

// A class that is a lock.
#define KESTRUM_CAPABILITY(name) KESTRUM_THREAD_ANNOTATION(capability(name))
// A class whose objects hold a lock from construction to destruction.
#define KESTRUM_SCOPED_CAPABILITY KESTRUM_THREAD_ANNOTATION(scoped_lockable)
// A member that is read and written only with the lock held.
#define KESTRUM_GUARDED_BY(lock) KESTRUM_THREAD_ANNOTATION(guarded_by(lock))
// A lock taken before the ones named, never while holding them.
#define KESTRUM_ACQUIRED_BEFORE(...) KESTRUM_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
// A function called with the locks held.
#define KESTRUM_REQUIRES(...) KESTRUM_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// A function that takes the locks itself, so it must not be called with them held.
#define KESTRUM_EXCLUDES(...) KESTRUM_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define KESTRUM_ACQUIRE(...) KESTRUM_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define KESTRUM_RELEASE(...) KESTRUM_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// A function returning (a reference to) the lock named: annotations may name the lock by it.
#define KESTRUM_RETURN_CAPABILITY(lock) KESTRUM_THREAD_ANNOTATION(lock_returned(lock))

namespace kestrum::base {

class KESTRUM_CAPABILITY("mutex") Mutex {
public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() KESTRUM_ACQUIRE() { mu_.lock(); }
  void unlock() KESTRUM_RELEASE() { mu_.unlock(); }

private:
  std::mutex mu_;
};

// Holds a Mutex for its lifetime.
class KESTRUM_SCOPED_CAPABILITY MutexLock {
public:
  explicit MutexLock(Mutex& mu) KESTRUM_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() KESTRUM_RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

private:
  Mutex& mu_;
};

} // namespace kestrum::base
