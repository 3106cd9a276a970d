/*
 * Reads a source file into memory with a bound on how much is read, judges whether the bytes are
 * text, and logs why a file is not parsed. readSource stops reading once the content passes the
 * smaller of the caller's limit and tree-sitter's 32-bit limit, records the skip reason and drops
 * the content. The caller runs notTextBecause on content that was kept, and passes any read whose
 * skip is not kNone to warnSkipped. maxFileBytes supplies the usual limit from the environment.
 */
#include "analysis/source_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "base/log.h"
#include "base/system_error.h"

namespace kestrum::analysis {
namespace {

constexpr uint64_t kDefaultMaxFileBytes = uint64_t(4) << 20;
// A file longer than this is skipped as kBeyondParser even when the caller's limit is higher.
constexpr uint64_t kParserLimit = std::numeric_limits<uint32_t>::max();

// The length of the valid UTF-8 sequence at the start of `s`, or 0.
size_t validSequence(std::string_view s) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b = byte(0);
  size_t n = 0;
  // The lead bytes E0, ED, F0 and F4 narrow this range; for example, E0 80 80 is rejected because
  // 0x80 is below 0xA0.
  unsigned char lo = 0x80, hi = 0xBF; // the range of the second byte
  if (b >= 0xC2 && b <= 0xDF) {
    n = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3;
    if (b == 0xE0) lo = 0xA0; // no overlong form
    if (b == 0xED) hi = 0x9F; // no surrogate
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F; // nothing above U+10FFFF
  } else {
    return 0;
  }
  // The size check comes before byte 1 is read, so a sequence cut off at the end of the view gives
  // 0 instead of reading past it.
  if (s.size() < n || byte(1) < lo || byte(1) > hi) return 0;
  for (size_t i = 2; i < n; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
  }
  return n;
}

// How many bytes of `s` lie outside valid UTF-8 sequences.
size_t invalidUtf8Bytes(std::string_view s) {
  size_t invalid = 0;
  size_t i = 0;
  while (i < s.size()) {
    // Code is mostly ASCII: eight bytes at a time while no high bit is set.
    if (s.size() - i >= 8) {
      uint64_t word = 0;
      std::memcpy(&word, s.data() + i, 8);
      // The mask keeps each byte's high bit, so a zero result means all eight bytes are ASCII;
      // memcpy avoids an unaligned load.
      if ((word & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const size_t n = validSequence(s.substr(i));
    if (n == 0) ++invalid;
    // An invalid byte counts once, and the scan resumes at the next byte; C3 followed by 'a' gives
    // 1 invalid byte, then 'a' is read as ASCII.
    i += n == 0 ? 1 : n;
  }
  return invalid;
}

} // namespace

uint64_t maxFileBytes() {
  const char* value = std::getenv("KESTRUM_MAX_FILE_BYTES");
  if (value == nullptr || *value < '0' || *value > '9') return kDefaultMaxFileBytes;
  // Only all-digit values are parsed, because strtoull on its own would accept leading spaces and
  // signs.
  for (const char* p = value; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return kDefaultMaxFileBytes;
  }
  errno = 0;
  const unsigned long long parsed = std::strtoull(value, nullptr, 10);
  // "0" or "000" means the default, not a limit of zero.
  if (parsed == 0) return kDefaultMaxFileBytes;
  // An overflowing value leaves only the parser cap in force.
  if (errno == ERANGE) return std::numeric_limits<uint64_t>::max();
  return parsed;
}

Result<SourceRead> readSource(const std::string& path, uint64_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return base::sysError("open", path, errno);
  SourceRead out;
  struct stat st {};
  // Only a regular file's stat size is used; pipes and devices keep 0 and are measured by what is
  // read.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) out.size = uint64_t(st.st_size);
  // A file can grow after fstat: reading stops one byte past what could be parsed.
  const uint64_t cap = std::min(limit, kParserLimit);
  // No reservation is made for a file already known to be too large, so its size does not cost
  // memory.
  if (out.size <= cap) out.content.reserve(size_t(out.size));
  char buf[64 * 1024];
  // When the stat size is already over cap, nothing is read at all.
  while (out.size <= cap && out.content.size() <= cap) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved before close, which may change it.
      const int err = errno;
      ::close(fd);
      return base::sysError("read", path, err);
    }
    if (n == 0) break;
    out.content.append(buf, size_t(n));
  }
  ::close(fd);
  // A file that grew after fstat reports the bytes actually read.
  out.size = std::max<uint64_t>(out.size, out.content.size());
  if (out.size > cap) {
    // With a limit of 8 GiB and a 5 GiB file, the size exceeds cap (4 GiB - 1) but not the limit,
    // so the reason is kBeyondParser.
    out.skip = out.size > limit ? SkipReason::kOverLimit : SkipReason::kBeyondParser;
    // Swapping with an empty string frees the buffer's capacity, which clear() would keep.
    std::string().swap(out.content);
  }
  return out;
}

std::string notTextBecause(std::string_view content) {
  if (const void* nul = std::memchr(content.data(), '\0', content.size())) {
    return "NUL byte at offset " + std::to_string(static_cast<const char*>(nul) - content.data());
  }
  const size_t invalid = invalidUtf8Bytes(content);
  // With 100 bytes, 10 invalid bytes still count as text and 11 do not; empty content counts as
  // text.
  if (invalid * 10 <= content.size()) return "";
  return std::to_string(invalid) + " of " + std::to_string(content.size()) + " bytes are not UTF-8";
}

void warnSkipped(const std::string& path, const SourceRead& read, uint64_t limit) {
  switch (read.skip) {
  case SkipReason::kOverLimit:
    base::logWarn("Skipping file larger than the size limit",
                  {{"path", path}, {"size", read.size}, {"limit", limit}});
    break;
  case SkipReason::kBeyondParser:
    base::logWarn("Tree-sitter parsing failed, skipping file", {{"path", path}});
    break;
  case SkipReason::kNotText:
    base::logWarn("Skipping file that is not text", {{"path", path}, {"reason", read.why}});
    break;
  case SkipReason::kNone:
    break;
  }
}

} // namespace kestrum::analysis
