#include "cli/context_probe.h"

#include <algorithm>

#include "base/log.h"
#include "llm/context_budget.h"
#include "llm/endpoint_list.h"

namespace kestrum::cli {

int64_t detectContextTokens(const std::string& url, const std::string& apiKey,
                            int64_t timeoutSeconds) {
  return probeSlots(url, apiKey, timeoutSeconds).contextTokens;
}

RunContext settleContext(const std::vector<SlotProbe>& probes) {
  if (const int64_t fromEnv = llm::contextTokensFromEnv(); fromEnv > 0) {
    base::logInfo("Context size from KESTRUM_CONTEXT_TOKENS", {{"tokens", fromEnv}});
    return {fromEnv, false};
  }
  int64_t smallest = 0;
  for (const SlotProbe& probe : probes) {
    if (probe.contextTokens <= 0) return {};
    smallest = smallest == 0 ? probe.contextTokens : std::min(smallest, probe.contextTokens);
  }
  if (smallest > 0) base::logInfo("Detected model context size", {{"tokens", smallest}});
  return {smallest, smallest > 0};
}

int64_t settleContextTokens(const std::string& urlOption, const std::string& apiKey,
                            int64_t timeoutSeconds, bool probe) {
  std::vector<std::string> urls;
  if (probe) {
    for (const std::string& url : llm::splitEndpoints(urlOption)) {
      if (!url.empty()) urls.push_back(url);
    }
  }
  // The environment wins before any request is made.
  if (llm::contextTokensFromEnv() > 0 || urls.empty()) return settleContext({}).tokens;
  return settleContext(probeEndpoints(urls, apiKey, timeoutSeconds)).tokens;
}

} // namespace kestrum::cli
