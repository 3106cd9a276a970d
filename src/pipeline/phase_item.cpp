/*
 * Runs one phase item with the same counting and logging in every phase: counted as started,
 * logged, asked, counted by outcome, then logged again at WARN or INFO.
 */
#include "pipeline/phase_item.h"

#include <vector>

namespace kestrum::pipeline {
namespace {

// {index[, percent], item fields...}: the order every phase's item records have.
std::vector<base::LogField> itemFields(int64_t position, const int64_t* percent,
                                       std::span<const base::LogField> item) {
  // The index is 1-based, so position 0 is logged as index 1.
  std::vector<base::LogField> fields{{"index", position + 1}};
  if (percent) fields.push_back({"percent", *percent});
  fields.insert(fields.end(), item.begin(), item.end());
  return fields;
}

} // namespace

ItemOutcome runPhaseItem(Documenter& d, int phase, const ItemMessages& messages, int64_t position,
                         std::span<const base::LogField> item,
                         const std::function<ItemOutcome()>& ask) {
  countStarted(d, phase);
  base::logRecord(base::LogLevel::kInfo, messages.started, itemFields(position, nullptr, item));
  const ItemOutcome outcome = ask();
  countOutcome(d, phase, outcome);
  // The percent is read after the outcome is counted, so it includes this item.
  const int64_t percent = countCompletion(d);
  const bool failed = outcome == ItemOutcome::kFailed;
  base::logRecord(failed ? base::LogLevel::kWarn : base::LogLevel::kInfo,
                  failed ? messages.failed : messages.completed,
                  itemFields(position, &percent, item));
  return outcome;
}

} // namespace kestrum::pipeline
