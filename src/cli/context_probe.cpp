#include "cli/context_probe.h"

#include <algorithm>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "cli/slot_probe.h"
#include "llm/context_budget.h"
#include "llm/endpoint_list.h"

namespace kestrum::cli {
namespace {

using nlohmann::json;

int64_t positive(const json& j, const char* name) {
  if (!j.is_object() || !j.contains(name) || !j[name].is_number_integer()) return 0;
  return std::max<int64_t>(0, j[name].get<int64_t>());
}

int64_t fromSlots(const std::string& body) {
  const json doc = json::parse(body, nullptr, false);
  if (!doc.is_array()) return 0;
  int64_t smallest = 0;
  for (const auto& slot : doc) {
    const int64_t n = positive(slot, "n_ctx");
    if (n > 0 && (smallest == 0 || n < smallest)) smallest = n;
  }
  return smallest;
}

int64_t fromProps(const std::string& body) {
  const json doc = json::parse(body, nullptr, false);
  if (!doc.is_object()) return 0;
  if (doc.contains("default_generation_settings")) {
    if (int64_t n = positive(doc["default_generation_settings"], "n_ctx"); n > 0) return n;
  }
  return positive(doc, "n_ctx");
}

} // namespace

int64_t detectContextTokens(const std::string& url, const std::string& apiKey,
                            int64_t timeoutSeconds) {
  // A server that does not answer costs one time limit, not two.
  auto slots = getFromServer(url, "/slots", apiKey, timeoutSeconds);
  if (!slots) return 0;
  if (slots->status == 200) {
    if (int64_t n = fromSlots(slots->body); n > 0) return n;
  }
  auto props = getFromServer(url, "/props", apiKey, timeoutSeconds);
  return props && props->status == 200 ? fromProps(props->body) : 0;
}

int64_t settleContextTokens(const std::string& urlOption, const std::string& apiKey,
                            int64_t timeoutSeconds, bool probe) {
  if (const int64_t fromEnv = llm::contextTokensFromEnv(); fromEnv > 0) {
    base::logInfo("Context size from KESTRUM_CONTEXT_TOKENS", {{"tokens", fromEnv}});
    return fromEnv;
  }
  if (!probe || urlOption.empty()) return 0;
  int64_t smallest = 0;
  for (const std::string& url : llm::splitEndpoints(urlOption)) {
    if (url.empty()) continue;
    const int64_t n = detectContextTokens(url, apiKey, timeoutSeconds);
    if (n <= 0) return 0;
    smallest = smallest == 0 ? n : std::min(smallest, n);
  }
  if (smallest > 0) base::logInfo("Detected model context size", {{"tokens", smallest}});
  return smallest;
}

} // namespace kestrum::cli
