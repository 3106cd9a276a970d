#include "vault/zip_vault.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "base/path.h"
#include "base/quote.h"
#include "base/system_error.h"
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
  if (!d) return base::sysError("open", dir, errno);
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* e = readdir(d)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int err = errno;
  closedir(d);
  if (err != 0) return base::sysError("readdirent", dir, err);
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
  // Files with the identity of one of `skipped` are left out.
  explicit VaultWalk(std::vector<struct stat> skipped) : skipped_(std::move(skipped)) {}

  // Adds the entries below directory `dir`, whose entry name (with "/") is `prefix`.
  Status addChildren(const std::string& dir, const std::string& prefix) {
    auto names = sortedNames(dir);
    if (!names.ok()) return names.error();
    for (const std::string& name : *names) {
      const std::string path = base::joinPath({dir, name});
      struct stat st {};
      if (lstat(path.c_str(), &st) != 0) return base::sysError("lstat", path, errno);
      // The archive may be written inside the vault; it must not swallow itself.
      if (isSkipped(st)) continue;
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
  bool isSkipped(const struct stat& st) const {
    return std::any_of(skipped_.begin(), skipped_.end(), [&](const struct stat& s) {
      return s.st_dev == st.st_dev && s.st_ino == st.st_ino;
    });
  }
  const std::vector<struct stat> skipped_;
};

Status addEntry(archive* a, const PendingEntry& pending, const ZipOptions& options) {
  EntryPtr entry(archive_entry_new());
  archive_entry_copy_stat(entry.get(), &pending.st);
  // Only the modification time is kept: access and change times, owner and group differ from
  // one export to the next and would make the same vault give different bytes.
  archive_entry_unset_atime(entry.get());
  archive_entry_unset_ctime(entry.get());
  archive_entry_unset_birthtime(entry.get());
  archive_entry_set_uid(entry.get(), 0);
  archive_entry_set_gid(entry.get(), 0);
  if (options.entryTime) archive_entry_set_mtime(entry.get(), *options.entryTime, 0);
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
  if (fd < 0) return base::sysError("open", path, errno);
  Status result;
  std::vector<char> buf(size_t{64} * 1024);
  while (true) {
    const ssize_t n = read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result = base::sysError("read", path, errno);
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

Status writeEntries(archive* a, const std::vector<PendingEntry>& entries,
                    const ZipOptions& options) {
  for (const PendingEntry& e : entries) {
    if (Status s = addEntry(a, e, options); !s.ok()) return s;
    if (!S_ISREG(e.st.st_mode)) continue;
    if (Status s = copyFile(a, e.path); !s.ok()) return s;
  }
  return {};
}

// Collects the entries of the vault. The vault directory itself has no entry.
Status walkVault(const std::string& vaultDir, VaultWalk& walk) {
  struct stat st {};
  if (lstat(vaultDir.c_str(), &st) != 0) return base::sysError("lstat", vaultDir, errno);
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

// Writes the archive into the open file `fd`, named `tempPath`, that will replace `zipPath`;
// returns the first failure.
Status writeArchive(int fd, const std::string& tempPath, const std::string& zipPath,
                    const std::string& vaultDir, const ZipOptions& options) {
  std::vector<struct stat> skipped(1);
  if (fstat(fd, &skipped[0]) != 0) return base::sysError("fstat", tempPath, errno);
  // An earlier archive at the target, which the new one replaces, is not packed either.
  if (struct stat target{}; stat(zipPath.c_str(), &target) == 0) {
    skipped.push_back(target);
  }
  VaultWalk walk(std::move(skipped));
  Status walked = walkVault(vaultDir, walk);
  const bool utf8Names = std::all_of(walk.entries.begin(), walk.entries.end(),
                                     [](const PendingEntry& e) { return validUtf8(e.name); });
  ArchivePtr a(archive_write_new());
  if (!a) return Error("zip writer: out of memory");
  if (Status s = openArchive(a.get(), fd, utf8Names); !s.ok()) return s;
  Status written = writeEntries(a.get(), walk.entries, options);
  const bool finished = archive_write_close(a.get()) == ARCHIVE_OK;
  if (!written.ok()) return written;
  if (!walked.ok()) return walked;
  if (!finished) return archiveError(a.get());
  return {};
}

// A new file with a name no other process uses, in the directory of `target`, opened for
// reading and writing with permission bits 0666 before the umask. Never follows a link.
Result<std::pair<int, std::string>> createTempBeside(const std::string& target) {
  const std::string dir = base::dirPart(target);
  const std::string base = target.substr(target.find_last_of('/') + 1);
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string path =
        base::joinPath({dir, fmt::format(".{}.tmp-{:08x}{:08x}", base, random(), random())});
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) return std::pair{fd, path};
    if (errno != EEXIST) return base::sysError("open", path, errno);
  }
  return base::sysError("open", target, EEXIST);
}

// Makes the rename durable; a failure only weakens durability, the archive is in place.
void syncDirectoryOf(const std::string& path) {
  const int fd = open(base::dirPart(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

} // namespace

Status ZipObsidianVault(const std::string& vaultDir, const std::string& zipPath,
                        const ZipOptions& options) {
  // The archive is written under a unique name beside the target and renamed over it only when
  // whole, so a failed or interrupted export leaves an earlier archive as it was.
  auto temp = createTempBeside(zipPath);
  if (!temp.ok()) return Error::wrap("failed to create zip", temp.error());
  const auto& [fd, tempPath] = *temp;
  Status written = writeArchive(fd, tempPath, zipPath, vaultDir, options);
  if (fsync(fd) != 0 && written.ok()) written = base::sysError("fsync", tempPath, errno);
  if (close(fd) != 0 && written.ok()) written = base::sysError("close", tempPath, errno);
  if (written.ok() && rename(tempPath.c_str(), zipPath.c_str()) != 0) {
    written = base::sysError("rename", tempPath, errno);
  }
  if (!written.ok()) {
    unlink(tempPath.c_str());
    return written;
  }
  syncDirectoryOf(zipPath);
  return {};
}

} // namespace kestrum::vault
