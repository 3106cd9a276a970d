// The ZIP writer the vault archive and the streamed export share.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "vault/zip_vault.h"

namespace kestrum::vault {

// One entry of an archive, in the order it is written.
struct ZipEntry {
  std::string name;                     // relative name; a directory's ends with "/"
  struct stat st {};                    // type, permission bits, size and modification time
  std::string path;                     // a file whose bytes are the entry's content, or empty:
  std::function<std::string()> content; // then the content is made when it is written
};

// Writes `entries` as a ZIP archive into the open file `fd`: directories stored, files
// deflated, names marked UTF-8 when every one of them is. Returns the first failure; the
// archive is finished even then.
Status writeZip(int fd, const std::vector<ZipEntry>& entries, const ZipOptions& options);

// Replaces the archive at `zipPath` with one of `entries`, as ZipObsidianVault does: written
// beside it and renamed over it only when whole; a target that is not a regular file is
// refused. Errors: "failed to create zip: …", or what writing or renaming met.
Status ZipEntries(const std::vector<ZipEntry>& entries, const std::string& zipPath,
                  const ZipOptions& options);

} // namespace kestrum::vault
