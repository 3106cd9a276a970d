#include "base/strings.h"

#include "base/quote.h"

namespace kestrum::base {
namespace {

// Length of the white-space rune at the start of `s`, or 0 when it is none.
size_t leadingSpace(std::string_view s) {
  const DecodedRune d = decodeRune(s);
  if (d.size == 0 || (d.rune == 0xFFFD && d.size == 1)) return 0;
  return isSpaceRune(d.rune) ? d.size : 0;
}

// Length of the white-space rune at the end of `s`, or 0 when it is none. White-space runes
// take at most three bytes; a tail that decodes whole is the last rune of `s`.
size_t trailingSpace(std::string_view s) {
  for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    const DecodedRune d = decodeRune(s.substr(s.size() - n));
    if (d.size == n && !(d.rune == 0xFFFD && n == 1)) return isSpaceRune(d.rune) ? n : 0;
  }
  return 0;
}

} // namespace

std::vector<std::string> splitString(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t at = s.find(sep, start);
    if (at == std::string_view::npos) break;
    out.emplace_back(s.substr(start, at - start));
    start = at + sep.size();
  }
  out.emplace_back(s.substr(start));
  return out;
}

std::string joinStrings(const std::vector<std::string>& pieces, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) out += sep;
    out += pieces[i];
  }
  return out;
}

bool isSpaceRune(char32_t r) {
  switch (r) {
  case '\t':
  case '\n':
  case '\v':
  case '\f':
  case '\r':
  case ' ':
  case 0x85:
  case 0xA0:
  case 0x1680:
  case 0x2028:
  case 0x2029:
  case 0x202F:
  case 0x205F:
  case 0x3000:
    return true;
  default:
    return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view trimSpace(std::string_view s) {
  while (size_t n = leadingSpace(s))
    s.remove_prefix(n);
  while (size_t n = trailingSpace(s))
    s.remove_suffix(n);
  return s;
}

} // namespace kestrum::base
