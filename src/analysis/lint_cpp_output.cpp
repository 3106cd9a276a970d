#include "analysis/lint_cpp_output.h"

#include <string_view>

#include "analysis/lint_path.h"
#include "base/log.h"
#include "base/strings.h"

namespace kestrum::analysis {
namespace {

// A decimal integer as Go's strconv.Atoi reads it: an optional sign and at least one digit,
// nothing else, within 64 bits.
std::optional<int64_t> parseDecimal(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  uint64_t value = 0;
  // The largest magnitude allowed: 2^63 when negative, so the smallest int64 still fits, and
  // 2^63-1 otherwise.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<uint64_t>(c - '0');
    // Tests value*10+digit <= limit without overflowing: with limit 9223372036854775807, value
    // 922337203685477580 and digit 8, (limit-8)/10 is 922337203685477579, so the digit is
    // rejected; digit 7 passes.
    if (value > (limit - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  // Negation is done in unsigned arithmetic, which wraps, so a magnitude of 2^63 becomes the
  // smallest int64.
  return negative ? static_cast<int64_t>(0 - value) : static_cast<int64_t>(value);
}

// Splits at ":" into at most `n` parts; the last part keeps any further ":".
std::vector<std::string_view> splitColons(std::string_view line, size_t n) {
  std::vector<std::string_view> parts;
  // Stops after n-1 cuts so the rest of the line is the last part: "a.c:3:[error]:x: y" with n 4
  // gives "a.c", "3", "[error]" and "x: y".
  while (parts.size() + 1 < n) {
    const size_t at = line.find(':');
    if (at == std::string_view::npos) break;
    parts.push_back(line.substr(0, at));
    line.remove_prefix(at + 1);
  }
  parts.push_back(line);
  return parts;
}

std::string severityOf(std::string_view bracketed) {
  // Strips brackets at both ends: "[style]" gives "style" and so "info"; a part of brackets only
  // gives an empty word, which falls to "warning".
  const size_t from = bracketed.find_first_not_of("[]");
  const std::string_view word =
      from == std::string_view::npos
          ? std::string_view()
          : bracketed.substr(from, bracketed.find_last_not_of("[]") - from + 1);
  if (word == "error") return "error";
  if (word == "style" || word == "performance") return "info";
  return "warning";
}

} // namespace

std::optional<records::LintIssue>
parseCppcheckLine(const std::string& root, const std::string& workingDir, const std::string& line) {
  const std::vector<std::string_view> parts = splitColons(line, 4);
  if (parts.size() < 4) {
    base::logDebug("Skipping malformed cppcheck output line", {{"root", root}, {"line", line}});
    return std::nullopt;
  }
  const std::optional<int64_t> number = parseDecimal(parts[1]);
  if (!number) {
    base::logDebug("Skipping cppcheck issue with invalid line number",
                   {{"root", root}, {"line", line}, {"raw_line", parts[1]}});
    return std::nullopt;
  }
  if (parts[0].empty()) {
    base::logDebug("Skipping cppcheck issue with empty filename", {{"root", root}, {"line", line}});
    return std::nullopt;
  }
  if (*number <= 0) {
    base::logDebug("Skipping cppcheck issue with zero/negative line number",
                   {{"root", root}, {"line", line}, {"raw_line", parts[1]}});
    return std::nullopt;
  }
  records::LintIssue issue;
  issue.File = lintFilePath(root, parts[0], workingDir);
  issue.Line = *number;
  issue.Severity = severityOf(parts[2]);
  issue.Message = std::string(parts[3]);
  issue.Linter = "cppcheck";
  issue.Source = "cppcheck";
  return issue;
}

std::vector<records::LintIssue> readCppcheckOutput(const std::string& root,
                                                   const std::string& workingDir,
                                                   const std::string& err, const std::string& out) {
  std::vector<records::LintIssue> issues;
  // A line break between the two texts keeps a last line without one from running into the
  // first line of the other.
  for (const std::string& line : base::splitString(err + "\n" + out, "\n")) {
    // Lines of spaces only are passed over here without the debug log a malformed line gets.
    if (base::trimSpace(line).empty()) continue;
    if (auto issue = parseCppcheckLine(root, workingDir, line)) issues.push_back(std::move(*issue));
  }
  return issues;
}

} // namespace kestrum::analysis
