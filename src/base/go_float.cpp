/*
 * Formats a double as Go's shortest 'g' form does, starting from the scientific output of
 * std::to_chars, which gives the shortest round-trip digits. shortestDigits splits that text into
 * a digit string and a decimal exponent. goFloat picks exponentForm or plainForm from that
 * exponent and adds the sign itself.
 */
#include "base/go_float.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace kestrum::base {
namespace {

// The shortest round-trip decimal digits of |v| and the exponent of the first digit, so that
// |v| = 0.d1d2d3... × 10^(exp+1).
struct Digits {
  std::string digits;
  int exp = 0;
};

Digits shortestDigits(double v) {
  char buf[64];
  // Only the magnitude is formatted; the sign comes from signbit, so negative zero still gets its
  // minus.
  const auto res =
      std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  const std::string_view text(buf, static_cast<size_t>(res.ptr - buf));
  const size_t e = text.find('e');
  Digits d;
  for (char c : text.substr(0, e)) {
    if (c != '.') d.digits += c;
  }
  // For 1.5e-05 the digits are "15" and exp is -5.
  d.exp = std::atoi(std::string(text.substr(e + 1)).c_str());
  return d;
}

std::string exponentForm(const Digits& d) {
  std::string out(1, d.digits[0]);
  if (d.digits.size() > 1) out += "." + d.digits.substr(1);
  out += d.exp < 0 ? "e-" : "e+";
  const int mag = std::abs(d.exp);
  if (mag < 10) out += '0';
  return out + std::to_string(mag);
}

std::string plainForm(const Digits& d) {
  const int point = d.exp + 1; // digits before the decimal point
  // With digits "15" and exp -3, point is -2 and the result is 0.0015.
  if (point <= 0) return "0." + std::string(static_cast<size_t>(-point), '0') + d.digits;
  const auto p = static_cast<size_t>(point);
  // Missing places are padded with zeros: digits "1" with exp 5 give 100000.
  if (p >= d.digits.size()) return d.digits + std::string(p - d.digits.size(), '0');
  return d.digits.substr(0, p) + "." + d.digits.substr(p);
}

} // namespace

std::string goFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  const Digits d = shortestDigits(v);
  const std::string sign = std::signbit(v) ? "-" : "";
  // exp 6 already switches to exponent form, so 1000000 prints as 1e+06.
  return sign + (d.exp < -4 || d.exp >= 6 ? exponentForm(d) : plainForm(d));
}

} // namespace kestrum::base
