// The code points Go's unicode.IsPrint accepts, as sorted inclusive ranges. The table is
// generated and checked against Go by the tests; to regenerate it, from the source root:
//   GO111MODULE=off go run ./tests/interop/base_peer gen-printable > src/base/printable_runes.cpp
#pragma once

#include <cstddef>
#include <cstdint>

namespace kestrum::base {

struct RuneRange {
  uint32_t lo;
  uint32_t hi;
};

extern const RuneRange kPrintableRanges[];
extern const size_t kPrintableRangeCount;

} // namespace kestrum::base
