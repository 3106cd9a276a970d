// Floats as Go's %v and strconv.FormatFloat(v, 'g', -1, 64) write them: the shortest digits
// that read back as the same value, in exponent form ("1e+06", "1.5e-05", at least two
// exponent digits) when the decimal exponent is below -4 or at least 6, otherwise plain
// ("123456", "0.0001"); "+Inf", "-Inf", "NaN", and "-0" for negative zero.
#pragma once

#include <string>

namespace kestrum::base {

std::string goFloat(double v);

} // namespace kestrum::base
