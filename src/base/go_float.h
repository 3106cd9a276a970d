// Floats as Go's %v (strconv.FormatFloat(v, 'g', -1, 64)) writes them: the shortest text that
// reads back as the same value, with an exponent below 1e-4 and from 1e21 on ("1e+21"),
// and "+Inf", "-Inf", "NaN".
#pragma once

#include <string>

namespace kestrum::base {

std::string goFloat(double v);

}  // namespace kestrum::base
