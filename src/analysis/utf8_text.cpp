/*
 * Replaces each byte that does not start a well-formed UTF-8 sequence with U+FFFD, and copies only
 * when something needs replacing. firstInvalid steps through the text one sequence at a time using
 * validSequenceLength. toValidUtf8 copies the valid prefix whole and then repairs the rest byte by
 * byte. ValidUtf8View runs the same scan and keeps either a view of the input or a view of its own
 * repaired copy.
 */
#include "analysis/utf8_text.h"

namespace kestrum::analysis {
namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when the byte there does not start one.
size_t validSequenceLength(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    return 1;
  }
  size_t len = 0;
  // These are the bounds for the second byte. Lead bytes E0, ED, F0 and F4 narrow them to reject
  // overlong forms, surrogates and code points above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) {
      lo = 0xA0;
    }
    if (b0 == 0xED) {
      hi = 0x9F;
    }
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) {
      lo = 0x90;
    }
    if (b0 == 0xF4) {
      hi = 0x8F;
    }
  } else {
    return 0;
  }
  // A sequence cut off at the end of the text is invalid, so its lead byte and each of its
  // continuation bytes are replaced one by one.
  if (i + len > s.size()) {
    return 0;
  }
  const auto b1 = static_cast<unsigned char>(s[i + 1]);
  if (b1 < lo || b1 > hi) {
    return 0;
  }
  for (size_t k = 2; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (b < 0x80 || b > 0xBF) {
      return 0;
    }
  }
  return len;
}

size_t firstInvalid(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t len = validSequenceLength(s, i);
    if (len == 0) {
      return i;
    }
    i += len;
  }
  return std::string_view::npos;
}

} // namespace

std::string toValidUtf8(std::string_view s) {
  size_t bad = firstInvalid(s);
  if (bad == std::string_view::npos) {
    return std::string(s);
  }
  std::string out(s.substr(0, bad));
  for (size_t i = bad; i < s.size();) {
    size_t len = validSequenceLength(s, i);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      // Only the bad byte is consumed, so a bad lead byte followed by an ASCII byte keeps that
      // ASCII byte.
      ++i;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

ValidUtf8View::ValidUtf8View(std::string_view s) {
  if (firstInvalid(s) == std::string_view::npos) {
    view_ = s;
  } else {
    owned_ = toValidUtf8(s);
    view_ = owned_;
  }
}

} // namespace kestrum::analysis
