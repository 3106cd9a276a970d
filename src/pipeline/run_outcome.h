// What a documentation run did, item by item: the closing summary line and the count that
// decides whether the run ended as a success.
#pragma once

#include <cstdint>
#include <string>

#include "pipeline/documenter.h"

namespace kestrum::pipeline {

// "Run outcome: phase 1 answered=A reused=R failed=F; phase 2 ...; phase 5 ...", all five
// phases (a dry run reports "validated=V" in place of "answered=A").
// REQUIRES: no phase task running.
std::string outcomeLine(const Documenter& d);

// Items of every phase that got no usable answer (they keep what they held before and are
// asked again by the next run). REQUIRES: no phase task running.
int64_t failedItems(const Documenter& d);

} // namespace kestrum::pipeline
