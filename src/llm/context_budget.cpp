#include "llm/context_budget.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kestrum::llm {
namespace {

using nlohmann::json;

// The error object of the first of the chain's texts that parses as JSON with one: its
// "error" object, or the body itself when its "message" is at the top (older vLLM).
std::optional<json> refusalBody(const Error& e) {
  for (const Error* at = &e; at != nullptr; at = at->cause()) {
    const std::string& text = at->message();
    const size_t open = text.find('{');
    if (open == std::string::npos) continue;
    json j = json::parse(text.substr(open), nullptr, false);
    if (!j.is_object()) continue;
    if (j.contains("error") && j["error"].is_object()) return j["error"];
    if (j.contains("message") && j["message"].is_string()) return j;
  }
  return std::nullopt;
}

int64_t positiveMember(const json& j, const char* name) {
  if (!j.contains(name) || !j[name].is_number_integer()) return 0;
  return std::max<int64_t>(0, j[name].get<int64_t>());
}

// The number that follows `phrase` in `text` ("... length is 4096 tokens" after "length is "),
// or 0.
int64_t numberAfter(std::string_view text, std::string_view phrase) {
  const size_t at = text.find(phrase);
  if (at == std::string_view::npos) return 0;
  int64_t n = 0;
  for (size_t i = at + phrase.size(); i < text.size() && std::isdigit(uint8_t(text[i])); ++i) {
    n = n * 10 + (text[i] - '0');
    if (n > (int64_t{1} << 40)) return 0; // no context is that large
  }
  return n;
}

// The figures of OpenAI's wording, which vLLM and others repeat: "This model's maximum context
// length is 4096 tokens. However, you requested 5000 tokens (4000 in the messages, 1000 in
// the completion)", "... your messages resulted in 5000 tokens" or "... your request has 5000
// input tokens".
void readWording(std::string_view message, SizeRefusal& r) {
  if (r.contextTokens == 0) r.contextTokens = numberAfter(message, "maximum context length is ");
  if (r.promptTokens == 0 && message.find(" in the messages") != std::string_view::npos) {
    r.promptTokens = numberAfter(message, "tokens (");
  }
  if (r.promptTokens == 0) r.promptTokens = numberAfter(message, "messages resulted in ");
  if (r.promptTokens == 0) r.promptTokens = numberAfter(message, "request has ");
}

} // namespace

bool isSizeRefusal(const Error& e) { return e.code() == ErrorCode::kContextExceeded; }

SizeRefusal readSizeRefusal(const Error& e) {
  SizeRefusal r;
  if (auto body = refusalBody(e)) {
    r.contextTokens = positiveMember(*body, "n_ctx");
    r.promptTokens = positiveMember(*body, "n_prompt_tokens");
    r.limitTokens = positiveMember(*body, "prompt_token_limit");
    r.readTokens = positiveMember(*body, "n_prompt_tokens_read");
    if (body->contains("message") && (*body)["message"].is_string()) {
      readWording((*body)["message"].get<std::string>(), r);
    }
  }
  return r;
}

namespace {

int64_t positiveFromEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return 0;
  char* end = nullptr;
  errno = 0;
  const long long n = std::strtoll(v, &end, 10);
  return *end == '\0' && errno == 0 && n > 0 ? n : 0;
}

} // namespace

int64_t contextTokensFromEnv() { return positiveFromEnv("KESTRUM_CONTEXT_TOKENS"); }

int64_t maxAnswerTokensFromEnv() { return positiveFromEnv("KESTRUM_MAX_ANSWER_TOKENS"); }

void ContextBudget::setContextTokens(int64_t tokens) {
  tokens_.store(std::max<int64_t>(0, tokens));
}

void ContextBudget::setServerContextTokens(int64_t tokens) {
  serverTokens_.store(std::max<int64_t>(0, tokens));
  setContextTokens(tokens);
}

int64_t ContextBudget::answerReserve(int64_t contextTokens) {
  return std::min(std::clamp<int64_t>(contextTokens / 4, 256, 2048),
                  std::max<int64_t>(1, contextTokens / 2));
}

