#include "vault/archive_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <random>
#include <utility>

#include "base/path.h"
#include "base/system_error.h"
#include "vault/fs_ops.h"

namespace kestrum::vault {
namespace {

constexpr size_t kTempDigits = 16;   // hex digits after ".NAME.tmp-"
constexpr size_t kScratchSuffix = 7; // "." and mkdtemp's six characters

std::string baseName(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

std::string tempPrefix(const std::string& target) { return "." + baseName(target) + ".tmp-"; }

std::string randomTempName(const std::string& target) {
  static std::random_device random;
  return base::joinPath({base::dirPart(target),
                         fmt::format("{}{:08x}{:08x}", tempPrefix(target), random(), random())});
}

const char* kindOf(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

// Takes the lock of a file just created; fails when a cleaner holds it or already removed the
// file, so that the caller makes another.
bool lockNew(int fd) {
  struct stat st {};
  return ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &st) == 0 && st.st_nlink > 0;
}

// An unnamed file in `dir`; -1 where the file system or the kernel cannot make one, or where
// it could not be given a name later (linkBeside goes through /proc).
int openUnnamed(const std::string& dir) {
  if (::access("/proc/self/fd", X_OK) != 0) return -1;
  const int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
  if (fd < 0) return -1;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool hexDigits(std::string_view s) {
  return s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Whether nobody holds the lock of `name` in directory `dirFd` and it is still the entry that
// was opened; then it is removed (REQUIRES `isDir` tells what it is).
void removeIfUnlocked(int dirFd, const std::string& dirPath, const std::string& name, bool isDir) {
  const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (isDir ? O_DIRECTORY : 0);
  const int fd = ::openat(dirFd, name.c_str(), flags);
  if (fd < 0) return;
  struct stat held {};
  struct stat now {};
  const bool kindOk =
      ::fstat(fd, &held) == 0 && (isDir ? S_ISDIR(held.st_mode) : S_ISREG(held.st_mode));
  if (kindOk && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
      ::fstatat(dirFd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == held.st_dev &&
      now.st_ino == held.st_ino) {
    if (isDir) {
      (void)removeTree(base::joinPath({dirPath, name}));
    } else {
      ::unlinkat(dirFd, name.c_str(), 0);
    }
  }
  ::close(fd);
}

// Calls `stale` for every name in `dir` that `matches`.
template <typename Match> void removeMatching(const std::string& dir, Match matches, bool isDir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    if (matches(std::string_view(e->d_name))) names.emplace_back(e->d_name);
  }
  for (const std::string& name : names)
    removeIfUnlocked(::dirfd(d), dir, name, isDir);
  ::closedir(d);
}

} // namespace

Status checkArchiveTarget(const std::string& target) {
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return base::sysError("lstat", target, errno);
  }
  if (S_ISREG(st.st_mode)) return {};
  return Error(fmt::format("refusing to export to {}: it is {}, not a regular file", target,
                           kindOf(st.st_mode)));
}

Result<ArchiveFile> ArchiveFile::Create(const std::string& target) {
  if (Status s = checkArchiveTarget(target); !s.ok()) return s.error();
  const std::string dir = base::dirPart(target);
  if (const int fd = openUnnamed(dir); fd >= 0) return ArchiveFile(fd, target, target, false);
  std::string path;
  for (int attempt = 0; attempt < 100; ++attempt) {
    path = randomTempName(target);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return base::sysError("open", path, errno);
    if (lockNew(fd)) return ArchiveFile(fd, path, target, true);
    ::close(fd);
  }
  return base::sysError("open", path, EEXIST);
}

ArchiveFile::ArchiveFile(ArchiveFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), name_(std::move(other.name_)),
      target_(std::move(other.target_)), named_(std::exchange(other.named_, false)) {}

ArchiveFile::~ArchiveFile() {
  if (named_) ::unlink(name_.c_str());
  if (fd_ >= 0) ::close(fd_);
}

// Gives the unnamed file a unique temporary name beside the target; it keeps its lock.
Status ArchiveFile::linkBeside() {
  const std::string proc = "/proc/self/fd/" + std::to_string(fd_);
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string path = randomTempName(target_);
    if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      name_ = path;
      named_ = true;
      return {};
    }
    if (errno != EEXIST) return base::sysError("link", path, errno);
  }
  return base::sysError("link", target_, EEXIST);
}

Status ArchiveFile::Commit() {
  if (Status s = checkArchiveTarget(target_); !s.ok()) return s;
  // A file replaced keeps who may read it: a private archive stays private.
  if (struct stat old{};
      ::lstat(target_.c_str(), &old) == 0 && ::fchmod(fd_, old.st_mode & 0777) != 0) {
    return base::sysError("chmod", name_, errno);
  }
  if (::fsync(fd_) != 0) return base::sysError("fsync", name_, errno);
  if (!named_) {
    if (Status s = linkBeside(); !s.ok()) return s;
  }
  if (::rename(name_.c_str(), target_.c_str()) != 0) {
    return base::sysError("rename", name_, errno);
  }
  named_ = false;
  // Makes the rename durable; a failure only weakens durability, the archive is in place.
  if (const int dir = ::open(base::dirPart(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

void removeStaleArchiveFiles(const std::string& target) {
  const std::string prefix = tempPrefix(target);
  removeMatching(
      base::dirPart(target),
      [&](std::string_view name) {
        return name.size() == prefix.size() + kTempDigits && name.starts_with(prefix) &&
               hexDigits(name.substr(prefix.size()));
      },
      false);
}

void removeStaleScratchDirs(const std::string& prefix) {
  removeMatching(
      ".",
      [&](std::string_view name) {
        return name.size() == prefix.size() + kScratchSuffix && name.starts_with(prefix) &&
               name[prefix.size()] == '.';
      },
      true);
}

} // namespace kestrum::vault
