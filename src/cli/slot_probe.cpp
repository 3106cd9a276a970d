#include "cli/slot_probe.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/strings.h"

namespace kestrum::cli {
namespace {

// A slot listing is a few kilobytes; a server sending more is not believed, and its body is
// not read on (returning short makes libcurl end the transfer with an error).
constexpr size_t kMaxSlotsBody = size_t{1} << 20;

size_t appendBody(char* data, size_t size, size_t count, void* out) {
  auto* body = static_cast<std::string*>(out);
  if (body->size() + size * count > kMaxSlotsBody) return 0;
  body->append(data, size * count);
  return size * count;
}

std::string slotsURL(std::string url) {
  while (!url.empty() && url.back() == '/')
    url.pop_back();
  if (url.size() >= 3 && url.compare(url.size() - 3, 3, "/v1") == 0) url.resize(url.size() - 3);
  return url + "/slots";
}

// The number of elements of a JSON array whose elements are all objects (or null).
int64_t countSlots(const std::string& body) {
  nlohmann::json doc = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_array()) return -1;
  for (const auto& element : doc) {
    if (!element.is_object() && !element.is_null()) return -1;
  }
  return doc.empty() ? -1 : static_cast<int64_t>(doc.size());
}

std::string noProxyList() {
  std::string list = "localhost,127.0.0.1,::1";
  for (const char* name : {"NO_PROXY", "no_proxy"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return list + "," + v;
  }
  return list;
}

} // namespace

int64_t detectSlots(const std::string& url, const std::string& apiKey, int64_t timeoutSeconds) {
  static std::once_flag init;
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return -1;
  std::string body;
  const std::string target = slotsURL(url);
  curl_easy_setopt(curl.get(), CURLOPT_URL, target.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
  // Like the usual HTTP client defaults: loopback endpoints never go through a proxy.
  const std::string noProxy = noProxyList();
  curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, noProxy.c_str());
  if (timeoutSeconds > 0)
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, static_cast<long>(timeoutSeconds));
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, curl_slist_free_all);
  if (!apiKey.empty()) {
    headers.reset(curl_slist_append(nullptr, ("Authorization: Bearer " + apiKey).c_str()));
    curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
  }
  if (curl_easy_perform(curl.get()) != CURLE_OK) return -1;
  return countSlots(body);
}

int64_t detectSlotsOfAll(const std::string& urlOption, const std::string& apiKey,
                         int64_t timeoutSeconds) {
  int64_t smallest = -1;
  for (const auto& piece : base::splitString(urlOption, ",")) {
    const int64_t slots = detectSlots(std::string(base::trimSpace(piece)), apiKey, timeoutSeconds);
    if (slots < 1) return -1;
    smallest = smallest < 0 ? slots : std::min(smallest, slots);
  }
  return smallest;
}

} // namespace kestrum::cli
