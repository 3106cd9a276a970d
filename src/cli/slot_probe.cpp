#include "cli/slot_probe.h"

#include <chrono>
#include <utility>

#include <nlohmann/json.hpp>

namespace kestrum::cli {
namespace {

// A slot listing or a server's properties are a few kilobytes; a server sending more is not
// believed, and its body is not read on.
constexpr size_t kMaxSlotsBody = size_t{1} << 20;

// The number of elements of a JSON array whose elements are all objects (or null).
int64_t countSlots(const std::string& body) {
  nlohmann::json doc = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_array()) return -1;
  for (const auto& element : doc) {
    if (!element.is_object() && !element.is_null()) return -1;
  }
  return doc.empty() ? -1 : static_cast<int64_t>(doc.size());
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
  const std::string target = serverURL(url, path);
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

SlotProbe probeSlots(const std::string& url, const std::string& apiKey, int64_t timeoutSeconds) {
  SlotProbe probe{url, -1};
  auto reply = getFromServer(url, "/slots", apiKey, timeoutSeconds);
  if (reply && reply->status == 200) probe.slots = countSlots(reply->body);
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
