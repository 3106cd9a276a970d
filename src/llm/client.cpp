#include "llm/client.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "base/log.h"
#include "base/secrets.h"
#include "llm/chat_json.h"

namespace kestrum::llm {

namespace {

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

ErrorCode codeOfStatus(long status) {
  if (status == 401 || status == 403) return ErrorCode::kAuthentication;
  if (status == 429 || status >= 500) return ErrorCode::kUnavailable;
  return ErrorCode::kUnspecified;
}

// A reply other than 200. A failed read of an error body is ignored: what arrived is
// reported.
Error statusError(const HttpReply& reply, const std::string& apiKey) {
  // The server's reply stays attached: llama.cpp's tells the context size.
  if (mentionsContextSize(reply.body)) {
    return Error::withDetail("prompt exceeds context window",
                             Error(errorBodyText(reply.body, apiKey)))
        .withCode(ErrorCode::kContextExceeded);
  }
  return Error(fmt::format("status {}: {}", reply.status, errorBodyText(reply.body, apiKey)),
               codeOfStatus(reply.status));
}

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

Error withCode(Error e, ErrorCode code) { return std::move(e).withCode(code); }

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

Client::Client(std::string baseURL, std::string apiKey, std::shared_ptr<HttpClient> httpClient)
    : BaseURL(std::move(baseURL)), APIKey(std::move(apiKey)), HTTPClient(std::move(httpClient)) {}

Result<QueryResult> Client::ask(const ChatPrompt& prompt) const {
  ChatRequest request{Model,
                      {Message{"system", std::string(prompt.system), ""},
                       Message{"user", std::string(prompt.user), ""}}};
  auto encoded = encodeChatRequest(request);
  if (!encoded) return Error::wrap("failed to marshal request", encoded.error());
  const std::string& body = *encoded;
  const std::string url = endpointUrl(BaseURL);
  if (auto s = checkUrl(url); !s) return Error::wrap("failed to create request", s.error());

  auto sent = HTTPClient->post(url, requestHeaders(*this), body);
  if (!sent) return withCode(sent.error(), ErrorCode::kUnreachable);
  const HttpReply& reply = *sent;
  if (reply.status != 200) return statusError(reply, APIKey);
  if (reply.bodyError) return withCode(*reply.bodyError, ErrorCode::kIo);
  auto decoded = decodeChatResponse(reply.body);
  if (!decoded) return withCode(decoded.error(), ErrorCode::kCorrupt);
  const ChatResponse& response = *decoded;
  if (response.Choices.empty()) return Error("empty choices", ErrorCode::kCorrupt);
  const Message& first = response.Choices.front().Message;
  if (!first.ReasoningContent.empty() && first.Content.empty())
    printDataAnomaly(reply.body, APIKey);
  QueryResult result;
  // Masked before the cut, so no part of an echoed key is left at the end.
  result.Text = boundedText(maskKey(first.Content, APIKey), "content");
  result.Reasoning = boundedText(maskKey(first.ReasoningContent, APIKey), "reasoning_content");
  result.RequestJSON = body;
  result.Performance = performanceOf(response, reply.headerTime);
  return result;
}

std::string settleModelName(const std::string& chosen) {
  if (!chosen.empty()) return chosen;
  const char* v = std::getenv("KESTRUM_MODEL_NAME");
  return v != nullptr && v[0] != '\0' ? std::string(v) : std::string(kDefaultModelName);
}

} // namespace kestrum::llm
