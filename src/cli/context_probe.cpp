#include "cli/context_probe.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/strings.h"
#include "llm/context_budget.h"

namespace kestrum::cli {
namespace {

using nlohmann::json;

constexpr size_t kMaxBody = size_t{1} << 20;

size_t appendBody(char* data, size_t size, size_t count, void* out) {
  auto* body = static_cast<std::string*>(out);
  if (body->size() + size * count > kMaxBody) return 0;
  body->append(data, size * count);
  return size * count;
}

std::string serverURL(std::string url, const char* path) {
  while (!url.empty() && url.back() == '/')
    url.pop_back();
  if (url.size() >= 3 && url.compare(url.size() - 3, 3, "/v1") == 0) url.resize(url.size() - 3);
  return url + path;
}

// The status and body of a GET, or nothing when no reply came.
struct Reply {
  long status = 0;
  std::string body;
};

std::optional<Reply> get(const std::string& target, const std::string& apiKey,
                         int64_t timeoutSeconds) {
  static std::once_flag init;
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return std::nullopt;
  std::string body;
  curl_easy_setopt(curl.get(), CURLOPT_URL, target.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
  if (timeoutSeconds > 0)
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, static_cast<long>(timeoutSeconds));
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, curl_slist_free_all);
  if (!apiKey.empty()) {
    headers.reset(curl_slist_append(nullptr, ("Authorization: Bearer " + apiKey).c_str()));
    curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
  }
  if (curl_easy_perform(curl.get()) != CURLE_OK) return std::nullopt;
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  return Reply{status, std::move(body)};
}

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
  auto slots = get(serverURL(url, "/slots"), apiKey, timeoutSeconds);
  if (!slots) return 0;
  if (slots->status == 200) {
    if (int64_t n = fromSlots(slots->body); n > 0) return n;
  }
  auto props = get(serverURL(url, "/props"), apiKey, timeoutSeconds);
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
  for (const auto& piece : base::splitString(urlOption, ",")) {
    const std::string url(base::trimSpace(piece));
    if (url.empty()) continue;
    const int64_t n = detectContextTokens(url, apiKey, timeoutSeconds);
    if (n <= 0) return 0;
    smallest = smallest == 0 ? n : std::min(smallest, n);
  }
  if (smallest > 0) base::logInfo("Detected model context size", {{"tokens", smallest}});
  return smallest;
}

} // namespace kestrum::cli
