// Captures the text logger's records in a temporary file for the duration of a test.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "base/log.h"

namespace kestrum::llm::testing {

class LogCapture {
public:
  explicit LogCapture(int minLevel = static_cast<int>(base::LogLevel::kDebug))
      : file_(std::tmpfile()) {
    base::installTextLogger(minLevel, file_);
  }
  ~LogCapture() {
    base::installPlainLogger();
    std::fclose(file_);
  }

  std::string text() const {
    std::fflush(file_);
    std::rewind(file_);
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0)
      out.append(buf, n);
    return out;
  }

  // The records from "level=" on (the time stamp dropped), one per line.
  std::vector<std::string> records() const {
    std::vector<std::string> out;
    const std::string all = text();
    size_t pos = 0;
    while (pos < all.size()) {
      size_t end = all.find('\n', pos);
      if (end == std::string::npos) end = all.size();
      const std::string line = all.substr(pos, end - pos);
      const size_t level = line.find("level=");
      out.push_back(level == std::string::npos ? line : line.substr(level));
      pos = end + 1;
    }
    return out;
  }

private:
  std::FILE* file_;
};

} // namespace kestrum::llm::testing
