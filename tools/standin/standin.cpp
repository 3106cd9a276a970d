/*
 * Runs a fake chat-completion HTTP server. handle() numbers and logs each request, checks the
 * bearer key, then routes by method and path to the slot listing, the stats, tokenize() or chat().
 * chat() takes the fault scripted for its chat sequence number, waits for one of a bounded number
 * of slots, spends the configured latency and passes the body to answer(). answer() parses the
 * prompt, refuses or cuts it when it exceeds the configured context, then builds a normal
 * completion or the scripted broken reply. mu_ guards the counters, the slot count, the stopping
 * flag and the log file, and slotFreed_ wakes slot waiters.
 */
#include "standin.h"

#include <algorithm>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "answer.h"

namespace kestrum::standin {

namespace {

using nlohmann::json;

// Serialises a reply. Whatever bytes reach a reply (a fault script's text, a prompt quoted in
// part) cannot make the writer throw: a byte that is not UTF-8 becomes U+FFFD.
std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// Builds the {"error":{code,message,type}} shape that every error reply here uses, apart from the
// OpenAI-style size refusal and a scripted status body.
std::string errorBody(int code, std::string_view message, std::string_view type) {
  return dump(json{{"error", {{"code", code}, {"message", message}, {"type", type}}}});
}

// Counts runs of characters other than space, newline and tab, never returning less than 1: "a b
// c" gives 3, and "" or "  \n\t " gives 1.
int64_t wordsOf(std::string_view s) {
  int64_t n = 0;
  bool inWord = false;
  for (char c : s) {
    const bool space = c == ' ' || c == '\n' || c == '\t';
    if (!space && !inWord) ++n;
    inWord = !space;
  }
  return std::max<int64_t>(n, 1);
}

// Holds only the last system message and the last user message of the request, because a later
// message of a role overwrites the earlier one.
struct Prompt {
  std::string model;
  std::string system;
  std::string user;
  int64_t maxTokens = 0; // "max_tokens"; 0 when absent
};

Result<Prompt> readPrompt(const std::string& body) {
  // With exceptions off, unparsable JSON yields a discarded value, which the is_object() check
  // rejects with the 400 message below.
  const json j = json::parse(body, nullptr, false);
  if (!j.is_object() || !j.contains("messages") || !j["messages"].is_array()) {
    return Error("the request body is not a chat-completion request");
  }
  Prompt p;
  if (j.contains("model") && j["model"].is_string()) p.model = j["model"].get<std::string>();
  if (j.contains("max_tokens") && j["max_tokens"].is_number_integer())
    p.maxTokens = j["max_tokens"].get<int64_t>();
  for (const auto& m : j["messages"]) {
    // Messages whose content is not a string, such as an array of parts, are skipped rather than
    // refused; a missing role reads as "" and matches neither role.
    if (!m.is_object() || !m.contains("content") || !m["content"].is_string()) continue;
    const std::string role =
        m.contains("role") && m["role"].is_string() ? m["role"].get<std::string>() : "";
    if (role == "system") p.system = m["content"].get<std::string>();
    if (role == "user") p.user = m["content"].get<std::string>();
  }
  return p;
}

// The first `words` words of the text.
std::string firstWords(const std::string& text, int64_t words) {
  int64_t n = 0;
  bool inWord = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool space = c == ' ' || c == '\n' || c == '\t';
    // n counts the words started so far; the cut comes at the start of word number words+1. For
    // "one two three" with words=2, the third word starts when n is already 2, and the cut at
    // index 8 gives "one two". Text with no more than `words` words comes back whole.
    if (!space && !inWord && n++ == words) {
      size_t end = i;
      // Drops the white space in front of the cut so the kept text does not end in a space.
      while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '\n' || text[end - 1] == '\t'))
        --end;
      return text.substr(0, end);
    }
    inWord = !space;
  }
  return text;
}

