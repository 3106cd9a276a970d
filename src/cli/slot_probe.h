// Asks llama.cpp servers how many processing slots they have (their "/slots" listing).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm/http_client.h"

namespace kestrum::cli {

// What the probe of one endpoint found.
struct SlotProbe {
  std::string url; // the endpoint as given
  // The number of slots the server reports, or -1 on any failure (no reply, a reply other
  // than 200, a body that is not a non-empty JSON array of objects, or over 1 MiB).
  int64_t slots = -1;
};

// The server's own `path` ("/slots", "/props") for the endpoint `url`: trailing slashes and a
// "/v1" ending are removed first.
std::string serverURL(std::string url, std::string_view path);

// GETs serverURL(url, path) through the chat client's HTTP layer (its proxy rule: none) with
// replies capped at 1 MiB; nothing when no whole reply came. timeoutSeconds as for probeSlots.
std::optional<llm::HttpReply> getFromServer(const std::string& url, std::string_view path,
                                            const std::string& apiKey, int64_t timeoutSeconds);

// Probes the server at `url` (a "/v1" ending is removed before "/slots" is added) through
// the chat client's HTTP layer, with its proxy rule (none). timeoutSeconds bounds the whole
// exchange (0 or less: no limit); running out of time is a failure.
SlotProbe probeSlots(const std::string& url, const std::string& apiKey, int64_t timeoutSeconds);

// probeSlots(url, ...).slots.
int64_t detectSlots(const std::string& url, const std::string& apiKey, int64_t timeoutSeconds);

// Probes every endpoint, in order, one after another.
std::vector<SlotProbe> probeEndpoints(const std::vector<std::string>& urls,
                                      const std::string& apiKey, int64_t timeoutSeconds);

} // namespace kestrum::cli
