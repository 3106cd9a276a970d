#include "vault/zip_vault.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include "base/path.h"
#include "base/system_error.h"
#include "vault/archive_file.h"
#include "vault/zip_writer.h"

namespace kestrum::vault {
namespace {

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
        entries.push_back({prefix + name + "/", st, path, {}});
        if (Status s = addChildren(path, prefix + name + "/"); !s.ok()) return s;
      } else if (S_ISREG(st.st_mode)) {
        entries.push_back({prefix + name, st, path, {}});
      } else {
        // A link or device would be archived as a file holding whatever it leads to.
        return Error("zip " + path + ": not a regular file or directory");
      }
    }
    return {};
  }

  std::vector<ZipEntry> entries;

private:
  bool isSkipped(const struct stat& st) const {
    return std::any_of(skipped_.begin(), skipped_.end(), [&](const struct stat& s) {
      return s.st_dev == st.st_dev && s.st_ino == st.st_ino;
    });
  }
  const std::vector<struct stat> skipped_;
};

// Collects the entries of the vault. The vault directory itself has no entry.
Status walkVault(const std::string& vaultDir, VaultWalk& walk) {
  struct stat st {};
  if (lstat(vaultDir.c_str(), &st) != 0) return base::sysError("lstat", vaultDir, errno);
  if (!S_ISDIR(st.st_mode)) return {};
  return walk.addChildren(vaultDir, "");
}

// Writes the archive into `file`, which will replace `zipPath`; returns the first failure.
Status writeArchive(const ArchiveFile& file, const std::string& zipPath,
                    const std::string& vaultDir, const ZipOptions& options) {
  std::vector<struct stat> skipped(1);
  if (fstat(file.fd(), &skipped[0]) != 0) return base::sysError("fstat", file.name(), errno);
  // An earlier archive at the target, which the new one replaces, is not packed either.
  if (struct stat target{}; stat(zipPath.c_str(), &target) == 0) {
    skipped.push_back(target);
  }
  VaultWalk walk(std::move(skipped));
  Status walked = walkVault(vaultDir, walk);
  Status written = writeZip(file.fd(), walk.entries, options);
  if (!written.ok()) return written;
  return walked;
}

} // namespace

Status ZipObsidianVault(const std::string& vaultDir, const std::string& zipPath,
                        const ZipOptions& options) {
  // The archive is written into a file of its own beside the target and renamed over it only
  // when whole, so a failed or interrupted export leaves an earlier archive as it was.
  auto file = ArchiveFile::Create(zipPath);
  if (!file.ok()) return Error::wrap("failed to create zip", file.error());
  if (Status s = writeArchive(*file, zipPath, vaultDir, options); !s.ok()) return s;
  return file->Commit();
}

Status ZipEntries(const std::vector<ZipEntry>& entries, const std::string& zipPath,
                  const ZipOptions& options) {
  auto file = ArchiveFile::Create(zipPath);
  if (!file.ok()) return Error::wrap("failed to create zip", file.error());
  if (Status s = writeZip(file->fd(), entries, options); !s.ok()) return s;
  return file->Commit();
}

} // namespace kestrum::vault
