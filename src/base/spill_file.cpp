#include "base/spill_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/system_error.h"

namespace kestrum::base {
namespace {

constexpr const char* kWhat = "spill file";

// A file without a name where the file system can make one (O_TMPFILE), else a named file
// that is unlinked at once.
int openNameless(const std::string& dir, int* err) {
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  std::string name = (dir.empty() ? std::string(".") : dir) + "/.kestrum-spill-XXXXXX";
  fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    *err = errno;
    return -1;
  }
  ::unlink(name.c_str());
  return fd;
}

} // namespace

Result<std::shared_ptr<SpillFile>> SpillFile::open(const std::string& dir) {
  int err = 0;
  int fd = openNameless(dir, &err);
  if (fd < 0) return sysError("create", dir + "/" + kWhat, err);
  return std::shared_ptr<SpillFile>(new SpillFile(fd, dir));
}

SpillFile::~SpillFile() { ::close(fd_); }

Result<uint64_t> SpillFile::append(std::string_view text) {
  const uint64_t at = end_.fetch_add(text.size(), std::memory_order_relaxed);
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::pwrite(fd_, text.data() + done, text.size() - done, off_t(at + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return sysError("write", dir_ + "/" + kWhat, n < 0 ? errno : ENOSPC);
    done += size_t(n);
  }
  return at;
}

Result<std::string> SpillFile::read(uint64_t offset, uint64_t size) const {
  std::string out(size, '\0');
  Status s = readInto(offset, size, out.data());
  if (!s.ok()) return s.error();
  return out;
}

Status SpillFile::readInto(uint64_t offset, uint64_t size, char* out) const {
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::pread(fd_, out + done, size - done, off_t(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return sysError("read", dir_ + "/" + kWhat, n < 0 ? errno : EIO);
    done += size_t(n);
  }
  return {};
}

} // namespace kestrum::base
