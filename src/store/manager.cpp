#include "store/manager.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/path.h"
#include "store/heap_pages.h"
#include "store/store_codec.h"

namespace kestrum::store {
namespace {

// "OP PATH: reason" with the reason in lower case, as the system's messages give it.
Error sysError(const std::string& op, const std::string& path, int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z' &&
      !(reason.size() > 1 && reason[1] >= 'A' && reason[1] <= 'Z'))
    reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  return Error(op + " " + path + ": " + reason);
}

// Writes all of `data`, retrying short writes.
Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Flushes the directory entry of a rename; file systems that cannot sync a directory are
// taken as having nothing to flush.
Status syncDirectory(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return sysError("open", dir, errno);
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0 && err != EINVAL && err != ENOTSUP) return sysError("sync", dir, err);
  return {};
}

// The whole file in memory: mapped when it is a regular file, read otherwise.
class FileBytes {
public:
  ~FileBytes() {
    if (map_) ::munmap(map_, size_);
  }
  Status read(int fd, const std::string& path) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return sysError("stat", path, errno);
    if (S_ISREG(st.st_mode) && st.st_size > 0) {
      size_ = static_cast<size_t>(st.st_size);
      void* p = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
      if (p != MAP_FAILED) {
        map_ = static_cast<char*>(p);
        ::madvise(map_, size_, MADV_SEQUENTIAL);
        populateFrom(0);
        return {};
      }
      size_ = 0;
    }
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return sysError("read", path, errno);
      if (n == 0) return {};
      copy_.append(buf, static_cast<size_t>(n));
    }
  }
  std::string_view view() const {
    return map_ ? std::string_view(map_, size_) : std::string_view(copy_);
  }
  // Gives back the pages of the first `consumed` bytes: the decoder has copied what it
  // needed, so a large store does not sit in memory twice. Then maps the next stretch.
  void release(size_t consumed) {
    if (!map_) return;
    size_t upto = consumed / pageSize() * pageSize();
    if (upto > released_) {
      ::madvise(map_ + released_, upto - released_, MADV_DONTNEED);
      released_ = upto;
    }
    populateFrom(upto);
  }

private:
  // Maps the stretch of the file the decoder reads next in one call, much cheaper than a
  // page fault per page; a kernel without this just faults the pages in as they are read.
  static constexpr size_t kWindow = 64 << 20;
  void populateFrom(size_t at) {
    size_t from = std::max(at, populated_);
    size_t to = std::min(size_, at + kWindow);
    if (from >= to) return;
    ::madvise(map_ + from, to - from, MADV_POPULATE_READ);
    populated_ = to;
  }
  static size_t pageSize() { return static_cast<size_t>(::sysconf(_SC_PAGESIZE)); }

  char* map_ = nullptr;
  size_t size_ = 0;
  size_t released_ = 0;
  size_t populated_ = 0;
  std::string copy_;
};

} // namespace

Result<Manager> Manager::NewManager(const std::string& path) {
  std::string dir = base::dirPart(base::cleanPath(path));
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    return Error::wrap("store path '" + dir + "': parent directory does not exist",
                       sysError("stat", dir, errno));
  }
  if (!S_ISDIR(st.st_mode)) return Error("store path '" + dir + "': parent is not a directory");
  std::string probe = base::joinPath({dir, ".write_test_"});
  int fd = ::open(probe.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    return Error::wrap("store path '" + dir + "': directory is not writable",
                       sysError("open", probe, errno));
  }
  ::close(fd);
  ::unlink(probe.c_str());
  return Manager(path);
}

Status Manager::Save(const ProjectStore& store) const {
  std::string tmp = filePath_ + ".tmp";
  int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Error::wrap("failed to create store file", sysError("open", tmp, errno));
  auto abandon = [&](const char* context, const Error& cause) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return Error::wrap(context, cause);
  };
  gob::Encoder enc;
  auto stream = encodeStore(store, enc);
  if (!stream.ok()) return abandon("failed to encode store", stream.error());
  if (Status st = writeAll(fd, *stream, tmp); !st.ok())
    return abandon("failed to encode store", st.error());
  if (::fsync(fd) != 0) return abandon("failed to sync store file", sysError("sync", tmp, errno));
  int rc = ::close(fd);
  int err = errno;
  fd = -1;
  if (rc != 0) return abandon("failed to close store file", sysError("close", tmp, err));
  if (::rename(tmp.c_str(), filePath_.c_str()) != 0) {
    return abandon("failed to rename store file", sysError("rename", tmp + " " + filePath_, errno));
  }
  if (Status st = syncDirectory(base::dirPart(base::cleanPath(filePath_))); !st.ok())
    return Error::wrap("failed to sync store directory", st.error());
  return {};
}

Result<ProjectStore> Manager::Load() const {
  int fd = ::open(filePath_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::wrap("failed to open store file", sysError("open", filePath_, errno));
  FileBytes bytes;
  Status st = bytes.read(fd, filePath_);
  ::close(fd);
  if (!st.ok()) return Error::wrap("failed to decode store", st.error());
  HeapHugePages heap;
  auto store = decodeStore(bytes.view(), [&](size_t consumed) {
    heap.adviseGrowth();
    bytes.release(consumed);
  });
  if (!store.ok()) return Error::wrap("failed to decode store", store.error());
  return store;
}

} // namespace kestrum::store
