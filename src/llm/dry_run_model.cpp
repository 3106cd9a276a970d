/*
 * Answers every prompt at once with kDryRunText and fixed metrics (PromptTPS 1000, NewTPS 100),
 * sending nothing anywhere; the system and user prompt lengths are logged at debug level only when
 * verbose_ is set.
 */
#include "llm/dry_run_model.h"

#include <string>

#include "base/log.h"

namespace kestrum::llm {

Result<QueryResult> DryRunModel::ask(const ChatPrompt& prompt) const {
  if (verbose_) {
    base::logDebug("Dry run: prompt validated",
                   {{"system_length", static_cast<int64_t>(prompt.system.size())},
                    {"prompt_length", static_cast<int64_t>(prompt.user.size())}});
  }
  QueryResult r;
  r.Text = std::string(kDryRunText);
  r.Performance = records::PerformanceMetrics{.PromptTPS = 1000, .NewTPS = 100};
  return r;
}

} // namespace kestrum::llm
