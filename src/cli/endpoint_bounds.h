// How many requests a run keeps in flight across all its endpoints. Each request worker holds
// a thread, a connection and a reply of up to the reply limit, so the total is bounded for the
// whole pool, not per endpoint, and by the descriptors the process may open: a run that spends
// them all on connections cannot save its store.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kestrum::cli {

// Workers across the pool; far above this only exhausts the process table or floods servers.
inline constexpr int64_t kMaxRequestWorkers = 256;

// Descriptors one request worker can hold: its connection and libcurl's wake-up pair.
inline constexpr int64_t kDescriptorsPerWorker = 3;

// Descriptors kept free for everything else: standard streams, the store lock, the spill
// file, the store save (temporary file and directory), linter pipes and the sanitizers' files.
inline constexpr int64_t kReservedDescriptors = 64;

// Raises the soft limit on open descriptors to the hard limit; returns the soft limit then in
// force (a very large number when there is none).
int64_t raiseDescriptorLimit();

// The request workers that `descriptorLimit` leaves room for, at least 1 and at most
// kMaxRequestWorkers.
int64_t requestWorkerLimit(int64_t descriptorLimit);

// The endpoints in order with repeats left out (URLs that differ only in trailing "/" are the
// same endpoint); each repeat is logged once as a warning.
std::vector<std::string> distinctEndpoints(const std::vector<std::string>& endpoints);

// Bounds a pool of endpoints with these slots to `total` workers: when the slots add up to
// more, each endpoint keeps at least one and the rest is shared out in proportion to its
// slots; endpoints beyond `total` are left out. Both are logged as warnings.
// REQUIRES: slots.size() == endpoints.size(), total >= 1.
void boundPool(std::vector<std::string>& endpoints, std::vector<int64_t>& slots, int64_t total);

} // namespace kestrum::cli
