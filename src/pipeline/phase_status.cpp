/*
 * Shared helpers for the model phases: progress counts and per-phase tallies that change only
 * under the Documenter's lock, prompt look-up, text tests, trimming of interaction lists, and a
 * context copy built by walking the store's field list of EntityData. The counting functions take
 * the lock themselves, so callers must not hold it.
 */
#include "pipeline/phase_status.h"

#include <tuple>
#include <type_traits>
#include <utility>

#include "base/log.h"
#include "base/strings.h"
#include "llm/config.h"
#include "llm/dry_run_model.h"
#include "store/record_fields.h"

namespace kestrum::pipeline {

void setProgressCounts(Documenter& d, int64_t completed, int64_t total) {
  Documenter::Lock lock(d);
  d.completed = completed;
  d.total = total;
}

int64_t countCompletion(Documenter& d) {
  int64_t completed = 0;
  int64_t total = 0;
  {
    Documenter::Lock lock(d);
    completed = ++d.completed;
    total = d.total;
  }
  // Guards the division; for example, 3 completed of 8 gives 37.5, cut to 37.
  if (total <= 0) return 0;
  return static_cast<int64_t>(static_cast<double>(completed) / static_cast<double>(total) * 100);
}

std::string promptText(const Documenter& d, const std::string& key) {
  return d.cfg ? d.cfg->prompt(key) : std::string();
}

bool isBlank(std::string_view text) { return base::trimSpace(text).empty(); }

bool isAnswer(std::string_view text) { return !isBlank(text) && text != llm::kDryRunText; }

bool hasText(const std::optional<std::string>& text) { return text && isAnswer(*text); }

bool isFileOrFolder(const records::EntityData& e) {
  // Namespaces are skipped along with files and folders, since their body is also the text of
  // their members.
  return e.EntityType == "file" || e.EntityType == "folder" || e.EntityType == "namespace";
}

records::Interaction pendingInteraction(std::string_view stage, const std::string& prompt) {
  records::Interaction interaction;
  interaction.Stage = std::string(stage);
  interaction.Prompt = prompt;
  interaction.Timestamp = records::Time::now();
  return interaction;
}

void appendPending(std::vector<records::Interaction>& list, records::Interaction pending) {
  // Trims only when the list is already full. For example, with 5 kept and kKeptInteractions 3,
  // the first 3 are erased and the last 2 stay, so after the push there are exactly 3.
  if (list.size() + 1 > kKeptInteractions) {
    list.erase(list.begin(), list.end() - static_cast<std::ptrdiff_t>(kKeptInteractions - 1));
  }
  list.push_back(std::move(pending));
}

void logTakenAnswers(int phase, int64_t count) {
  base::logInfo("Reused answers of identical prompts", {{"phase", phase}, {"count", count}});
}

void countOutcome(Documenter& d, int phase, ItemOutcome outcome) {
  Documenter::Lock lock(d);
  // Phase 1 to 5 maps to index 0 to 4; at() throws std::out_of_range for a phase outside the
  // tallies.
  PhaseTally& t = d.tallies.at(static_cast<size_t>(phase - 1));
  ++t.ended;
  switch (outcome) {
  case ItemOutcome::kAnswered:
    ++t.answered;
    break;
  case ItemOutcome::kFailed:
    ++t.failed;
    break;
  case ItemOutcome::kValidated:
    ++t.validated;
    break;
  }
}

void countReused(Documenter& d, int phase, int64_t n) {
  Documenter::Lock lock(d);
  d.tallies.at(static_cast<size_t>(phase - 1)).reused += n;
}

void countQueued(Documenter& d, int phase, int64_t n) {
  Documenter::Lock lock(d);
  // Assigned rather than added, unlike reused, so a second call for the same phase replaces the
  // first count.
  d.tallies.at(static_cast<size_t>(phase - 1)).queued = n;
}

void countStarted(Documenter& d, int phase) {
  Documenter::Lock lock(d);
  ++d.tallies.at(static_cast<size_t>(phase - 1)).started;
}

records::EntityData contextCopy(const records::EntityData& e) {
  records::EntityData copy;
  auto take = [&](const auto& field) {
    using Member = typename std::remove_cvref_t<decltype(field)>::Member;
    // Each field descriptor carries a member pointer. The compile-time test skips any field whose
    // type is a vector of Interaction and copies every other field.
    if constexpr (!std::is_same_v<Member, std::vector<records::Interaction>>)
      copy.*field.member = e.*field.member;
  };
  std::apply([&](const auto&... field) { (take(field), ...); },
             store::Fields<records::EntityData>::list);
  return copy;
}

} // namespace kestrum::pipeline
