// Packs a vault directory into one ZIP archive.
#pragma once

#include <ctime>
#include <optional>
#include <string>

#include "base/error.h"

namespace kestrum::vault {

struct ZipOptions {
  // The modification time of every entry; absent: each file's own. Giving the same time (the
  // store file's) makes the same vault give the same archive bytes.
  std::optional<std::time_t> entryTime;
};

// Replaces the archive at `zipPath` (never adds to it) with one entry per directory and per
// file below `vaultDir`: names relative to `vaultDir`, directories ending in "/" and stored,
// files deflated, each with its modification time and permission bits. Entries come in
// depth-first order with the names of each directory in byte order, a directory before its
// contents. The archive is written to a new file beside `zipPath` and renamed over it only
// when complete: on any failure that file is removed and `zipPath` keeps what it held. An
// archive that replaces a file keeps that file's permission bits. A `zipPath` that exists and
// is not a regular file (a device, a pipe, a directory, a symbolic link) is refused before
// anything is written.
Status ZipObsidianVault(const std::string& vaultDir, const std::string& zipPath,
                        const ZipOptions& options = {});

} // namespace kestrum::vault
