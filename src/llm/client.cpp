#include "llm/client.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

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

// llama.cpp serves /tokenize at its root, beside the /v1 level of the API.
std::string tokenizeUrl(std::string base) {
  while (!base.empty() && base.back() == '/')
    base.pop_back();
  if (base.size() >= 3 && base.compare(base.size() - 3, 3, "/v1") == 0)
    base.resize(base.size() - 3);
  return base + "/tokenize";
}

// Statuses by which a server says that it has no /tokenize of llama.cpp's form.
bool meansNoTokenizer(long status) {
  return status == 400 || status == 404 || status == 405 || status == 422 || status == 501;
}

// A refusal for size made by the client itself, in the form readSizeRefusal reads: the body
// of llama.cpp's refusal with the figures the client knows.
Error sizeRefusal(const std::string& message, int64_t promptTokens,
                  const std::pair<const char*, int64_t>& figure) {
  nlohmann::ordered_json body;
  body["error"] = {{"code", 400},
                   {"message", message},
                   {"type", "exceed_context_size_error"},
                   {"n_prompt_tokens", promptTokens},
                   {figure.first, figure.second}};
  return Error::withDetail("prompt exceeds context window: " + message, Error(body.dump()))
      .withCode(ErrorCode::kContextExceeded);
}

// Whether a reply that read `read` prompt tokens answered a prompt counted at `counted`
// tokens only after cutting it. The reply's count includes the chat template's tokens, so it
// is at least the count unless something was left out; a few tokens' slack covers a
// tokenizer that joins the texts a little differently from the template's rendering.
// Tokens a tokenizer may add to a text beyond one per byte: a start token, a leading space
// mark, a few special tokens.
constexpr int64_t kTokensBeyondBytes = 32;

// Whether the prompt is certainly within its limit without a count (see ChatPrompt).
bool fitsUncounted(const ChatPrompt& prompt) {
  const auto bytes = static_cast<int64_t>(prompt.system.size() + 1 + prompt.user.size());
  return prompt.limitIsServers && bytes + kTokensBeyondBytes <= prompt.promptTokenLimit;
}