int64_t ContextBudget::answerTokens() const {
  const int64_t tokens = tokens_.load();
  if (answerOverride_ > 0)
    return tokens > 0 ? std::min(answerOverride_, tokens / 2) : answerOverride_;
  return tokens > 0 ? answerReserve(tokens) : 0;
}

int64_t ContextBudget::promptTokenLimit() const {
  const int64_t tokens = tokens_.load();
  if (tokens <= 0) return 0;
  return std::max<int64_t>(1, tokens - answerTokens() - kTemplateTokens);
}

bool ContextBudget::limitIsServers() const {
  const int64_t known = serverTokens_.load();
  const int64_t tokens = tokens_.load();
  return known > 0 && tokens > 0 && tokens <= known;
}

void ContextBudget::lowerBytesPerToken(double rate) {
  double current = bytesPerToken_.load();
  while (rate > 0 && rate < current && !bytesPerToken_.compare_exchange_weak(current, rate)) {
  }
}

void ContextBudget::noteCount(PromptKind kind, size_t bytes, int64_t tokens) {
  if (bytes == 0 || tokens <= 0) return;
  const double rate = static_cast<double>(bytes) / static_cast<double>(tokens);
  std::lock_guard<std::mutex> lock(ratesMu_);
  double& held = countedRate_[static_cast<size_t>(kind)];
  held = held == 0 ? rate : 0.75 * held + 0.25 * rate;
}

double ContextBudget::bytesPerToken(PromptKind kind) const {
  std::lock_guard<std::mutex> lock(ratesMu_);
  const double counted = countedRate_[static_cast<size_t>(kind)];
  if (counted == 0) return bytesPerToken_.load();
  return std::clamp(counted * 0.9, 0.5, 8.0);
}

size_t ContextBudget::promptBytes(std::string_view system) const {
  return promptBytesAt(system, bytesPerToken_.load());
}

size_t ContextBudget::promptBytes(std::string_view system, PromptKind kind) const {
  return promptBytesAt(system, bytesPerToken(kind));
}

size_t ContextBudget::promptBytesAt(std::string_view system, double rate) const {
  const int64_t tokens = tokens_.load();
  if (tokens <= 0) return 0;
  const double systemTokens = static_cast<double>(system.size()) / rate;
  const double free = static_cast<double>(promptTokenLimit()) - systemTokens;
  // Clamped before the conversion: a context reported or stored absurdly large must not
  // overflow it.
  const double bytes = std::clamp(free * rate, 0.0, 1e15);
  return std::max(kMinPromptBytes, static_cast<size_t>(bytes));
}

void ContextBudget::learn(const Error& refusal, size_t sentBytes) {
  const SizeRefusal r = readSizeRefusal(refusal);
  if (r.limitTokens > 0) return;
  if (r.promptTokens > 0 && sentBytes > 0) {
    // The measured rate, a tenth lower for the next prompt's different text.
    const double measured = static_cast<double>(sentBytes) / static_cast<double>(r.promptTokens);
    lowerBytesPerToken(measured * 0.9);
  }
  if (r.contextTokens > 0) {
    setContextTokens(r.contextTokens);
    return;
  }
  int64_t current = tokens_.load();
  if (r.readTokens > 0) {
    // The server cut the prompt to what its context holds, so that is less than the context:
    // taken as the context, it is a size that surely fits.
    while ((current <= 0 || r.readTokens < current) &&
           !tokens_.compare_exchange_weak(current, r.readTokens)) {
    }
    return;
  }
  if (const int64_t known = serverTokens_.load(); known > 0) {
    // No tokenizer packs text tighter than a byte a token; a refusal that implies less is not
    // about this prompt's size.
    if (r.promptTokens == 0 && sentBytes > 0) {
      const double implied = static_cast<double>(sentBytes) / static_cast<double>(known);
      lowerBytesPerToken(std::max(1.0, implied * 0.9));
    }
    return;
  }
  // A refusal without figures: the context is smaller than the prompt was estimated to be.
  const auto estimated = static_cast<int64_t>(static_cast<double>(sentBytes) / bytesPerToken());
  const int64_t guess = estimated * 3 / 4;
  while ((current <= 0 || guess < current) && !tokens_.compare_exchange_weak(current, guess)) {
  }
}

} // namespace kestrum::llm