// Truncation happens only when max_tokens is above 0 and the content has more words than that.
// With max_tokens 2 and "one two three", the content becomes "one two", finish_reason becomes
// "length" and completion_tokens is 2, because the count is taken after the cut.
json completion(const Prompt& p, int64_t promptTokens, std::string content,
                const std::string& reasoning, bool timings) {
  const char* finish = "stop";
  if (p.maxTokens > 0 && wordsOf(content) > p.maxTokens) {
    content = firstWords(content, p.maxTokens);
    finish = "length";
  }
  const int64_t newTokens = wordsOf(content);
  json message{{"role", "assistant"}, {"content", content}};
  if (!reasoning.empty()) message["reasoning_content"] = reasoning;
  json reply{
      {"id", "chatcmpl-standin"},
      {"object", "chat.completion"},
      {"model", p.model},
      {"choices", json::array({{{"index", 0}, {"message", message}, {"finish_reason", finish}}})},
      {"usage",
       {{"prompt_tokens", promptTokens},
        {"completion_tokens", newTokens},
        {"total_tokens", promptTokens + newTokens}}}};
  // Fixed speeds: 2000 prompt tokens and 50 generated tokens per second.
  if (timings) {
    // With 400 prompt tokens, prompt_ms is 200. With 10 generated tokens, predicted_ms is 200.
    reply["timings"] = {{"prompt_n", promptTokens},
                        {"prompt_ms", static_cast<double>(promptTokens) / 2.0},
                        {"predicted_n", newTokens},
                        {"predicted_ms", static_cast<double>(newTokens) * 20.0}};
  }
  return reply;
}

// Builds the raw response by hand. Its Content-Length announces the whole body, but only the first
// half is sent (for a 101-byte body, 50 bytes). `then` is handed to the server for what follows
// the write.
HttpResponse cutBody(const std::string& body, HttpResponse::Then then) {
  HttpResponse r;
  r.raw = fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
      body.size(), body.substr(0, body.size() / 2));
  r.then = then;
  return r;
}

} // namespace

// Every request the server receives reaches handle() through this lambda, so the object must
// outlive the running server.
StandIn::StandIn(Options options)
    : options_(std::move(options)), server_([this](const HttpRequest& r) { return handle(r); }) {}

StandIn::~StandIn() { stop(); }

// The log is opened in append mode before the server listens, so the first request is logged. If
// it cannot be opened, start() fails and nothing listens.
Result<int> StandIn::start() {
  if (!options_.requestLog.empty()) {
    log_ = std::fopen(options_.requestLog.c_str(), "a");
    if (log_ == nullptr)
      return Error(fmt::format("cannot open request log {}", options_.requestLog));
  }
  return server_.start(options_.port);
}

void StandIn::stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // stopping_ is set under mu_ before the notification, so every waiter in acquireSlot() sees it
    // in its predicate and returns false rather than sleeping again.
    stopping_ = true;
  }
  slotFreed_.notify_all(); // waiters for a slot give up before the server joins them
  server_.stop();
  // The log is closed under mu_, which logRequest() also holds while writing, so no write can
  // reach a closed file. Resetting log_ to null makes the destructor's second stop() skip the
  // close.
  std::lock_guard<std::mutex> lock(mu_);
  if (log_ != nullptr) {
    std::fclose(log_);
    log_ = nullptr;
  }
}

std::string StandIn::baseUrl() const { return fmt::format("http://127.0.0.1:{}/v1", port()); }

int64_t StandIn::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

int64_t StandIn::chatRequests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return chatRequests_;
}

int StandIn::maxBusy() const {
  std::lock_guard<std::mutex> lock(mu_);
  return maxBusy_;
}

// Only header names are recorded, and the key is recorded only as "none", "valid" or "invalid".
// Each line is written and flushed under mu_, so lines from concurrent requests do not interleave.
void StandIn::logRequest(const HttpRequest& req, int64_t seq, std::string_view auth) {
  std::lock_guard<std::mutex> lock(mu_);
  if (log_ == nullptr) return;
  json names = json::array();
  for (const auto& h : req.headers)
    names.push_back(h.first);
  const json line{{"seq", seq},   {"method", req.method}, {"target", req.target},
                  {"auth", auth}, {"headers", names},     {"body", req.body}};
  const std::string text = dump(line) + "\n";
  std::fwrite(text.data(), 1, text.size(), log_);
  std::fflush(log_);
}

