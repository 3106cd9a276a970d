// Hashes of keys made of several texts, for hash tables keyed by views into records.
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <string_view>

namespace kestrum::base {

// One hash of the texts in order (each text hashed whole, so where one ends counts).
inline size_t hashTexts(std::initializer_list<std::string_view> parts) {
  const std::hash<std::string_view> h;
  size_t seed = 0;
  for (std::string_view part : parts)
    seed ^= h(part) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
  return seed;
}

} // namespace kestrum::base
