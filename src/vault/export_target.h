// Checks of one archive export.
#pragma once

#include <ctime>
#include <optional>
#include <string>

#include "base/error.h"

namespace kestrum::vault {

// Refuses an archive path that names the store file itself: the same file (device and inode,
// so links and other spellings count) or the same path once links and "." / ".." are resolved.
// Replacing the store with the archive would lose every summary.
Status refuseStoreAsArchive(const std::string& zipPath, const std::string& storePath);

// The modification time of `path`, if it can be read.
std::optional<std::time_t> modificationTime(const std::string& path);

} // namespace kestrum::vault
