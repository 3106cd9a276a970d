/*
 * Turns pyflakes output into lint issues. readPyflakesOutput reads the error stream first, marking
 * its findings "error", then standard output as "warning". readStream cuts each stream into lines,
 * and parseLine keeps only "file:line:col: message" or "file:line: message", reading the numbers
 * with takeNumber and resolving the file through lintFilePath.
 */
#include <charconv>
#include <string_view>

#include "analysis/lint.h"
#include "analysis/lint_path.h"

namespace kestrum::analysis {
namespace {

// A positive decimal number at the front of `text`, consumed with the ":" after it.
std::optional<int64_t> takeNumber(std::string_view& text) {
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Rejects a missing number, overflow, zero and a negative sign, so "0:" and "-3:" give nothing.
  if (ec != std::errc() || end == text.data() || value <= 0) return std::nullopt;
  text.remove_prefix(size_t(end - text.data()));
  if (text.empty() || text.front() != ':') return std::nullopt;
  text.remove_prefix(1);
  return value;
}

// "file:line:col: message" or "file:line: message"; nothing for the other lines pyflakes
// writes (a syntax error's source line and caret, "file: No such file or directory").
std::optional<records::LintIssue> parseLine(const std::string& root, const std::string& workingDir,
                                            std::string_view line, const char* severity) {
  // The file name ends at the first colon.
  const size_t colon = line.find(':');
  if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(colon + 1);
  const auto number = takeNumber(rest);
  if (!number) return std::nullopt;
  std::string_view afterColumn = rest;
  const auto column = takeNumber(afterColumn);
  if (column) rest = afterColumn;
  // The message must follow a single space; a caret line or a bare "file: ..." line fails here or
  // earlier.
  if (!rest.starts_with(' ')) return std::nullopt;
  records::LintIssue issue;
  issue.File = lintFilePath(root, line.substr(0, colon), workingDir);
  issue.Line = *number;
  issue.Column = column.value_or(0);
  issue.Severity = severity;
  issue.Message = std::string(rest.substr(1));
  issue.Linter = "pyflakes";
  issue.Source = "pyflakes";
  return issue;
}

void readStream(const std::string& root, const std::string& workingDir, std::string_view text,
                const char* severity, std::vector<records::LintIssue>& out) {
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    // A last line with no trailing newline is still parsed, and the loop ends once the text is
    // used up.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (auto issue = parseLine(root, workingDir, line, severity)) out.push_back(std::move(*issue));
  }
}

} // namespace

std::vector<records::LintIssue> readPyflakesOutput(const std::string& root,
                                                   const std::string& workingDir,
                                                   const std::string& err, const std::string& out) {
  std::vector<records::LintIssue> issues;
  // The error stream comes first, so errors precede warnings in the result.
  readStream(root, workingDir, err, "error", issues);
  readStream(root, workingDir, out, "warning", issues);
  return issues;
}

} // namespace kestrum::analysis
