// Captures the process-wide logger's records for one test.
#pragma once

#include <cstdio>
#include <string>

#include "base/log.h"

namespace kestrum::testing {

// Routes the process-wide logger into an anonymous temporary file while it lives; copies are
// deleted so only one object closes it.
class LogCapture {
public:
  explicit LogCapture(int level = static_cast<int>(base::LogLevel::kDebug))
      : file_(std::tmpfile()) {
    base::installTextLogger(level, file_);
  }
  ~LogCapture() {
    // Plain stderr logging is put back before the file closes, so no record goes to a closed
    // stream.
    base::installPlainLogger(stderr);
    std::fclose(file_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Flush, then rewind: each call returns every record since construction.
  std::string text() const {
    std::fflush(file_);
    std::string out;
    std::rewind(file_);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0)
      out.append(buf, n);
    return out;
  }
  bool contains(const std::string& s) const { return text().find(s) != std::string::npos; }

private:
  std::FILE* file_;
};

} // namespace kestrum::testing
