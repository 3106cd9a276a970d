// A chat model in the test's own process, for tests where the HTTP exchange is not under
// test: it answers each prompt as the test's function says and keeps the user prompts it was
// asked, in arrival order, and the most asks it had in flight at once. Header only: the tests
// that use it link the llm library.
#pragma once

#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "llm/chat_model.h"

namespace kestrum::testing {

// A successful answer with this text and speed figures.
inline Result<llm::QueryResult> modelAnswer(std::string text) {
  llm::QueryResult r;
  r.Text = std::move(text);
  r.Performance = records::PerformanceMetrics{
      .PromptTPS = 2000, .NewTPS = 500, .PromptTokens = 100, .NewTokens = 20};
  return r;
}

class FakeModel : public llm::ChatModel {
public:
  using Answer = std::function<Result<llm::QueryResult>(const llm::ChatPrompt& prompt)>;
  explicit FakeModel(Answer answer) : answer_(std::move(answer)) {}

  Result<llm::QueryResult> ask(const llm::ChatPrompt& prompt) const override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      prompts_.emplace_back(prompt.user);
      maxInFlight_ = std::max(maxInFlight_, ++inFlight_);
    }
    auto reply = answer_(prompt);
    std::lock_guard<std::mutex> lock(mu_);
    --inFlight_;
    return reply;
  }

  std::vector<std::string> prompts() const {
    std::lock_guard<std::mutex> lock(mu_);
    return prompts_;
  }
  int maxInFlight() const {
    std::lock_guard<std::mutex> lock(mu_);
    return maxInFlight_;
  }

private:
  Answer answer_;
  mutable std::mutex mu_;
  mutable std::vector<std::string> prompts_;
  mutable int inFlight_ = 0;
  mutable int maxInFlight_ = 0;
};

} // namespace kestrum::testing