HttpResponse StandIn::handle(const HttpRequest& req) {
  int64_t seq = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Every request counts, numbered from 1, including ones later refused for the key or answered
    // 404.
    seq = ++requests_;
  }
  std::string_view auth = "none";
  // The header must equal "Bearer " followed by the key exactly. It is checked even when no key is
  // required, so the log shows what the client sent.
  if (const std::string* h = req.header("Authorization")) {
    auth = *h == "Bearer " + options_.apiKey ? "valid" : "invalid";
  }
  logRequest(req, seq, auth);
  if (!options_.apiKey.empty() && auth != "valid") {
    return makeResponse(401, errorBody(401, "Invalid API Key", "authentication_error"));
  }
  // The query string is dropped before matching, so "GET /slots?x=1" matches "/slots". A known
  // path with the wrong method falls through to the 404.
  const std::string path = req.target.substr(0, req.target.find('?'));
  if (req.method == "GET" && path == "/slots" && !options_.slotListing) {
    return makeResponse(501, errorBody(501,
                                       "This server does not support slots endpoint. Start it "
                                       "with `--slots`",
                                       "not_supported_error"));
  }
  if (req.method == "GET" && path == "/slots") {
    json slots = json::array();
    // One entry per configured slot, each with the same n_ctx. A slot count of 0 or less gives an
    // empty list, even though acquireSlot() still allows one request at a time.
    for (int i = 0; i < options_.slots; ++i)
      slots.push_back({{"id", i}, {"n_ctx", reportedContext()}});
    return makeResponse(200, dump(slots));
  }
  if (req.method == "GET" && path == "/stats") {
    return makeResponse(200, dump(json{{"requests", requests()},
                                       {"chat_requests", chatRequests()},
                                       {"refused_for_size", refusedForSize()},
                                       {"cut_for_size", cutForSize()},
                                       {"connections", connections()}}));
  }
  // With tokenize off, POST /tokenize falls through to the 404.
  if (req.method == "POST" && path == "/tokenize" && options_.tokenize) return tokenize(req);
  // Any path ending in the 17-character suffix "/chat/completions" matches, with or without "/v1".
  // Only these requests advance chatRequests_, so fault scripts index chat requests alone.
  if (req.method == "POST" && path.size() >= 17 &&
      path.compare(path.size() - 17, 17, "/chat/completions") == 0) {
    int64_t chatSeq = 0;
    {
      std::lock_guard<std::mutex> lock(mu_);
      chatSeq = ++chatRequests_;
    }
    return chat(req, chatSeq);
  }
  return makeResponse(404, errorBody(404, "File Not Found", "not_found_error"));
}

bool StandIn::acquireSlot() {
  std::unique_lock<std::mutex> lock(mu_);
  // A slot count below 1 is treated as 1. maxBusy_ keeps the highest number of slots held at once.
  slotFreed_.wait(lock, [this] { return busy_ < std::max(options_.slots, 1) || stopping_; });
  if (stopping_) return false;
  ++busy_;
  maxBusy_ = std::max(maxBusy_, busy_);
  return true;
}

void StandIn::releaseSlot() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    --busy_;
  }
  // The notification comes after the unlock; one freed slot wakes one waiter.
  slotFreed_.notify_one();
}

HttpResponse StandIn::chat(const HttpRequest& req, int64_t seq) {
  // Chat request 1 gets faults[0]; requests beyond the script get a default Fault.
  const Fault fault = seq <= static_cast<int64_t>(options_.faults.size())
                          ? options_.faults[static_cast<size_t>(seq - 1)]
                          : Fault{};
  // A hang is returned before a slot is taken, so hung requests never block others from slots.
  if (fault.kind == Fault::Kind::kHang) {
    HttpResponse r;
    r.raw = "";
    r.then = HttpResponse::Then::Hang;
    return r;
  }
  // acquireSlot() fails only once stop() has begun.
  if (!acquireSlot())
    return makeResponse(503, errorBody(503, "shutting down", "unavailable_error"));
  auto delay = options_.latency;
  // A delay fault adds to the base latency: 100 ms plus an amount of 250 gives 350 ms.
  if (fault.kind == Fault::Kind::kDelay) delay += std::chrono::milliseconds(fault.amount);
  // The slot is given back on every way out, an exception included: a slot kept by a failed
  // answer would leave every later request waiting for it.
  struct SlotRelease {
    StandIn* self;
    ~SlotRelease() { self->releaseSlot(); }
  } release{this};
  // The delay is spent while the slot is held, so with one slot and 100 ms latency, two concurrent
  // requests take at least 200 ms together.
  if (delay.count() > 0) server_.waitStopped(delay);
  return answer(req.body, fault);
}

