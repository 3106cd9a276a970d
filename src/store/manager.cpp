#include "store/manager.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/path.h"
#include "base/system_error.h"
#include "store/file_bytes.h"
#include "store/file_ops.h"
#include "store/heap_pages.h"
#include "store/store_codec.h"
#include "store/stream_save.h"

namespace kestrum::store {
namespace {

constexpr int kStoreMode = 0666; // before the umask
constexpr const char* kProbePrefix = ".write_test_";
constexpr size_t kSuffixLength = 6; // of createUniqueFile's names

std::string tempPrefix(const std::string& target) { return target + ".tmp-"; }

// Where the symbolic links starting at `path` finally lead (a name that may not exist yet).
// Relative link texts are taken relative to the link's own directory, unchanged, so the
// kernel resolves any ".." through linked directories as it would itself.
Result<std::string> followLinks(const std::string& path) {
  constexpr int kMaxHops = 40; // the kernel's own limit
  std::string p = path;
  for (int hops = 0; hops < kMaxHops; ++hops) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
    char buf[PATH_MAX];
    const ssize_t n = ::readlink(p.c_str(), buf, sizeof buf);
    if (n < 0) return base::sysError("readlink", p, errno);
    const std::string text(buf, static_cast<size_t>(n));
    const std::string dir = rawDirOf(p);
    p = text.front() == '/' || dir == "." ? text : dir + "/" + text;
  }
  return base::sysError("stat", path, ELOOP);
}

// What NewManager checks once a target is known; the messages name the path as given.
Status checkTarget(const std::string& path, const std::string& target, const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    return Error::wrap("store path '" + dir + "': parent directory does not exist",
                       base::sysError("stat", dir, errno));
  }
  if (!S_ISDIR(st.st_mode)) return Error("store path '" + dir + "': parent is not a directory");
  if (::lstat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    return Error("store path '" + path + "': not a regular file");
  // Joined as written, not cleaned: `dir` may run through a linked directory and "..".
  const std::string prefix =
      dir == "." ? kProbePrefix : dir + (dir.back() == '/' ? "" : "/") + kProbePrefix;
  auto probe = createUniqueFile(prefix, kStoreMode);
  if (!probe.ok())
    return Error::wrap("store path '" + dir + "': directory is not writable", probe.error());
  ::close(probe->fd);
  ::unlink(probe->path.c_str());
  return {};
}

// Renames `from` to `to` unless `to` exists. File systems without RENAME_NOREPLACE get a hard
// link and an unlink, which refuse an existing name just the same.
int renameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  if (::link(from.c_str(), to.c_str()) != 0) return -1;
  ::unlink(from.c_str());
  return 0;
}

// Whether `name` is `prefix` followed by one of createUniqueFile's suffixes.
bool isUniqueName(const std::string& name, const std::string& prefix) {
  return name.size() == prefix.size() + kSuffixLength &&
         name.compare(0, prefix.size(), prefix) == 0;
}

} // namespace

Result<Manager> Manager::NewManager(const std::string& path) {
  // An empty path would put the store's lock and temporary files in the working directory
  // under names of their own.
  if (path.empty()) return Error("store path is empty");
  auto target = followLinks(path);
  if (!target.ok()) return Error::wrap("store path '" + path + "'", target.error());
  // A plain path keeps the lexical directory it always had; a followed link's directory is
  // taken as written, since cleaning ".." away would be wrong below a linked directory.
  const std::string dir =
      *target == path ? base::dirPart(base::cleanPath(path)) : rawDirOf(*target);
  if (Status st = checkTarget(path, *target, dir); !st.ok()) return st.error();
  return Manager(path, std::move(target).value(), dir);
}

Result<PendingSave> Manager::Write(const records::ProjectStore& store) const {
  auto created = createUniqueFile(tempPrefix(target_), kStoreMode);
  if (!created.ok()) return Error::wrap("failed to create store file", created.error());
  PendingSave pending(created->fd, created->path, target_, dir_);
  if (Status st = streamStore(store, pending.fd_, pending.tmp_); !st.ok())
    return pending.abandon("failed to encode store", st.error());
  return pending;
}

