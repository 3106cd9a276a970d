#include "vault/zip_vault.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <vector>

#include "base/path.h"
#include "vault/fs_ops.h"

namespace kestrum::vault {
namespace {

constexpr int kOutputBufferBytes = 4096;

struct ArchiveFree {
  void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryFree {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveFree>;
using EntryPtr = std::unique_ptr<archive_entry, EntryFree>;

Error archiveError(archive* a) {
  const char* text = archive_error_string(a);
  return Error(text ? text : "zip writer failed");
}

Result<std::vector<std::string>> sortedNames(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (!d) return osError("open", dir, errno);
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* e = readdir(d)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int err = errno;
  closedir(d);
  if (err != 0) return osError("readdirent", dir, err);
  std::sort(names.begin(), names.end());  // std::string orders by unsigned byte value
  return names;
}

class VaultZipper {
 public:
  VaultZipper(archive* a, const struct stat& zipStat) : a_(a), zipStat_(zipStat) {}

  // Adds the entries below directory `dir`, whose entry name (with "/") is `prefix`.
  Status addChildren(const std::string& dir, const std::string& prefix) {
    auto names = sortedNames(dir);
    if (!names.ok()) return names.error();
    for (const std::string& name : *names) {
      const std::string path = base::joinPath({dir, name});
      struct stat st {};
      if (lstat(path.c_str(), &st) != 0) return osError("lstat", path, errno);
      // The archive may be written inside the vault; it must not swallow itself.
      if (st.st_dev == zipStat_.st_dev && st.st_ino == zipStat_.st_ino) continue;
      if (S_ISDIR(st.st_mode)) {
        if (Status s = addEntry(prefix + name + "/", st); !s.ok()) return s;
        if (Status s = addChildren(path, prefix + name + "/"); !s.ok()) return s;
      } else if (S_ISREG(st.st_mode)) {
        if (Status s = addEntry(prefix + name, st); !s.ok()) return s;
        if (Status s = copyFile(path); !s.ok()) return s;
      } else {
        // A link or device would be archived as a file holding whatever it leads to.
        return Error("zip " + path + ": not a regular file or directory");
      }
    }
    return {};
  }

 private:
  Status addEntry(const std::string& name, const struct stat& st) {
    EntryPtr entry(archive_entry_new());
    archive_entry_copy_stat(entry.get(), &st);
    archive_entry_set_pathname_utf8(entry.get(), name.c_str());
    const bool dir = S_ISDIR(st.st_mode);
    if (dir) archive_entry_set_size(entry.get(), 0);
    const int method = dir ? archive_write_zip_set_compression_store(a_)
                           : archive_write_zip_set_compression_deflate(a_);
    if (method != ARCHIVE_OK) return archiveError(a_);
    if (archive_write_header(a_, entry.get()) < ARCHIVE_WARN) return archiveError(a_);
    return {};
  }

  Status copyFile(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return osError("open", path, errno);
    Status result;
    std::vector<char> buf(64 * 1024);
    while (true) {
      const ssize_t n = read(fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        result = osError("read", path, errno);
        break;
      }
      if (n == 0) break;
      if (archive_write_data(a_, buf.data(), static_cast<size_t>(n)) < 0) {
        result = archiveError(a_);
        break;
      }
    }
    close(fd);
    return result;
  }

  archive* a_;
  const struct stat zipStat_;
};

// Walks the vault into the open archive. The vault directory itself has no entry.
Status addVault(archive* a, const std::string& vaultDir, const struct stat& zipStat) {
  struct stat st {};
  if (lstat(vaultDir.c_str(), &st) != 0) return osError("lstat", vaultDir, errno);
  if (!S_ISDIR(st.st_mode)) return {};
  return VaultZipper(a, zipStat).addChildren(vaultDir, "");
}

// Writes the archive into the open file `fd`; returns the first failure.
Status writeArchive(int fd, const std::string& zipPath, const std::string& vaultDir) {
  struct stat zipStat {};
  if (fstat(fd, &zipStat) != 0) return osError("fstat", zipPath, errno);
  ArchivePtr a(archive_write_new());
  if (!a) return Error("zip writer: out of memory");
  if (archive_write_set_format_zip(a.get()) != ARCHIVE_OK ||
      archive_write_set_bytes_per_block(a.get(), kOutputBufferBytes) != ARCHIVE_OK ||
      // No padding after the central directory.
      archive_write_set_bytes_in_last_block(a.get(), 1) != ARCHIVE_OK ||
      archive_write_open_fd(a.get(), fd) != ARCHIVE_OK) {
    return archiveError(a.get());
  }
  Status walked = addVault(a.get(), vaultDir, zipStat);
  const bool finished = archive_write_close(a.get()) == ARCHIVE_OK;
  if (!walked.ok()) return walked;
  if (!finished) return archiveError(a.get());
  return {};
}

}  // namespace

Status ZipObsidianVault(const std::string& vaultDir, const std::string& zipPath) {
  if (std::remove(zipPath.c_str()) != 0 && errno != ENOENT) {
    return Error::wrap("failed to clean up existing zip", osError("remove", zipPath, errno));
  }
  const int fd = open(zipPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Error::wrap("failed to create zip", osError("open", zipPath, errno));
  Status written = writeArchive(fd, zipPath, vaultDir);
  if (close(fd) != 0 && written.ok()) return osError("close", zipPath, errno);
  return written;
}

}  // namespace kestrum::vault
