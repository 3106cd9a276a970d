#include "llm/client.h"

#include <cstdio>
#include <cstdlib>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/log.h"
#include "base/secrets.h"
#include "llm/chat_json.h"

namespace kestrum::llm {

namespace {

constexpr int kAttempts = 3;

std::string modelName() {
  const char* v = std::getenv("KESTRUM_MODEL_NAME");
  return v != nullptr && v[0] != '\0' ? std::string(v) : std::string("default");
}

std::string endpointUrl(std::string base) {
  while (!base.empty() && base.back() == '/')
    base.pop_back();
  return base + "/chat/completions";
}

// llama.cpp's refusal, and the "maximum context length" one of OpenAI's API and of servers
// that follow it (vLLM among them).
bool mentionsContextSize(const std::string& body) {
  for (const char* sign : {"exceed_context_size", "context size", "context_length_exceeded",
                           "maximum context length"}) {
    if (body.find(sign) != std::string::npos) return true;
  }
  return false;
}

// An error reply's body travels in the error text and from there into the log. Servers send a
// line or two; one that sends megabytes, or a stream cut off at the reply size limit, must not
// turn into log records of that size. The context-size check still sees the whole body.
constexpr size_t kErrorBodyBytes = size_t{64} << 10;

// A server may quote the request it got, Authorization header included, in an error reply or
// an answer; the key must not travel on into errors, logs, the store or later prompts. The
// client's own key is masked even when it was never registered.
std::string maskKey(std::string text, const std::string& apiKey) {
  return base::maskRegisteredSecrets(base::maskSecret(std::move(text), apiKey));
}

std::string errorBodyText(std::string body, const std::string& apiKey) {
  body = maskKey(std::move(body), apiKey);
  if (body.size() <= kErrorBodyBytes) return body;
  return body.substr(0, kErrorBodyBytes) + "...";
}

bool retryableStatus(long status) { return status == 429 || status >= 500; }

// The raw reply is debug output (a reasoning model may send megabytes of it with every
// answer). It can echo the request, Authorization header included: it is masked whole before
// it is cut, so no part of a key straddles the cut.
void printDataAnomaly(const std::string& rawBody, const std::string& apiKey) {
  if (!base::logEnabled(base::LogLevel::kDebug)) return;
  const std::string text = fmt::format(
      "\n!!! DATA ANOMALY DETECTED !!!\nReasoning present, but Content is empty.\nRaw JSON: {}\n",
      base::cappedForPrint(base::maskSecrets(base::maskSecret(rawBody, apiKey))));
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

records::PerformanceMetrics performanceOf(const ChatResponse& r, std::chrono::nanoseconds waited) {
  records::PerformanceMetrics p;
  p.PromptTokens = r.Usage.PromptTokens;
  p.NewTokens = r.Usage.CompletionTokens;
  if (r.Timings) {
    const Timings& t = *r.Timings;
    if (t.PromptMS > 0) p.PromptTPS = static_cast<double>(t.PromptN) / (t.PromptMS / 1000);
    if (t.PredictedMS > 0) p.NewTPS = static_cast<double>(t.PredictedN) / (t.PredictedMS / 1000);
    return p;
  }
  // Without the server's own figures, split the wall time 20 % prompt, 80 % generation.
  const double secs = std::chrono::duration<double>(waited).count();
  if (secs > 0) {
    if (p.PromptTokens > 0) p.PromptTPS = static_cast<double>(p.PromptTokens) / (0.2 * secs);
    if (p.NewTokens > 0) p.NewTPS = static_cast<double>(p.NewTokens) / (0.8 * secs);
  }
  return p;
}

// An answer is a paragraph or a page; one far longer would swell the store and come back in
// every later prompt that quotes it. Cut at a UTF-8 character boundary.
constexpr size_t kMaxAnswerBytes = size_t{1} << 20;

std::string boundedText(const std::string& text, const char* member) {
  if (text.size() <= kMaxAnswerBytes) return text;
  size_t end = kMaxAnswerBytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
    --end;
  base::logWarn("Reply text longer than the limit; stored truncated",
                {{"member", member},
                 {"bytes", static_cast<unsigned long long>(text.size())},
                 {"limit", static_cast<unsigned long long>(kMaxAnswerBytes)}});
  return text.substr(0, end);
}

void sleepThread(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

// The endpoint of one attempt, with its pool slot held until the lease is reset.
struct Attempt {
  const Client* to = nullptr;
  SlotLease slot;
};

// Which endpoint each attempt of one request goes to (see Client::Query).
class Route {
public:
  explicit Route(const Client& home) : home_(home), pool_(home.Pool.get()), at_(home.PoolIndex) {}

  // The next attempt's endpoint, or an error when no endpoint is left.
  Result<Attempt> next() {
    if (pool_ == nullptr) return Attempt{&home_, {}};
    if (moveOn_ || !pool_->live(at_)) {
      moveOn_ = false;
      if (auto other = elsewhere()) return std::move(*other);
    }
    if (pool_->take(at_)) return Attempt{&pool_->endpoint(at_), SlotLease(pool_, at_)};
    // The endpoint left the pool while this request waited for its slot.
    if (auto other = elsewhere()) return std::move(*other);
    return Error(kNoEndpointLeft);
  }

  // Counts a connection-level failure of the last attempt's endpoint. True when the next
  // attempt should follow at once: on another endpoint, or to report that none is left.
  bool failedToConnect(const Error& why) {
    if (pool_ == nullptr) return false;
    pool_->connectionFailed(at_, why);
    moveOn_ = pool_->otherLive(at_);
    return moveOn_ || !pool_->live(at_);
  }

  void replied() {
    if (pool_ != nullptr) pool_->replied(at_);
  }

private:
  std::optional<Attempt> elsewhere() {
    const std::optional<size_t> other = pool_->takeOther(at_);
    if (!other) return std::nullopt;
    at_ = *other;
    return Attempt{&pool_->endpoint(at_), SlotLease(pool_, at_)};
  }

  const Client& home_;
  EndpointPool* pool_;
  size_t at_;
  bool moveOn_ = false;
};

std::vector<std::string> requestHeaders(const Client& to) {
  std::vector<std::string> headers{"Content-Type: application/json"};
  if (!to.APIKey.empty()) headers.push_back("Authorization: Bearer " + to.APIKey);
  return headers;
}

} // namespace

Client::Client(std::string baseURL, std::string apiKey, int64_t timeoutSeconds)
    : Client(std::move(baseURL), std::move(apiKey),
             std::make_shared<HttpClient>(
                 HttpClientOptions{std::chrono::seconds(timeoutSeconds > 0 ? timeoutSeconds : 0),
                                   maxReplyBytesFromEnv()})) {}

Client::Client(std::string baseURL, std::string apiKey, std::shared_ptr<HttpClient> httpClient,
               SleepFunction sleep)
    : BaseURL(std::move(baseURL)), APIKey(std::move(apiKey)), HTTPClient(std::move(httpClient)),
      sleep_(sleep ? std::move(sleep) : SleepFunction(sleepThread)) {}

Result<QueryResult> Client::Query(std::string_view userPrompt,
                                  std::string_view systemPrompt) const {
  ChatRequest request{modelName(),
                      {Message{"system", std::string(systemPrompt), ""},
                       Message{"user", std::string(userPrompt), ""}}};
  auto encoded = encodeChatRequest(request);
  if (!encoded) return Error::wrap("failed to marshal request", encoded.error());
  const std::string& body = *encoded;

  if (auto s = checkUrl(endpointUrl(BaseURL)); !s)
    return Error::wrap("failed to create request", s.error());

  Error last("no attempt made");
  Route route(*this);
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    const auto pause = std::chrono::milliseconds(2000 * attempt);
    auto target = route.next();
    if (!target) return attempt == 1 ? target.error() : Error::wrap(kNoEndpointLeft, last);
    const Client& to = *target->to;
    const std::string url = endpointUrl(to.BaseURL);
    if (auto s = checkUrl(url); !s) return Error::wrap("failed to create request", s.error());
    auto sent = to.HTTPClient->post(url, requestHeaders(to), body);
    target->slot.reset();
    if (!sent) {
      last = sent.error();
      if (!route.failedToConnect(last)) sleep_(pause);
      continue;
    }
    route.replied();
    const HttpReply& reply = *sent;
    if (reply.status != 200) {
      // A failed read of an error body is ignored: what arrived is reported.
      last =
          Error(fmt::format("status {}: {}", reply.status, errorBodyText(reply.body, to.APIKey)));
      // The server's reply stays attached: llama.cpp's tells the context size.
      if (mentionsContextSize(reply.body)) {
        return Error::withDetail("prompt exceeds context window",
                                 Error(errorBodyText(reply.body, to.APIKey)));
      }
      if (!retryableStatus(reply.status)) return last;
      sleep_(pause);
      continue;
    }
    if (reply.bodyError) {
      last = *reply.bodyError;
      continue;
    }
    auto decoded = decodeChatResponse(reply.body);
    if (!decoded) {
      last = decoded.error();
      continue;
    }
    const ChatResponse& response = *decoded;
    if (!response.Choices.empty()) {
      const Message& first = response.Choices.front().Message;
      if (!first.ReasoningContent.empty() && first.Content.empty())
        printDataAnomaly(reply.body, to.APIKey);
    }
    if (response.Choices.empty()) {
      last = Error("empty choices");
      continue;
    }
    const Message& first = response.Choices.front().Message;
    QueryResult result;
    // Masked before the cut, so no part of an echoed key is left at the end.
    result.Text = boundedText(maskKey(first.Content, to.APIKey), "content");
    result.Reasoning = boundedText(maskKey(first.ReasoningContent, to.APIKey), "reasoning_content");
    result.RequestJSON = body;
    result.Performance = performanceOf(response, reply.headerTime);
    return result;
  }
  return last;
}

std::shared_ptr<EndpointPool> attachPool(const std::vector<std::shared_ptr<Client>>& clients) {
  std::vector<const Client*> endpoints;
  endpoints.reserve(clients.size());
  for (const auto& c : clients)
    endpoints.push_back(c.get());
  auto pool = std::make_shared<EndpointPool>(std::move(endpoints));
  for (size_t i = 0; i < clients.size(); ++i) {
    clients[i]->Pool = pool;
    clients[i]->PoolIndex = i;
  }
  return pool;
}

} // namespace kestrum::llm