int64_t StandIn::tokensOf(std::string_view text) const {
  // Byte mode clamps bytesPerToken to at least 1 and always adds one token: 10 bytes at 4 per
  // token give 3, and "" gives 1.
  if (!options_.wordTokens)
    return static_cast<int64_t>(text.size()) / std::max<int64_t>(1, options_.bytesPerToken) + 1;
  int64_t n = 0;
  size_t letters = 0; // of the current run
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    // Bytes of 0x80 and above count as letters, so a multi-byte UTF-8 character extends a run. In
    // "abcdefgh", tokens start at letters 0 and 7, giving 2. Digits and marks each add 1, white
    // space adds none, and "" gives 0.
    if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || u >= 0x80) {
      if (letters++ % 7 == 0) ++n;
      continue;
    }
    letters = 0;
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') ++n;
  }
  return n;
}

// The end of `text` that has at most `tokens` tokens.
std::string StandIn::lastTokens(const std::string& text, int64_t tokens) const {
  // The search finds the smallest start whose suffix fits. If no suffix fits, lo climbs to
  // text.size() and "" is returned. In byte mode with 4 bytes per token and tokens=3, a suffix
  // fits while length/4+1 is 3 or less, so the last 11 bytes are kept.
  size_t lo = 0; // the earliest start known to fit, searched for from the end
  size_t hi = text.size();
  // The suffix from `start` fits when tokensOf(text.substr(start)) <= tokens; monotone.
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (tokensOf(std::string_view(text).substr(mid)) <= tokens) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return text.substr(lo);
}

HttpResponse StandIn::tokenize(const HttpRequest& req) {
  const json j = json::parse(req.body, nullptr, false);
  if (!j.is_object() || !j.contains("content") || !j["content"].is_string())
    return makeResponse(400,
                        errorBody(400, "\"content\" must be a string", "invalid_request_error"));
  // The ids are 0, 1, 2 and so on, wrapping at 32000; only their count follows from the content.
  json tokens = json::array();
  const int64_t n = tokensOf(j["content"].get<std::string>());
  for (int64_t i = 0; i < n; ++i)
    tokens.push_back(i % 32000);
  return makeResponse(200, dump(json{{"tokens", tokens}}));
}

int64_t StandIn::cutForSize() const {
  std::lock_guard<std::mutex> lock(mu_);
  return cutForSize_;
}

int64_t StandIn::reportedContext() const {
  // contextTokens wins; failing that, contextBytes 10000 reports 2500; with neither, 8192.
  if (options_.contextTokens > 0) return options_.contextTokens;
  if (options_.contextBytes > 0) return options_.contextBytes / 4;
  return 8192;
}

std::optional<HttpResponse> StandIn::refusalForSize(std::string_view system,
                                                    std::string_view user) {
  const int64_t tokens = tokensOf(system) + tokensOf(user);
  const auto bytes = static_cast<int64_t>(system.size() + user.size());
  // The token limit refuses at equality, while the byte limit refuses only when exceeded.
  const bool overTokens = options_.contextTokens > 0 && tokens >= options_.contextTokens;
  const bool overBytes = options_.contextBytes > 0 && bytes > options_.contextBytes;
  if (!overTokens && !overBytes) return std::nullopt;
  // Nothing is counted as refused here; answer() counts the cut instead.
  if (options_.cutPrompts) return std::nullopt; // answer() cuts it
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++refusedForSize_;
  }
  const int64_t nCtx = reportedContext();
  if (options_.openAIRefusals) {
    // The same figure fills both the requested total and the message count, since the completion
    // is counted as 0.
    const json body{
        {"object", "error"},
        {"message", fmt::format("This model's maximum context length is {} tokens. However, you "
                                "requested {} tokens ({} in the messages, 0 in the completion). "
                                "Please reduce the length of the messages or completion.",
                                nCtx, tokens, tokens)},
        {"type", "BadRequestError"},
        {"param", nullptr},
        {"code", 400}};
    return makeResponse(400, dump(body));
  }
  // The body llama.cpp's server sends for a prompt longer than the context.
  const json body{
      {"error",
       {{"code", 400},
        {"message", fmt::format("request ({} tokens) exceeds the available context size ({} "
                                "tokens), try increasing it",
                                tokens, nCtx)},
        {"type", "exceed_context_size_error"},
        {"n_prompt_tokens", tokens},
        {"n_ctx", nCtx}}}};
  return makeResponse(400, dump(body));
}

