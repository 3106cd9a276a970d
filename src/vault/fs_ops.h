// File system steps of the vault writer and archive, with errors in the form
// "OPERATION PATH: reason" (base::sysError).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kestrum::vault {

// Removes `path` and everything below it without following symbolic links. A missing path
// is no error. Refuses "." and paths ending in "/." (they name a directory in use).
Status removeTree(const std::string& path);

// Creates `path` and its missing parents with permission bits 0755 (before the umask). An
// existing directory is no error; an existing non-directory is.
Status makeDirs(const std::string& path);

// Creates or truncates `path` with permission bits 0644 (before the umask) and writes
// `content` whole.
Status writeWholeFile(const std::string& path, std::string_view content);

} // namespace kestrum::vault
