#include "cli/slot_probe.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/secrets.h"

namespace kestrum::cli {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// A slot listing or a server's properties are a few kilobytes; a server sending more is not
// believed, and its body is not read on.
constexpr size_t kMaxSlotsBody = size_t{1} << 20;

// Pauses between the questions to a server that is loading its model: short at first, since
// a small model loads in a moment, then once a second.
constexpr std::chrono::milliseconds kFirstLoadingPause{100};
constexpr std::chrono::milliseconds kLongestLoadingPause{1000};

// What of a refusal's body goes into the error: a line or two is what servers send.
constexpr size_t kRefusalBodyBytes = 4096;

int64_t positive(const json& j, const char* name) {
  if (!j.is_object() || !j.contains(name) || !j[name].is_number_integer()) return 0;
  return std::max<int64_t>(0, j[name].get<int64_t>());
}

// The number of elements of a JSON array whose elements are all objects (or null).
int64_t countSlots(const json& doc) {
  if (!doc.is_array()) return -1;
  for (const auto& element : doc) {
    if (!element.is_object() && !element.is_null()) return -1;
  }
  return doc.empty() ? -1 : static_cast<int64_t>(doc.size());
}

bool refusesCredentials(long status) { return status == 401 || status == 403; }

// GETs `target` as getFromServer does (nothing when no whole reply came).
std::optional<llm::HttpReply> getURL(const std::string& target, const std::string& apiKey,
                                     int64_t timeoutSeconds) {
  if (!llm::checkUrl(target).ok()) return std::nullopt;
  llm::HttpClientOptions options;
  options.timeout = std::chrono::seconds(timeoutSeconds > 0 ? timeoutSeconds : 0);
  options.maxReplyBytes = kMaxSlotsBody;
  llm::HttpClient http(options);
  std::vector<std::string> headers;
  if (!apiKey.empty()) headers.push_back("Authorization: Bearer " + apiKey);
  auto reply = http.get(target, headers);
  if (!reply.ok() || reply->bodyError) return std::nullopt;
  return std::move(reply).value();
}

// llama.cpp answers every request but /health with 503 {"error":{"message":"Loading model"}}
// until its model is loaded; other 503s are not waited for.
bool loadingModel(const llm::HttpReply& reply) {
  if (reply.status != 503) return false;
  std::string lower = reply.body;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower.find("loading") != std::string::npos;
}

// The GETs of one endpoint's probe, which share one bound on the time spent waiting for the
// model to load.
class Prober {
public:
  Prober(const std::string& url, const std::string& apiKey, int64_t timeoutSeconds)
      : url_(url), apiKey_(apiKey), timeoutSeconds_(timeoutSeconds), started_(Clock::now()) {}

  // The reply to GET path once the server is not loading (or the bound is reached).
  std::optional<llm::HttpReply> get(std::string_view path) {
    std::chrono::milliseconds pause = kFirstLoadingPause;
    for (;;) {
      auto reply = getFromServer(url_, path, apiKey_, timeoutSeconds_);
      if (!reply || !loadingModel(*reply)) {
        if (waiting_ && reply) {
          waiting_ = false;
          base::logInfo("LLM server has loaded its model",
                        {{"url", url_}, {"waited", Clock::now() - started_}});
        }
        return reply;
      }
      const auto waited = Clock::now() - started_;
      const auto bound = std::chrono::seconds(timeoutSeconds_);
      if (timeoutSeconds_ > 0 && waited >= bound) {
        base::logWarn("LLM server still loading its model; slot probe given up",
                      {{"url", url_}, {"waited", waited}});
        waiting_ = false;
        return reply;
      }
      if (!waiting_) {
        waiting_ = true;
        base::logInfo("LLM server is loading its model; waiting for it", {{"url", url_}});
      }
      auto sleep = pause;
      if (timeoutSeconds_ > 0) {
        sleep = std::min(sleep, std::chrono::ceil<std::chrono::milliseconds>(bound - waited));
      }
      std::this_thread::sleep_for(sleep);
      pause = std::min(pause * 2, kLongestLoadingPause);
    }
  }

private:
  const std::string& url_;
  const std::string& apiKey_;
  const int64_t timeoutSeconds_;
  const Clock::time_point started_;
  bool waiting_ = false;
};

// "status N: body" with the key masked and the body cut short.
Error refusal(const llm::HttpReply& reply, const std::string& apiKey) {
  std::string body = base::maskRegisteredSecrets(base::maskSecret(reply.body, apiKey));
  if (body.size() > kRefusalBodyBytes) body = body.substr(0, kRefusalBodyBytes) + "...";
  return Error(fmt::format("status {}: {}", reply.status, body), ErrorCode::kAuthentication);
}

// After the probe was refused: whether the API refuses the key too. A gateway may keep its
// own paths from a key that the API takes; the model listing, which every OpenAI-compatible
// server has behind the key, tells.
void checkCredentials(SlotProbe& probe, long status, const std::string& apiKey,
                      int64_t timeoutSeconds) {
  probe.refusedStatus = status;
  std::string models = probe.url;
  while (!models.empty() && models.back() == '/')
    models.pop_back();
  auto reply = getURL(models + "/models", apiKey, timeoutSeconds);
  if (reply && refusesCredentials(reply->status))
    probe.credentialsRefused = refusal(*reply, apiKey);
}

} // namespace