int64_t StandIn::refusedForSize() const {
  std::lock_guard<std::mutex> lock(mu_);
  return refusedForSize_;
}

HttpResponse StandIn::answer(const std::string& requestBody, const Fault& fault) {
  using Kind = Fault::Kind;
  auto prompt = readPrompt(requestBody);
  if (!prompt)
    return makeResponse(400, errorBody(400, prompt.error().message(), "invalid_request_error"));
  Prompt p = *prompt;
  // The refusal check runs before the cut, and it lets a prompt through uncut when cutPrompts is
  // on.
  if (auto refused = refusalForSize(p.system, p.user)) return *refused;
  if (options_.cutPrompts && options_.contextTokens > 0 &&
      tokensOf(p.system) + tokensOf(p.user) >= options_.contextTokens) {
    // What llama.cpp's context shift made of a prompt too long for the context: half the
    // context kept, the start of the user text gone.
    const int64_t keep = std::max<int64_t>(1, options_.contextTokens / 2 - tokensOf(p.system));
    p.user = lastTokens(p.user, keep);
    std::lock_guard<std::mutex> lock(mu_);
    ++cutForSize_;
  }
  // Computed after any cut, so the usage counts only what was kept.
  const int64_t promptTokens = tokensOf(p.system) + tokensOf(p.user);
  const std::string reasoning =
      options_.reasoning
          ? fmt::format("The request asks about a prompt of {} bytes.", p.user.size())
          : "";
  switch (fault.kind) {
  case Kind::kStatus:
    // A scripted body is sent as given; without one, a standard error body is sent with the same
    // status.
    return makeResponse(fault.status,
                        fault.body.empty()
                            ? errorBody(fault.status, "injected failure", "server_error")
                            : fault.body);
  case Kind::kContext:
    return makeResponse(
        400, errorBody(400, "the request exceeds the available context size, try increasing it",
                       "exceed_context_size_error"));
  case Kind::kBlank:
    return makeResponse(200,
                        dump(completion(p, promptTokens, "  \n\t ", reasoning, options_.timings)));
  case Kind::kMalformed:
    return makeResponse(200, "{\"choices\": [ {\"message\": ");
  case Kind::kEmptyChoices:
    return makeResponse(200, R"({"choices":[],"usage":{"prompt_tokens":1,"completion_tokens":0}})");
  case Kind::kReasoningOnly:
    return makeResponse(200,
                        dump(completion(p, promptTokens, "",
                                        "Thinking about the request without reaching an answer.",
                                        options_.timings)));
  case Kind::kInvalidUtf8: {
    // The marker is a single word, so max_tokens above 0 never cuts it. Swapping it in after
    // dump() keeps the raw bytes, which dump() would otherwise turn into U+FFFD.
    std::string body = dump(completion(p, promptTokens, "@@BAD@@", reasoning, options_.timings));
    body.replace(body.find("@@BAD@@"), 7, "caf\xe9 \xff\xfe");
    return makeResponse(200, body);
  }
  case Kind::kHuge:
    return makeResponse(
        200, dump(completion(p, promptTokens, std::string(static_cast<size_t>(fault.amount), 'x'),
                             reasoning, options_.timings)));
  case Kind::kCloseMidBody:
  case Kind::kStallMidBody: {
    // Both faults build the same full answer as the default case and differ only in what the
    // connection does after half the body.
    const std::string body =
        dump(completion(p, promptTokens, answerFor(p.user), reasoning, options_.timings));
    return cutBody(body, fault.kind == Kind::kCloseMidBody ? HttpResponse::Then::Close
                                                           : HttpResponse::Then::Hang);
  }
  default:
    return makeResponse(
        200, dump(completion(p, promptTokens, answerFor(p.user), reasoning, options_.timings)));
  }
}

} // namespace kestrum::standin
