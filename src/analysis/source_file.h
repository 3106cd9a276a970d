// Reading a source file for extraction, and the files that are not parsed although they can be
// read: too large, or not text. A syntax tree takes many times the bytes it is built from (a
// few dozen for code, a few hundred for random bytes, which the grammar takes apart one error
// at a time), so one generated or binary file named like source could take gigabytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kestrum::analysis {

// The largest file parsed, in bytes: KESTRUM_MAX_FILE_BYTES when it is a decimal integer of at
// least 1, else 4 MiB. Read anew on every call.
uint64_t maxFileBytes();

// Why a file that was read is not parsed.
enum class SkipReason {
  kNone,
  kOverLimit,    // larger than maxFileBytes()
  kBeyondParser, // larger than tree-sitter can take (4 GiB - 1 bytes)
  kNotText,      // NUL bytes, or too many bytes that are not UTF-8
};

struct SourceRead {
  std::string content; // the whole file when skip is kNone, else empty
  uint64_t size = 0;   // the file's size (at least limit + 1 when over the limit)
  SkipReason skip = SkipReason::kNone;
  std::string why; // for kNotText: what the content showed
};

// Reads the regular file at `path`, whole, unless it is larger than `limit`: such a file is
// not read past limit + 1 bytes, so memory stays bounded whatever the file holds. The text
// check is left to the caller (notTextBecause), which can skip it for a file it will not parse.
// Opening never waits (a FIFO named like a source file would block).
Result<SourceRead> readSource(const std::string& path, uint64_t limit);

// Empty for text: no NUL byte and at most a tenth of the bytes outside valid UTF-8 sequences
// (a comment in Latin-1 is still source). Else why not, e.g. "NUL byte at offset 12".
std::string notTextBecause(std::string_view content);

// Logs at warning level why the file is not parsed, with "path" (and "size" and "limit", or
// "reason"). REQUIRES: read.skip != kNone.
void warnSkipped(const std::string& path, const SourceRead& read, uint64_t limit);

} // namespace kestrum::analysis
