/*
 * Keeps one process-wide logger state behind a mutex and turns each record into one line. The
 * message and field values are masked for secrets, quoted where needed, prefixed by a text or
 * plain timestamp, and written with one fwrite and a flush. writeLine erases a shown status line
 * before each record and redraws it after, so the two never share a line.
 */
#include "base/log.h"

#include <ctime>
#include <mutex>

#include <fmt/format.h>

#include "base/duration.h"
#include "base/go_float.h"
#include "base/log_format.h"
#include "base/secrets.h"

namespace kestrum::base {
namespace {

// Read or changed only under mu. Until an install call changes it, the logger writes the plain
// form, info and above, to standard error.
struct LoggerState {
  std::mutex mu;
  std::FILE* out = stderr;
  int minLevel = static_cast<int>(LogLevel::kInfo);
  bool text = false;
  std::string status; // the status line on screen, empty when none
};

// Carriage return and erase to the end of the line (ECMA-48 EL).
constexpr std::string_view kEraseLine = "\r\033[K";

LoggerState& state() {
  static LoggerState s;
  return s;
}

const char* levelName(LogLevel level) {
  switch (level) {
  case LogLevel::kDebug:
    return "DEBUG";
  case LogLevel::kInfo:
    return "INFO";
  case LogLevel::kWarn:
    return "WARN";
  case LogLevel::kError:
    return "ERROR";
  }
  // Reached only for a level outside the four named ones.
  return "INFO";
}

tm localTime(timespec& ts) {
  clock_gettime(CLOCK_REALTIME, &ts);
  tm local{};
  localtime_r(&ts.tv_sec, &local);
  return local;
}

std::string textTimestamp() {
  timespec ts{};
  const tm t = localTime(ts);
  return logTextTime(t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec,
                     ts.tv_nsec, t.tm_gmtoff);
}

std::string plainTimestamp() {
  timespec ts{};
  const tm t = localTime(ts);
  return logPlainTime(t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
}

// With a status shown, the line becomes erase, record, status: the record overwrites the status
// row, and the status is redrawn below it without a newline.
void writeLine(LoggerState& s, std::string& line) {
  line += '\n';
  if (!s.status.empty()) line = std::string(kEraseLine) + line + s.status;
  std::fwrite(line.data(), 1, line.size(), s.out);
  std::fflush(s.out);
}

} // namespace

LogValue::LogValue(double v) : text_(goFloat(v)) {}

LogValue::LogValue(std::chrono::nanoseconds d) : text_(compactDuration(d)) {}

LogValue::LogValue(const std::vector<std::string>& list) {
  text_ = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) text_ += ' ';
    text_ += list[i];
  }
  text_ += ']';
}

void installTextLogger(int minLevel, std::FILE* out) {
  LoggerState& s = state();
  std::lock_guard lock(s.mu);
  s.out = out;
  s.minLevel = minLevel;
  s.text = true;
}

void installPlainLogger(std::FILE* out) {
  LoggerState& s = state();
  std::lock_guard lock(s.mu);
  s.out = out;
  s.minLevel = static_cast<int>(LogLevel::kInfo);
  s.text = false;
}

// logRecord checks the level again under the lock, so an install made between the two calls still
// holds.
bool logEnabled(LogLevel level) {
  LoggerState& s = state();
  std::lock_guard lock(s.mu);
  return static_cast<int>(level) >= s.minLevel;
}

void logRecord(LogLevel level, std::string_view msg, std::span<const LogField> fields) {
  LoggerState& s = state();
  // Held through formatting and the write so records never interleave; maskSecrets takes the
  // secrets lock inside this one.
  std::lock_guard lock(s.mu);
  if (static_cast<int>(level) < s.minLevel) return;
  std::string line;
  // Masked before quoting, so a secret is found however the record quotes it.
  const std::string text = maskSecrets(std::string(msg));
  if (s.text) {
    line = "time=" + textTimestamp() + " level=" + levelName(level) + " msg=" + logText(text);
  } else {
    line = plainTimestamp() + " " + levelName(level) + " ";
    line += text;
  }
  for (const LogField& f : fields) {
    // Masked whole before the cut, so no part of a secret is left at the end.
    std::string value = maskSecrets(f.value.text());
    if (level == LogLevel::kDebug) value = cappedForPrint(std::move(value));
    line += ' ' + logText(f.key) + '=' + logText(value);
  }
  writeLine(s, line);
}

std::string cappedForPrint(std::string text, size_t limit) {
  if (text.size() <= limit) return text;
  size_t end = limit;
  // Steps back over continuation bytes (10xxxxxx). With limit 5 and a two-byte character at bytes
  // 4 and 5, text[5] is a continuation byte and the cut moves to 4.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
    --end;
  const size_t left = text.size() - end;
  text.resize(end);
  return text + fmt::format("... ({} more bytes not shown)", left);
}

void logPlainLine(std::string_view text) {
  LoggerState& s = state();
  std::lock_guard lock(s.mu);
  std::string line = plainTimestamp() + " ";
  line += maskSecrets(std::string(text));
  writeLine(s, line);
}

void setStatusLine(std::string_view text) {
  LoggerState& s = state();
  std::lock_guard lock(s.mu);
  // Kept so later records can redraw it; no newline follows, so the cursor stays at the end of the
  // status.
  s.status = text;
  const std::string out = std::string(kEraseLine) + s.status;
  std::fwrite(out.data(), 1, out.size(), s.out);
  std::fflush(s.out);
}

void endStatusLine(bool keep) {
  LoggerState& s = state();
  std::lock_guard lock(s.mu);
  if (s.status.empty()) return;
  s.status.clear();
  // keep finishes the status row with a newline; otherwise the row is erased.
  const std::string_view out = keep ? std::string_view("\n") : kEraseLine;
  std::fwrite(out.data(), 1, out.size(), s.out);
  std::fflush(s.out);
}

bool statusLineShown() {
  LoggerState& s = state();
  std::lock_guard lock(s.mu);
  return !s.status.empty();
}

} // namespace kestrum::base
