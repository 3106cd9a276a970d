// Packs a vault directory into one ZIP archive.
#pragma once

#include <string>

#include "base/error.h"

namespace kestrum::vault {

// Replaces the archive at `zipPath` (never adds to it) with one entry per directory and per
// file below `vaultDir`: names relative to `vaultDir`, directories ending in "/" and stored,
// files deflated, each with its modification time and permission bits. Entries come in
// depth-first order with the names of each directory in byte order, a directory before its
// contents. A failure while walking ends the walk; the archive is still finished with the
// entries written so far and that failure is returned as it is.
Status ZipObsidianVault(const std::string& vaultDir, const std::string& zipPath);

} // namespace kestrum::vault
