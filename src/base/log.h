// The process-wide logger. Until a text logger is installed, records go to standard error in
// the plain default form ("2006/01/02 15:04:05 INFO msg key=value"), info and above.
// After installTextLogger they go as "time=… level=… msg=… key=value…" lines.
// Safe for concurrent use: every record is written as one whole line.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kestrum::base {

enum class LogLevel : int { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };
// A minimum level above every record level: nothing is written.
inline constexpr int kLogLevelNone = 18;

// One attribute value, rendered as the text logger prints it (before quoting): texts as they
// are, numbers in decimal, floats as Go prints them, durations in the compact form, errors
// as their message, lists of texts as "[a b]".
class LogValue {
public:
  LogValue(std::string_view s) : text_(s) {}                   // NOLINT
  LogValue(const char* s) : text_(s) {}                        // NOLINT
  LogValue(const std::string& s) : text_(s) {}                 // NOLINT
  LogValue(bool b) : text_(b ? "true" : "false") {}            // NOLINT
  LogValue(int v) : text_(std::to_string(v)) {}                // NOLINT
  LogValue(long v) : text_(std::to_string(v)) {}               // NOLINT
  LogValue(long long v) : text_(std::to_string(v)) {}          // NOLINT
  LogValue(unsigned v) : text_(std::to_string(v)) {}           // NOLINT
  LogValue(unsigned long v) : text_(std::to_string(v)) {}      // NOLINT
  LogValue(unsigned long long v) : text_(std::to_string(v)) {} // NOLINT
  LogValue(double v);                   // NOLINT: shortest round-trip form, as Go formats a float64
  LogValue(std::chrono::nanoseconds d); // NOLINT: compact duration form
  template <typename Rep, typename Period>
  LogValue(std::chrono::duration<Rep, Period> d) // NOLINT: any duration, as nanoseconds
      : LogValue(std::chrono::duration_cast<std::chrono::nanoseconds>(d)) {}
  LogValue(const Error& e) : text_(e.message()) {} // NOLINT
  LogValue(const std::vector<std::string>& list);  // NOLINT: "[a b c]"

  const std::string& text() const { return text_; }

private:
  std::string text_;
};

struct LogField {
  std::string_view key;
  LogValue value;
};

// Installs the key=value text logger writing to `out` with the given minimum level
// (a LogLevel value or kLogLevelNone).
void installTextLogger(int minLevel, std::FILE* out = stderr);
// Restores the plain default form (used by the regeneration command and by tests).
void installPlainLogger(std::FILE* out = stderr);
bool logEnabled(LogLevel level);

void logRecord(LogLevel level, std::string_view msg, std::span<const LogField> fields);
inline void logRecord(LogLevel level, std::string_view msg,
                      std::initializer_list<LogField> fields) {
  logRecord(level, msg, std::span<const LogField>(fields.begin(), fields.size()));
}
inline void logDebug(std::string_view msg, std::initializer_list<LogField> fields = {}) {
  logRecord(LogLevel::kDebug, msg, fields);
}
inline void logInfo(std::string_view msg, std::initializer_list<LogField> fields = {}) {
  logRecord(LogLevel::kInfo, msg, fields);
}
inline void logWarn(std::string_view msg, std::initializer_list<LogField> fields = {}) {
  logRecord(LogLevel::kWarn, msg, fields);
}
inline void logError(std::string_view msg, std::initializer_list<LogField> fields = {}) {
  logRecord(LogLevel::kError, msg, fields);
}

// What one debug print writes of one text (a record's value, a raw reply): a file list or a
// reply can be megabytes, and debug output is read by a person.
inline constexpr size_t kDebugPrintBytes = size_t{64} << 10;

// `text` as it is when it fits `limit` bytes; otherwise cut at a UTF-8 character boundary at
// or below `limit` and followed by "... (N more bytes not shown)".
std::string cappedForPrint(std::string text, size_t limit = kDebugPrintBytes);

// Writes one plain line "2006/01/02 15:04:05 text" on the logger's output, whatever the level
// (the fatal lines of the regeneration command).
void logPlainLine(std::string_view text);

// A status line (a progress display on a terminal) kept below the records on the logger's
// output: each record first erases it, is written, and then the status line is drawn again,
// so a record is never glued to it. `text` is one line without a line break.
void setStatusLine(std::string_view text);
// Ends the status line: with keep, it stays on screen as a finished line; otherwise it is
// erased. Nothing is written when no status line is shown.
void endStatusLine(bool keep);
// Whether a status line is on the logger's output now.
bool statusLineShown();

} // namespace kestrum::base