bool promptWasCut(int64_t counted, int64_t read) {
  if (counted <= 0 || read <= 0) return false;
  return read + std::max<int64_t>(8, counted / 50) < counted;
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

// PromptTPS covers the prompt tokens the server evaluated: llama.cpp's "prompt_n" leaves out
// the "cache_n" tokens it took from its cache, which cost it no time. CachedTokens keeps
// them, so PromptTokens less CachedTokens is what PromptTPS is the speed of.
records::PerformanceMetrics performanceOf(const ChatResponse& r, std::chrono::nanoseconds waited) {
  records::PerformanceMetrics p;
  p.PromptTokens = r.Usage.PromptTokens;
  p.NewTokens = r.Usage.CompletionTokens;
  p.CachedTokens = r.Usage.CachedTokens;
  if (r.Timings) {
    const Timings& t = *r.Timings;
    if (t.CacheN > 0) p.CachedTokens = t.CacheN;
    if (p.PromptTokens == 0) p.PromptTokens = t.PromptN + t.CacheN;
    if (t.PromptMS > 0) p.PromptTPS = static_cast<double>(t.PromptN) / (t.PromptMS / 1000);
    if (t.PredictedMS > 0) p.NewTPS = static_cast<double>(t.PredictedN) / (t.PredictedMS / 1000);
    return p;
  }
  // Without the server's own figures, split the wall time 20 % prompt, 80 % generation.
  const double secs = std::chrono::duration<double>(waited).count();
  const int64_t evaluated = std::max<int64_t>(0, p.PromptTokens - p.CachedTokens);
  if (secs > 0) {
    if (evaluated > 0) p.PromptTPS = static_cast<double>(evaluated) / (0.2 * secs);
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

Result<int64_t> Client::countTokens(std::string_view text) const {
  if (tokenizer_->load() == 2) return 0;
  const std::string url = tokenizeUrl(BaseURL);
  if (!checkUrl(url)) return 0;
  auto sent = HTTPClient->post(url, requestHeaders(*this), encodeTokenizeRequest(text));
  // A server that does not answer this small request would not answer the chat request either:
  // the attempt ends here rather than wait out the time limit twice.
  if (!sent) return withCode(sent.error(), ErrorCode::kUnreachable);
  const HttpReply& reply = *sent;
  if (reply.status == 200) {
    if (reply.bodyError) return 0; // cut off on the way: asked again next time
    if (auto count = decodeTokenCount(reply.body); count.ok()) {
      tokenizer_->store(1);
      return *count;
    }
  } else if (!meansNoTokenizer(reply.status)) {
    return 0; // busy, or the credentials refused: the chat request will tell
  }
  if (tokenizer_->exchange(2) == 2) return 0;
  base::logInfo("The endpoint counts no tokens (no llama.cpp /tokenize); prompt sizes are "
                "estimated from their bytes",
                {{"url", url}, {"status", static_cast<int64_t>(reply.status)}});
  return 0;
}

Result<QueryResult> Client::ask(const ChatPrompt& prompt) const {
  ChatRequest request{Model,
                      {Message{"system", std::string(prompt.system), ""},
                       Message{"user", std::string(prompt.user), ""}},
                      std::max<int64_t>(0, prompt.maxAnswerTokens)};
  auto encoded = encodeChatRequest(request);
  if (!encoded) return Error::wrap("failed to marshal request", encoded.error());
  const std::string& body = *encoded;
  const std::string url = endpointUrl(BaseURL);
  if (auto s = checkUrl(url); !s) return Error::wrap("failed to create request", s.error());

  int64_t counted = 0;
  if (prompt.promptTokenLimit > 0 && !fitsUncounted(prompt)) {
    std::string text;
    text.reserve(prompt.system.size() + 1 + prompt.user.size());
    text.append(prompt.system).append("\n").append(prompt.user);
    auto count = countTokens(text);
    if (!count) return count.error();
    counted = *count;
    if (counted > prompt.promptTokenLimit) {
      return sizeRefusal(fmt::format("the prompt has {} tokens as the server counts them, over "
                                     "the {} that the context leaves it; it was not sent",
                                     counted, prompt.promptTokenLimit),
                         counted, {"prompt_token_limit", prompt.promptTokenLimit});
    }
  }

  auto sent = HTTPClient->post(url, requestHeaders(*this), body);
  if (!sent) return withCode(sent.error(), ErrorCode::kUnreachable);
  const HttpReply& reply = *sent;
  if (reply.status != 200) return statusError(reply, APIKey);
  if (reply.bodyError) return withCode(*reply.bodyError, ErrorCode::kIo);
  auto decoded = decodeChatResponse(reply.body);
  if (!decoded) return withCode(decoded.error(), ErrorCode::kCorrupt);
  const ChatResponse& response = *decoded;
  if (response.Choices.empty()) return Error("empty choices", ErrorCode::kCorrupt);
  if (promptWasCut(counted, response.Usage.PromptTokens)) {
    // llama.cpp with its context shift on cuts a prompt longer than the context and answers
    // what is left: the answer is dropped, and the prompt must be made to fit.
    return sizeRefusal(fmt::format("the server read {} tokens of a prompt counted at {}: it cut "
                                   "the prompt to fit its context, and the answer was dropped",
                                   response.Usage.PromptTokens, counted),
                       counted, {"n_prompt_tokens_read", response.Usage.PromptTokens});
  }
  const Choice& choice = response.Choices.front();
  const Message& first = choice.Message;
  if (!first.ReasoningContent.empty() && first.Content.empty())
    printDataAnomaly(reply.body, APIKey);
  QueryResult result;
  result.AnswerCut = choice.FinishReason == "length";
  result.CountedTokens = counted;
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
