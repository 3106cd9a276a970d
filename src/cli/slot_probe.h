// Asks llama.cpp servers how many processing slots they have and how large each slot's context
// is: their "/slots" listing, or, where that is off (llama-server without --slots answers 501),
// their "/props". A server still loading its model (503 "Loading model") is waited for; one
// that refuses the credentials is told apart from one that is not a llama.cpp server.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "llm/http_client.h"

namespace kestrum::cli {

// What the probe of one endpoint found.
struct SlotProbe {
  std::string url; // the endpoint as given
  // The number of slots the server reports, or -1 on any failure (no reply, a reply other
  // than 200, a body that is neither a non-empty JSON array of objects at /slots nor an
  // object with a positive "total_slots" at /props, or over 1 MiB).
  int64_t slots = -1;
  // The context of one slot ("n_ctx": the smallest of the listing, else the properties'), or
  // 0 when the server reports none.
  int64_t contextTokens = 0;
  // Where the slot count came from: "/slots", "/props", or empty.
  std::string source;
  // The status (401 or 403) with which the server refused the probe's credentials, or 0.
  long refusedStatus = 0;
  // Set when the server refuses the credentials for its API as well (its model listing,
  // "<url>/models", answers 401 or 403 too): the key is wrong, and no request can succeed.
  // The error reads "status N: <body>", the body masked of the key and cut short.
  std::optional<Error> credentialsRefused;
};

// The server's own `path` ("/slots", "/props") for the endpoint `url`: trailing slashes and a
// "/v1" ending are removed first.
std::string serverURL(std::string url, std::string_view path);

// GETs serverURL(url, path) through the chat client's HTTP layer (its proxy rule: none) with
// replies capped at 1 MiB; nothing when no whole reply came. timeoutSeconds as for probeSlots.
std::optional<llm::HttpReply> getFromServer(const std::string& url, std::string_view path,
                                            const std::string& apiKey, int64_t timeoutSeconds);

// What a slot listing says: its slot count (-1 unless a non-empty JSON array of objects) and
// the smallest positive "n_ctx" of its slots (0: none).
SlotProbe readSlotListing(const std::string& body);
// What a server's properties say: "total_slots" (-1 unless positive) and
// "default_generation_settings.n_ctx", else "n_ctx" (0: neither).
SlotProbe readProps(const std::string& body);

// Probes the server at `url`: GET /slots, and /props when the listing gives no slot count (a
// "/v1" ending is removed before the path is added), through the chat client's HTTP layer
// with its proxy rule (none). timeoutSeconds bounds each exchange (0 or less: no limit);
// running out of time is a failure, and no reply at all ends the probe. A 503 reply that says
// the model is loading is asked again after a pause, for up to timeoutSeconds in all (no
// limit when 0), with one log line when the waiting starts and one when it ends. A 401 or 403
// sets refusedStatus and asks "<url>/models" to tell whether the key is refused outright.
SlotProbe probeSlots(const std::string& url, const std::string& apiKey, int64_t timeoutSeconds);

// probeSlots(url, ...).slots.
int64_t detectSlots(const std::string& url, const std::string& apiKey, int64_t timeoutSeconds);

// Probes every endpoint, in order, one after another.
std::vector<SlotProbe> probeEndpoints(const std::vector<std::string>& urls,
                                      const std::string& apiKey, int64_t timeoutSeconds);

} // namespace kestrum::cli