std::string serverURL(std::string url, std::string_view path) {
  while (!url.empty() && url.back() == '/')
    url.pop_back();
  if (url.size() >= 3 && url.compare(url.size() - 3, 3, "/v1") == 0) url.resize(url.size() - 3);
  return url.append(path);
}

std::optional<llm::HttpReply> getFromServer(const std::string& url, std::string_view path,
                                            const std::string& apiKey, int64_t timeoutSeconds) {
  return getURL(serverURL(url, path), apiKey, timeoutSeconds);
}

SlotProbe readSlotListing(const std::string& body) {
  SlotProbe r;
  const json doc = json::parse(body, nullptr, /*allow_exceptions=*/false);
  r.slots = countSlots(doc);
  if (!doc.is_array()) return r;
  for (const auto& slot : doc) {
    const int64_t n = positive(slot, "n_ctx");
    if (n > 0 && (r.contextTokens == 0 || n < r.contextTokens)) r.contextTokens = n;
  }
  return r;
}

SlotProbe readProps(const std::string& body) {
  SlotProbe r;
  const json doc = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return r;
  if (const int64_t n = positive(doc, "total_slots"); n > 0) r.slots = n;
  if (doc.contains("default_generation_settings")) {
    r.contextTokens = positive(doc["default_generation_settings"], "n_ctx");
  }
  if (r.contextTokens == 0) r.contextTokens = positive(doc, "n_ctx");
  return r;
}

SlotProbe probeSlots(const std::string& url, const std::string& apiKey, int64_t timeoutSeconds) {
  SlotProbe probe;
  probe.url = url;
  Prober prober(url, apiKey, timeoutSeconds);
  auto slots = prober.get("/slots");
  // A server that does not answer costs one time limit, not two; one still loading its model
  // when the waiting ends would say the same to /props.
  if (!slots || loadingModel(*slots)) return probe;
  if (slots->status == 200) {
    const SlotProbe listing = readSlotListing(slots->body);
    if (listing.slots > 0) {
      probe.slots = listing.slots;
      probe.contextTokens = listing.contextTokens;
      probe.source = "/slots";
      return probe;
    }
  }
  if (refusesCredentials(slots->status)) {
    checkCredentials(probe, slots->status, apiKey, timeoutSeconds);
    return probe;
  }
  auto props = prober.get("/props");
  if (!props) return probe;
  if (props->status == 200) {
    const SlotProbe read = readProps(props->body);
    probe.contextTokens = read.contextTokens;
    if (read.slots > 0) {
      probe.slots = read.slots;
      probe.source = "/props";
    }
  } else if (refusesCredentials(props->status)) {
    checkCredentials(probe, props->status, apiKey, timeoutSeconds);
  }
  return probe;
}

int64_t detectSlots(const std::string& url, const std::string& apiKey, int64_t timeoutSeconds) {
  return probeSlots(url, apiKey, timeoutSeconds).slots;
}

std::vector<SlotProbe> probeEndpoints(const std::vector<std::string>& urls,
                                      const std::string& apiKey, int64_t timeoutSeconds) {
  std::vector<SlotProbe> out;
  out.reserve(urls.size());
  for (const auto& url : urls)
    out.push_back(probeSlots(url, apiKey, timeoutSeconds));
  return out;
}

} // namespace kestrum::cli
