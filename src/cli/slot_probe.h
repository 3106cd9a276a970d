// Asks a llama.cpp server how many processing slots it has (its "/slots" listing).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kestrum::cli {

// The number of slots the server at `url` reports, or -1 on any failure (no reply, a body
// that is not a non-empty JSON array of objects). A "/v1" ending is removed from the URL.
// timeoutSeconds bounds the whole exchange (0 or less: no limit); running out of time is a
// failure.
int64_t detectSlots(const std::string& url, const std::string& apiKey, int64_t timeoutSeconds);

// Probes every endpoint (the option split at "," and trimmed) and returns the smallest
// count, or -1 when any probe fails.
int64_t detectSlotsOfAll(const std::string& urlOption, const std::string& apiKey,
                         int64_t timeoutSeconds);

} // namespace kestrum::cli
