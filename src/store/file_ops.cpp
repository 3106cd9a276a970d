/*
 * Creates uniquely named files by trying random suffixes, writes buffers out in full, flushes a
 * directory after a rename, and takes a path's directory as written. Name suffixes come from a
 * process-wide seed mixed with an atomic counter, so concurrent callers get distinct candidates.
 */
#include "store/file_ops.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <random>

#include "base/system_error.h"

namespace kestrum::store {
namespace {

// Six characters from a generator seeded once per process and mixed with a counter, so two
// threads or two processes do not walk the same sequence of names.
std::string randomSuffix() {
  // The process ID in the high bits keeps two processes apart even if their random devices agree.
  static const uint64_t seed = std::random_device{}() ^ (uint64_t(::getpid()) << 32);
  static std::atomic<uint64_t> counter{0};
  uint64_t x = seed + 0x9E3779B97F4A7C15ULL * ++counter;
  x ^= x >> 31;
  x *= 0xBF58476D1CE4E5B9ULL;
  x ^= x >> 29;
  static constexpr char kAlphabet[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string s(6, 'x');
  for (char& c : s) {
    // Each character takes the next base-62 digit of the mixed value.
    c = kAlphabet[x % 62];
    x /= 62;
  }
  return s;
}

} // namespace

Result<NewFile> createUniqueFile(const std::string& prefix, int mode) {
  constexpr int kAttempts = 100;
  std::string path;
  for (int i = 0; i < kAttempts; ++i) {
    path = prefix + randomSuffix();
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) return NewFile{fd, path};
    // Only a name clash leads to another try; any other failure ends the search at once.
    if (errno != EEXIST) return base::sysError("open", path, errno);
  }
  // After 100 clashes the last name tried is reported with EEXIST.
  return base::sysError("open", path, EEXIST);
}

Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::sysError("write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status syncDirectory(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::sysError("open", dir, errno);
  int rc = ::fsync(fd);
  // errno is saved before close, which may overwrite it.
  int err = errno;
  ::close(fd);
  if (rc != 0 && err != EINVAL && err != ENOTSUP) return base::sysError("sync", dir, err);
  return {};
}

std::string rawDirOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

} // namespace kestrum::store
