#include "store/file_bytes.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/system_error.h"
#include "store/file_ops.h"

namespace kestrum::store {
namespace {

size_t pageSize() { return static_cast<size_t>(::sysconf(_SC_PAGESIZE)); }

} // namespace

FileBytes::~FileBytes() {
  if (data_) ::munmap(data_, capacity_);
}

Status FileBytes::read(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::sysError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return Error(path + ": not a regular file");
  if (st.st_size <= 0) return {};
  // Anonymous memory with huge pages asked for: a gigabyte costs hundreds of page faults
  // instead of a quarter million, and pages already decoded can be handed back.
  capacity_ = static_cast<size_t>(st.st_size);
  void* p = ::mmap(nullptr, capacity_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) {
    capacity_ = 0;
    return base::sysError("read", path, ENOMEM);
  }
  data_ = static_cast<char*>(p);
  ::madvise(data_, capacity_, MADV_HUGEPAGE);
  while (size_ < capacity_) {
    ssize_t n = ::read(fd, data_ + size_, capacity_ - size_);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::sysError("read", path, errno);
    if (n == 0) break; // cut short while we read: the decoder will say the stream ends early
    size_ += static_cast<size_t>(n);
  }
  return {};
}

void FileBytes::release(size_t consumed) {
  if (!data_) return;
  const size_t upto = consumed / pageSize() * pageSize();
  if (upto <= released_) return;
  ::madvise(data_ + released_, upto - released_, MADV_DONTNEED);
  released_ = upto;
}

} // namespace kestrum::store
