#include "llm/pooled_model.h"

#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "base/log.h"
#include "base/strings.h"

namespace kestrum::llm {
namespace {

constexpr size_t kPreviewBytes = 200;

// The first 200 bytes followed by "..." when the text is longer.
std::string preview(std::string_view text) {
  if (text.size() <= kPreviewBytes) return std::string(text);
  return std::string(text.substr(0, kPreviewBytes)) + "...";
}

void sleepThread(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

// The endpoint of one attempt, with its pool slot held until the lease is reset.
struct Attempt {
  const ChatModel* to = nullptr;
  SlotLease slot;
};

// Which endpoint each attempt of one ask goes to.
class Route {
public:
  Route(EndpointPool& pool, const std::vector<std::shared_ptr<const ChatModel>>& endpoints,
        size_t home)
      : pool_(pool), endpoints_(endpoints), at_(home) {}

  // The next attempt's endpoint, or an error when no endpoint is left.
  Result<Attempt> next() {
    if (moveOn_ || !pool_.live(at_)) {
      moveOn_ = false;
      if (auto other = elsewhere()) return std::move(*other);
    }
    if (pool_.take(at_)) return Attempt{endpoints_.at(at_).get(), SlotLease(&pool_, at_)};
    // The endpoint left the pool while this ask waited for its slot.
    if (auto other = elsewhere()) return std::move(*other);
    return Error(kNoEndpointLeft, ErrorCode::kNoEndpointLeft);
  }

  // Counts a failure to reach the last attempt's endpoint. True when the next attempt should
  // follow at once: on another endpoint, or to report that none is left.
  bool failedToConnect(const Error& why) {
    pool_.connectionFailed(at_, why);
    moveOn_ = pool_.otherLive(at_);
    return moveOn_ || !pool_.live(at_);
  }

  void replied() { pool_.replied(at_); }

  // The last attempt's endpoint refused the credentials.
  void refused(const Error& why) { pool_.credentialsRefused(at_, why); }

private:
  std::optional<Attempt> elsewhere() {
    const std::optional<size_t> other = pool_.takeOther(at_);
    if (!other) return std::nullopt;
    at_ = *other;
    return Attempt{endpoints_.at(at_).get(), SlotLease(&pool_, at_)};
  }

  EndpointPool& pool_;
  const std::vector<std::shared_ptr<const ChatModel>>& endpoints_;
  size_t at_;
  bool moveOn_ = false;
};

// What follows a failed attempt.
enum class Then { kStop, kRetryNow, kRetryAfterPause };

Then afterFailure(ErrorCode code) {
  switch (code) {
  case ErrorCode::kUnreachable:
  case ErrorCode::kUnavailable:
    return Then::kRetryAfterPause;
  case ErrorCode::kIo:
  case ErrorCode::kCorrupt:
    return Then::kRetryNow;
  default:
    return Then::kStop;
  }
}

Error gaveUp(const Error& last, const ChatPrompt& prompt) {
  base::logError("LLM query failed after maximum retries",
                 {{"error", last},
                  {"prompt_preview", preview(prompt.user)},
                  {"system_preview", preview(prompt.system)}});
  return last;
}

} // namespace

std::shared_ptr<EndpointPool> makePool(const std::vector<std::shared_ptr<Client>>& clients) {
  std::vector<std::string> urls;
  urls.reserve(clients.size());
  for (const auto& c : clients)
    urls.push_back(c->BaseURL);
  return std::make_shared<EndpointPool>(std::move(urls));
}

PooledModel::PooledModel(std::shared_ptr<EndpointPool> pool,
                         std::vector<std::shared_ptr<const ChatModel>> endpoints, size_t home,
                         SleepFunction sleep)
    : pool_(std::move(pool)), endpoints_(std::move(endpoints)), home_(home),
      sleep_(sleep ? std::move(sleep) : SleepFunction(sleepThread)) {}

Result<QueryResult> PooledModel::ask(const ChatPrompt& prompt) const {
  // Once the credentials are refused nothing is sent; the refusal was logged when it came.
  if (auto refused = pool_->refusal()) return refused->error;
  Error last("LLM returned empty response");
  Route route(*pool_, endpoints_, home_);
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    auto target = route.next();
    if (!target) {
      if (attempt == 1) return gaveUp(target.error(), prompt);
      return gaveUp(Error::wrap(kNoEndpointLeft, last).withCode(ErrorCode::kNoEndpointLeft),
                    prompt);
    }
    auto reply = target->to->ask(prompt);
    target->slot.reset();
    bool movedOn = false;
    Then then = Then::kRetryNow;
    if (reply.ok()) {
      route.replied();
      if (!base::trimSpace(reply->Text).empty()) {
        if (attempt > 1) base::logWarn("LLM query succeeded after retry", {{"attempt", attempt}});
        return reply;
      }
      last = Error("LLM returned empty response");
    } else {
      last = reply.error();
      const ErrorCode code = last.code();
      if (code == ErrorCode::kUnreachable) {
        movedOn = route.failedToConnect(last);
      } else {
        route.replied();
      }
      if (code == ErrorCode::kAuthentication) {
        route.refused(last);
        return last;
      }
      if (code == ErrorCode::kContextExceeded) {
        base::logError(
            "Prompt exceeds LLM context window",
            {{"error", last}, {"prompt_length", static_cast<int64_t>(prompt.user.size())}});
        return last;
      }
      then = afterFailure(code);
      if (then == Then::kStop) return gaveUp(last, prompt);
    }
    if (attempt == kAttempts) break;
    base::logWarn("LLM query attempt failed, retrying",
                  {{"attempt", attempt}, {"error", preview(last.message())}});
    if (then == Then::kRetryAfterPause && !movedOn)
      sleep_(std::chrono::milliseconds(2000 * attempt));
  }
  return gaveUp(last, prompt);
}

std::vector<std::shared_ptr<const ChatModel>>
pooledModels(const std::shared_ptr<EndpointPool>& pool,
             const std::vector<std::shared_ptr<Client>>& clients, const SleepFunction& sleep) {
  const std::vector<std::shared_ptr<const ChatModel>> endpoints(clients.begin(), clients.end());
  std::vector<std::shared_ptr<const ChatModel>> models;
  for (size_t i = 0; pool && i < pool->size(); ++i)
    models.push_back(std::make_shared<PooledModel>(pool, endpoints, i, sleep));
  return models;
}

} // namespace kestrum::llm
