#include "base/go_float.h"

#include <cmath>

#include <fmt/format.h>

namespace kestrum::base {

// TODO(base): exact exponent thresholds; this first cut relies on {fmt}'s shortest form.
std::string goFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return fmt::format("{}", v);
}

}  // namespace kestrum::base
