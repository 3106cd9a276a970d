// The local chat-completion stand-in: speaks what a llama.cpp server speaks as far as kestrum
// reads it. POST .../chat/completions answers with "choices" (with "finish_reason"), "usage",
// "timings" and, when asked, "reasoning_content", and stops an answer at "max_tokens" words;
// GET /slots lists the slots; POST /tokenize counts tokens when enabled; GET /stats gives its
// counters. It listens on the loopback interface only.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "fault_script.h"
#include "http_server.h"

namespace kestrum::standin {

struct Options {
  int port = 0;                         // 0 picks a free port
  int slots = 1;                        // requests beyond this many wait
  std::chrono::milliseconds latency{0}; // per reply, while holding a slot
  std::string apiKey;                   // when set, "Authorization: Bearer KEY" is required
  std::vector<Fault> faults;            // the n-th chat request gets faults[n-1]
  std::string requestLog;               // file that gets one JSON line per request
  bool timings = true;                  // include the "timings" member
  bool reasoning = false;               // include a "reasoning_content" with every answer
  // The model's context as llama.cpp reports it: /slots gives it as each slot's "n_ctx"
  // (8192 when 0), and a chat request whose prompt (system and user text, one token per
  // four bytes) needs that many tokens or more is refused as llama.cpp refuses it.
  int64_t contextTokens = 0;
  // When above 0, a chat request whose system and user text together exceed this many bytes
  // is refused in the same way (n_ctx then reads contextTokens, or a quarter of this).
  int64_t contextBytes = 0;
  // Refuses for size as vLLM does, in the words of OpenAI's API ("This model's maximum context
  // length is N tokens. ...", a top-level "message"), with no figures in fields of their own.
  bool openAIRefusals = false;
  // Bytes per token of its tokenizer: a text of n bytes has n / bytesPerToken + 1 tokens.
  int64_t bytesPerToken = 4;
  // A tokenizer closer to real ones instead: each run of up to seven letters is a token, each
  // digit and each mark another, white space none. Prose comes to about 4.5 bytes per token,
  // code to 2 or 3, a table of hex numbers to barely more than 1.
  bool wordTokens = false;
  // Serves llama.cpp's POST /tokenize ({"content":…} → {"tokens":[…]}); else it is a 404.
  bool tokenize = false;
  // Cuts a prompt that does not fit contextTokens and answers what is left, as llama.cpp did
  // with its context shift on: the start of the user text goes, the usage counts what was
  // kept, and the answer is a 200 like any other.
  bool cutPrompts = false;
  // GET /slots lists the slots; when false it is refused as llama.cpp started without --slots
  // refuses it (501), and the server reports neither its slots nor its context.
  bool slotListing = true;
};

class StandIn {
public:
  explicit StandIn(Options options);
  ~StandIn();

  // Starts listening; returns the port.
  Result<int> start();
  void stop();

  int port() const { return server_.port(); }
  // "http://127.0.0.1:PORT/v1", the base URL clients use.
  std::string baseUrl() const;
  int64_t requests() const;
  int64_t chatRequests() const;
  // Chat requests refused because their prompt did not fit the context.
  int64_t refusedForSize() const;
  // Chat requests whose prompt was cut to fit the context (Options::cutPrompts).
  int64_t cutForSize() const;
  int64_t connections() const { return server_.connectionsAccepted(); }
  // The most chat requests that held a slot at the same time.
  int maxBusy() const;

private:
  HttpResponse handle(const HttpRequest& req);
  HttpResponse chat(const HttpRequest& req, int64_t seq);
  HttpResponse answer(const std::string& requestBody, const Fault& fault);
  // llama.cpp's refusal of a prompt longer than the context, or nothing when it fits.
  std::optional<HttpResponse> refusalForSize(std::string_view system, std::string_view user);
  HttpResponse tokenize(const HttpRequest& req);
  int64_t tokensOf(std::string_view text) const;
  std::string lastTokens(const std::string& text, int64_t tokens) const;
  int64_t reportedContext() const;
  void logRequest(const HttpRequest& req, int64_t seq, std::string_view auth);
  bool acquireSlot();
  void releaseSlot();

  Options options_;
  HttpServer server_;
  mutable std::mutex mu_;
  std::condition_variable slotFreed_;
  bool stopping_ = false;
  int busy_ = 0;
  int maxBusy_ = 0;
  int64_t requests_ = 0;
  int64_t chatRequests_ = 0;
  int64_t refusedForSize_ = 0;
  int64_t cutForSize_ = 0;
  std::FILE* log_ = nullptr;
};

} // namespace kestrum::standin
