// File-system steps the store Manager and the store lock share (their errors are
// base::sysError's "OP PATH: reason"): creating files that can never land on a planted link, and
// flushing a directory.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kestrum::store {

// A file created for this process alone.
struct NewFile {
  int fd = -1;
  std::string path;
};

// Creates a new file named `prefix` followed by a random suffix, for writing, with permission
// bits `mode` before the umask. O_EXCL|O_NOFOLLOW: whatever already has the name (a file, a
// planted symbolic link) is never opened, truncated or followed; another name is tried.
// Errors: "open PREFIXXXXXXX: reason".
Result<NewFile> createUniqueFile(const std::string& prefix, int mode);

// Writes all of `data`, retrying short writes. Errors: "write PATH: reason".
Status writeAll(int fd, std::string_view data, const std::string& path);

// Flushes the directory entry of a rename; file systems that cannot sync a directory are
// taken as having nothing to flush.
Status syncDirectory(const std::string& dir);

// The path's directory exactly as written (no lexical cleaning, which would be wrong when a
// directory on the way is a symbolic link): "a/b" gives "a", "b" gives ".", "/b" gives "/".
std::string rawDirOf(const std::string& path);

} // namespace kestrum::store
