#include "base/go_parse.h"

#include <limits>

namespace kestrum::base {
namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

int digitValue(char c) {
  const char l = lower(c);
  if (c >= '0' && c <= '9') return c - '0';
  if (l >= 'a' && l <= 'z') return l - 'a' + 10;
  return 99;
}

// Underscores may only stand between two digits, where a base prefix counts as a digit.
bool underscoresWellPlaced(std::string_view digits, bool afterPrefix) {
  char prev = afterPrefix ? '0' : '^'; // '0' digit, '_' underscore, '^' start, '!' other
  for (char c : digits) {
    if (c == '_') {
      if (prev != '0') return false;
      prev = '_';
    } else {
      prev = '0';
    }
  }
  return prev != '_';
}

} // namespace

Result<bool> parseGoBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return Error("parse error");
}

Result<int64_t> parseGoInt(std::string_view s) {
  const Error syntax("parse error");
  const Error range("value out of range");
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return syntax;
  unsigned base = 10;
  bool prefixed = false;
  if (s.front() == '0') {
    const char p = s.size() >= 3 ? lower(s[1]) : '\0';
    base = p == 'b' ? 2 : p == 'o' ? 8 : p == 'x' ? 16 : 8;
    prefixed = p == 'b' || p == 'o' || p == 'x';
    // A lone leading "0" of an octal number is itself a digit, so it stays.
    if (prefixed) s.remove_prefix(2);
  }
  uint64_t value = 0;
  bool underscores = false;
  for (char c : s) {
    if (c == '_') {
      underscores = true;
      continue;
    }
    const auto d = static_cast<unsigned>(digitValue(c));
    if (d >= base) return syntax;
    if (value > (std::numeric_limits<uint64_t>::max() - d) / base) return range;
    value = value * base + d;
  }
  if (underscores && !underscoresWellPlaced(s, prefixed)) return syntax;
  // The magnitude is read as an unsigned 64-bit number first, then checked against the
  // signed range, so "9223372036854775808x" is a syntax error, not a range error.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (value > limit) return range;
  if (negative) return static_cast<int64_t>(0 - value);
  return static_cast<int64_t>(value);
}

} // namespace kestrum::base
