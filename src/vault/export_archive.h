// A store's vault packed straight into its archive, with no vault directory on disk: an
// export that is killed or fails leaves no scratch space behind.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "vault/export_obsidian.h"
#include "vault/zip_writer.h"

namespace kestrum::vault {

// The entries that ExportObsidian followed by ZipObsidianVault give for the pages' store: one
// per directory on the way to a page and one per page, in archive order, with permission bits
// 0755 and 0644 less the process's file-creation mask. The page texts are made as the entries
// are written. Errors: a page path outside the vault (checkInsideVault with `vaultName`).
Result<std::vector<ZipEntry>> vaultEntries(const VaultPages& pages, const std::string& vaultName);

} // namespace kestrum::vault