Status Manager::Save(const records::ProjectStore& store) const {
  auto pending = Write(store);
  if (!pending.ok()) return pending.error();
  return pending->Finish();
}

PendingSave::PendingSave(PendingSave&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), tmp_(std::exchange(other.tmp_, {})),
      target_(std::move(other.target_)), dir_(std::move(other.dir_)) {}

PendingSave::~PendingSave() {
  if (fd_ >= 0) ::close(fd_);
  if (!tmp_.empty()) ::unlink(tmp_.c_str());
}

Error PendingSave::abandon(const char* context, const Error& cause) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!tmp_.empty()) ::unlink(tmp_.c_str());
  tmp_.clear();
  return Error::wrap(context, cause);
}

Status PendingSave::Finish() {
  // A store that replaces another keeps who may read it: a private store stays private.
  if (struct stat old{}; ::stat(target_.c_str(), &old) == 0 && S_ISREG(old.st_mode) &&
                         ::fchmod(fd_, old.st_mode & 0777) != 0) {
    return abandon("failed to set store file mode", base::sysError("chmod", tmp_, errno));
  }
  if (::fsync(fd_) != 0)
    return abandon("failed to sync store file", base::sysError("sync", tmp_, errno));
  const int rc = ::close(fd_);
  const int err = errno;
  fd_ = -1;
  if (rc != 0) return abandon("failed to close store file", base::sysError("close", tmp_, err));
  if (::rename(tmp_.c_str(), target_.c_str()) != 0)
    return abandon("failed to rename store file",
                   base::sysError("rename", tmp_ + " " + target_, errno));
  tmp_.clear(); // renamed: nothing left to remove
  if (Status st = syncDirectory(dir_); !st.ok())
    return Error::wrap("failed to sync store directory", st.error());
  return {};
}

Result<records::ProjectStore> Manager::Load() const {
  // Non-blocking, so a named pipe put in the store's place cannot stall the open.
  int fd = ::open(target_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    const int err = errno;
    return Error::wrap("failed to open store file", base::sysError("open", target_, err))
        .withCode(err == ENOENT ? ErrorCode::kNotFound : ErrorCode::kIo);
  }
  FileBytes bytes;
  Status st = bytes.read(fd, target_);
  ::close(fd);
  if (!st.ok()) return Error::wrap("failed to decode store", st.error()).withCode(ErrorCode::kIo);
  HeapHugePages heap;
  auto store = decodeStore(bytes.view(), [&](size_t consumed) {
    heap.adviseGrowth();
    bytes.release(consumed);
  });
  if (!store.ok())
    return Error::wrap("failed to decode store", store.error()).withCode(ErrorCode::kCorrupt);
  return store;
}

Result<std::string> Manager::MoveAside() const {
  constexpr int kMaxCopies = 100000;
  for (int i = 0; i < kMaxCopies; ++i) {
    const std::string to = target_ + ".unreadable" + (i == 0 ? "" : "." + std::to_string(i));
    if (renameNoReplace(target_, to) == 0) return to;
    if (errno == EEXIST) continue;
    if (errno == ENOENT) return std::string();
    return Error::wrap("failed to move unreadable store file aside",
                       base::sysError("rename", target_ + " " + to, errno));
  }
  return Error::wrap("failed to move unreadable store file aside",
                     base::sysError("rename", target_, EEXIST));
}

void Manager::RemoveStaleTemporaries() const {
  DIR* d = ::opendir(dir_.c_str());
  if (d == nullptr) return;
  const std::string temp = base::basePart(tempPrefix(target_));
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (isUniqueName(name, temp) || isUniqueName(name, kProbePrefix))
      ::unlinkat(::dirfd(d), name.c_str(), 0);
  }
  ::closedir(d);
}

} // namespace kestrum::store
