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
#include "base/quote.h"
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
  std::sort(names.begin(), names.end()); // std::string orders by unsigned byte value
  return names;
}

bool validUtf8(std::string_view s) {
  while (!s.empty()) {
    const base::DecodedRune r = base::decodeRune(s);
    if (r.rune == 0xFFFD && r.size == 1) return false;
    s.remove_prefix(r.size);
  }
  return true;
}

// One path of the vault to archive under `name`.
struct PendingEntry {
  std::string path;
  std::string name;
  struct stat st;
};

// The vault's entries in archive order. A failure ends the walk: the entries found before it
// are still returned, with the failure.
class VaultWalk {
public:
  explicit VaultWalk(const struct stat& zipStat) : zipStat_(zipStat) {}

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
        entries.push_back({path, prefix + name + "/", st});
        if (Status s = addChildren(path, prefix + name + "/"); !s.ok()) return s;
      } else if (S_ISREG(st.st_mode)) {
        entries.push_back({path, prefix + name, st});
      } else {
        // A link or device would be archived as a file holding whatever it leads to.
        return Error("zip " + path + ": not a regular file or directory");
      }
    }
    return {};
  }

  std::vector<PendingEntry> entries;

private:
  const struct stat zipStat_;
};

Status addEntry(archive* a, const PendingEntry& pending) {
  EntryPtr entry(archive_entry_new());
  archive_entry_copy_stat(entry.get(), &pending.st);
  archive_entry_set_pathname_utf8(entry.get(), pending.name.c_str());
  const bool dir = S_ISDIR(pending.st.st_mode);
  if (dir) archive_entry_set_size(entry.get(), 0);
  const int method = dir ? archive_write_zip_set_compression_store(a)
                         : archive_write_zip_set_compression_deflate(a);
  if (method != ARCHIVE_OK) return archiveError(a);
  if (archive_write_header(a, entry.get()) < ARCHIVE_WARN) return archiveError(a);
  return {};
}

Status copyFile(archive* a, const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return osError("open", path, errno);
  Status result;
  std::vector<char> buf(size_t{64} * 1024);
  while (true) {
    const ssize_t n = read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result = osError("read", path, errno);
      break;
    }
    if (n == 0) break;
    if (archive_write_data(a, buf.data(), static_cast<size_t>(n)) < 0) {
      result = archiveError(a);
      break;
    }
  }
  close(fd);
  return result;
}

Status writeEntries(archive* a, const std::vector<PendingEntry>& entries) {
  for (const PendingEntry& e : entries) {
    if (Status s = addEntry(a, e); !s.ok()) return s;
    if (!S_ISREG(e.st.st_mode)) continue;
    if (Status s = copyFile(a, e.path); !s.ok()) return s;
  }
  return {};
}

// Collects the entries of the vault. The vault directory itself has no entry.
Status walkVault(const std::string& vaultDir, VaultWalk& walk) {
  struct stat st {};
  if (lstat(vaultDir.c_str(), &st) != 0) return osError("lstat", vaultDir, errno);
  if (!S_ISDIR(st.st_mode)) return {};
  return walk.addChildren(vaultDir, "");
}

// Starts the ZIP writer on `fd`. Names are marked as UTF-8 when every one of them is: a
// reader then decodes them right; a name in another encoding must not carry the mark.
Status openArchive(archive* a, int fd, bool utf8Names) {
  if (archive_write_set_format_zip(a) != ARCHIVE_OK ||
      (utf8Names && archive_write_set_options(a, "zip:hdrcharset=UTF-8") != ARCHIVE_OK) ||
      archive_write_set_bytes_per_block(a, kOutputBufferBytes) != ARCHIVE_OK ||
      // No padding after the central directory.
      archive_write_set_bytes_in_last_block(a, 1) != ARCHIVE_OK ||
      archive_write_open_fd(a, fd) != ARCHIVE_OK) {
    return archiveError(a);
  }
  return {};
}

// Writes the archive into the open file `fd`; returns the first failure.
Status writeArchive(int fd, const std::string& zipPath, const std::string& vaultDir) {
  struct stat zipStat {};
  if (fstat(fd, &zipStat) != 0) return osError("fstat", zipPath, errno);
  VaultWalk walk(zipStat);
  Status walked = walkVault(vaultDir, walk);
  const bool utf8Names = std::all_of(walk.entries.begin(), walk.entries.end(),
                                     [](const PendingEntry& e) { return validUtf8(e.name); });
  ArchivePtr a(archive_write_new());
  if (!a) return Error("zip writer: out of memory");
  if (Status s = openArchive(a.get(), fd, utf8Names); !s.ok()) return s;
  Status written = writeEntries(a.get(), walk.entries);
  const bool finished = archive_write_close(a.get()) == ARCHIVE_OK;
  if (!written.ok()) return written;
  if (!walked.ok()) return walked;
  if (!finished) return archiveError(a.get());
  return {};
}

} // namespace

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

} // namespace kestrum::vault
