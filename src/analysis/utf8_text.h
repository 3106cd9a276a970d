// Text that is valid UTF-8, for the regular-expression engine: it reads bytes that are not
// UTF-8 as never matching, where the ignore patterns want each such byte to count as one
// character. Each invalid byte becomes U+FFFD.
#pragma once

#include <string>
#include <string_view>

namespace kestrum::analysis {

std::string toValidUtf8(std::string_view s);

// Avoids a copy in the common case where the text is valid already.
class ValidUtf8View {
public:
  explicit ValidUtf8View(std::string_view s);
  // The view may point into the object itself.
  ValidUtf8View(const ValidUtf8View&) = delete;
  ValidUtf8View& operator=(const ValidUtf8View&) = delete;
  std::string_view text() const { return view_; }

private:
  std::string owned_;
  std::string_view view_;
};

inline ValidUtf8View toValidUtf8View(std::string_view s) { return ValidUtf8View(s); }

} // namespace kestrum::analysis
