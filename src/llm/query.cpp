#include "llm/query.h"

#include <string>

#include "base/log.h"
#include "base/strings.h"

namespace kestrum::llm {

namespace {

constexpr size_t kLargePrompt = 50000;
constexpr size_t kPreviewBytes = 200;
constexpr int kAttempts = 3;

// The first 200 bytes followed by "..." when the text is longer.
std::string preview(std::string_view text) {
  if (text.size() <= kPreviewBytes) return std::string(text);
  return std::string(text.substr(0, kPreviewBytes)) + "...";
}

bool isBlank(std::string_view s) { return base::trimSpace(s).empty(); }

QueryResult dryRunResult() {
  QueryResult r;
  r.Text = std::string(kDryRunText);
  r.Performance = records::PerformanceMetrics{1000, 100, 0, 0};
  return r;
}

} // namespace

Result<QueryResult> queryLLM(const QueryOptions& options, const Client& client,
                             std::string_view userPrompt, std::string_view systemPrompt) {
  const auto promptLength = static_cast<int64_t>(userPrompt.size());
  if (userPrompt.size() > kLargePrompt) {
    base::logWarn("Large prompt detected, may exceed context window",
                  {{"item", options.Item}, {"prompt_length", promptLength}});
  }
  if (options.DryRun) {
    if (options.Verbose) {
      base::logDebug("Dry run: prompt validated",
                     {{"system_length", static_cast<int64_t>(systemPrompt.size())},
                      {"prompt_length", promptLength}});
    }
    return dryRunResult();
  }

  Error last("LLM returned empty response");
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    auto result = client.Query(userPrompt, systemPrompt);
    if (!result) {
      last = result.error();
      if (last.message().find("exceeds context window") != std::string::npos) {
        base::logError("Prompt exceeds LLM context window",
                       {{"error", last}, {"prompt_length", promptLength}});
        return last;
      }
    } else if (!isBlank(result->Text)) {
      if (attempt > 1) base::logWarn("LLM query succeeded after retry", {{"attempt", attempt}});
      return result;
    } else {
      last = Error("LLM returned empty response");
    }
    if (attempt < kAttempts) {
      base::logWarn("LLM query attempt failed, retrying",
                    {{"attempt", attempt}, {"error", preview(last.message())}});
    }
  }
  base::logError("LLM query failed after maximum retries",
                 {{"error", last},
                  {"prompt_preview", preview(userPrompt)},
                  {"system_preview", preview(systemPrompt)}});
  return last;
}

} // namespace kestrum::llm
