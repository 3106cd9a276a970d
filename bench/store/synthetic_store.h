// A synthetic store the size of a large project: 100,000 entities with bodies, summaries
// and two exchanges each, 10,000 file summaries and 2,000 folders. Deterministic.
#pragma once

#include "records/records.h"

namespace kestrum::bench {

records::ProjectStore syntheticStore(int entities = 100000, int files = 10000, int folders = 2000);

} // namespace kestrum::bench
