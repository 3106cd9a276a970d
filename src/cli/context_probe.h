// How many tokens the model's context holds: KESTRUM_CONTEXT_TOKENS when set, else what the
// llama.cpp servers report ("n_ctx" of each slot in /slots, or of /props).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cli/slot_probe.h"

namespace kestrum::cli {

// The context size the server at `url` reports: the smallest "n_ctx" of its /slots listing,
// else /props' "default_generation_settings.n_ctx" (or "n_ctx"); 0 when it reports neither.
// The probe of probeSlots: a "/v1" ending is removed from the URL; timeoutSeconds bounds
// each exchange; no reply to /slots ends the probe.
int64_t detectContextTokens(const std::string& url, const std::string& apiKey,
                            int64_t timeoutSeconds);

// The context size of a run and where it came from.
struct RunContext {
  int64_t tokens = 0; // 0: unknown
  // The servers' own figure (each slot's context), not the environment's.
  bool reportedByServers = false;
};

// KESTRUM_CONTEXT_TOKENS when it is a positive number; else the smallest size the probes of
// the run's endpoints found, or 0 when any found none (or there are none). Logs which.
RunContext settleContext(const std::vector<SlotProbe>& probes);

// KESTRUM_CONTEXT_TOKENS when it is a positive number; else, when `probe` is set, the
// smallest size the endpoints (the option split at ",") report, or 0 when any reports none.
int64_t settleContextTokens(const std::string& urlOption, const std::string& apiKey,
                            int64_t timeoutSeconds, bool probe);

} // namespace kestrum::cli
