/*
 * Sends the process-wide logger's output to a temporary file while the object lives. Each query
 * rereads the whole file through text(), so it includes records written since the last call.
 */
#include "support/log_capture.h"

#include <utility>

namespace kestrum::testing {

LogCapture::LogCapture(base::LogLevel level) : LogCapture(static_cast<int>(level)) {}

LogCapture::LogCapture(int level) : file_(std::tmpfile()) { base::installTextLogger(level, file_); }

LogCapture::~LogCapture() {
  // The stderr logger goes back in before the file is closed, so no record is written to a closed
  // stream.
  base::installPlainLogger(stderr);
  std::fclose(file_);
}

std::string LogCapture::text() const {
  // Flushing moves records still buffered in the FILE into the file before reading it from the
  // start.
  std::fflush(file_);
  std::rewind(file_);
  std::string out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, file_)) > 0;)
    out.append(buf, n);
  return out;
}

std::vector<std::string> LogCapture::lines() const {
  const std::string all = text();
  std::vector<std::string> out;
  // A final newline adds no empty entry: "a\nb\n" gives "a" and "b", while "a\n\nb" gives three
  // entries.
  for (size_t pos = 0; pos < all.size();) {
    size_t end = all.find('\n', pos);
    if (end == std::string::npos) end = all.size();
    out.push_back(all.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

std::vector<std::string> LogCapture::records() const {
  std::vector<std::string> out = lines();
  for (std::string& line : out) {
    const size_t level = line.find("level=");
    if (level != std::string::npos) line.erase(0, level);
  }
  return out;
}

std::vector<std::string> LogCapture::matching(const std::string& needle) const {
  std::vector<std::string> out;
  for (std::string& line : lines()) {
    if (line.find(needle) != std::string::npos) out.push_back(std::move(line));
  }
  return out;
}

bool LogCapture::contains(const std::string& needle) const {
  return text().find(needle) != std::string::npos;
}

int LogCapture::count(const std::string& needle) const {
  const std::string all = text();
  int n = 0;
  // Searching again from at + 1 counts overlapping matches, so "aa" occurs twice in "aaa".
  for (size_t at = all.find(needle); at != std::string::npos; at = all.find(needle, at + 1))
    ++n;
  return n;
}

} // namespace kestrum::testing
