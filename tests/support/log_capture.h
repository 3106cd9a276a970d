// Captures the process-wide logger's records in a temporary file while it lives; the plain
// logger on stderr is back when it goes.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "base/log.h"

namespace kestrum::testing {

class LogCapture {
public:
  explicit LogCapture(base::LogLevel level = base::LogLevel::kDebug);
  // A level as the logger takes it, base::kLogLevelNone included.
  explicit LogCapture(int level);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything written so far.
  std::string text() const;
  // One entry per line, as written.
  std::vector<std::string> lines() const;
  // One entry per line from "level=" on, the time stamp dropped, so records compare as text.
  std::vector<std::string> records() const;
  // The lines that hold `needle`.
  std::vector<std::string> matching(const std::string& needle) const;
  bool contains(const std::string& needle) const;
  // How often `needle` occurs in the text.
  int count(const std::string& needle) const;

private:
  std::FILE* file_;
};

} // namespace kestrum::testing
