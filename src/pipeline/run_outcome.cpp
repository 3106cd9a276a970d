/*
 * Turns each phase's tally into a report and joins the reports, plus counts of what the store
 * holds, into the one-line run outcome. Every public function takes the Documenter lock itself,
 * and the helpers in the anonymous namespace run under it. `failedItems` sums failed, abandoned
 * and not-reached items over all phases. `skipPhasesBefore` and `planPhases` set each tally's
 * reach and planned count before the phases run.
 */
#include "pipeline/run_outcome.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "pipeline/phase_folder_summary.h"
#include "pipeline/phase_status.h"

namespace kestrum::pipeline {
namespace {

// Items not started; before the phase knew its list, every item it covers.
int64_t notReached(const PhaseTally& t) {
  // kBegun with a negative `queued` falls back to `planned`; otherwise queued minus started, never
  // below zero, so queued 10 and started 7 leave 3.
  switch (t.reach) {
  case PhaseReach::kSkipped:
    return 0;
  case PhaseReach::kAhead:
    return t.planned;
  case PhaseReach::kBegun:
    return t.queued < 0 ? t.planned : std::max<int64_t>(0, t.queued - t.started);
  case PhaseReach::kEnded:
    return std::max<int64_t>(0, t.queued - t.started);
  }
  return 0;
}

std::string phasePart(size_t i, const PhaseReport& r, bool dryRun) {
  // A negative count is printed as "all".
  const std::string left = r.notReached < 0 ? "all" : std::to_string(r.notReached);
  return fmt::format(" phase {} {}={} reused={} failed={} abandoned={} not_reached={}", i + 1,
                     dryRun ? "validated" : "answered", dryRun ? r.validated : r.answered, r.reused,
                     r.failed, r.abandoned, left);
}

std::string storePart(const SavedState& saved, bool lastSaveFailed) {
  const StoreHoldings& h = saved.holds;
  // A failed latest save outranks an earlier good commit.
  const char* last = lastSaveFailed ? "failed" : saved.committed ? "ok" : "none";
  return fmt::format(
      " store entities={} summarized={} refined={} files={} folders={} project={} last_save={}",
      h.entities, h.summarized, h.refined, h.files, h.folders, h.project ? 1 : 0, last);
}

std::string line(const std::array<PhaseTally, kPhaseCount>& tallies, bool dryRun,
                 const SavedState& saved, bool lastSaveFailed) {
  std::string out = "Run outcome:";
  for (size_t i = 0; i < tallies.size(); ++i)
    out += phasePart(i, reportOf(tallies[i]), dryRun) + ';';
  return out + storePart(saved, lastSaveFailed);
}

template <typename Map> int64_t answeredIn(const std::optional<Map>& table) {
  int64_t n = 0;
  if (!table) return n;
  // Null records and non-answers are skipped; a missing table counts 0.
  for (const auto& [key, record] : *table)
    n += record && isAnswer(record->Summary) ? 1 : 0;
  return n;
}

} // namespace

StoreHoldings holdingsOf(const records::ProjectStore& s) {
  StoreHoldings h;
  if (s.Entities) {
    for (const auto& [id, e] : *s.Entities) {
      // File and folder records are kept out of the entity counts.
      if (!e || isFileOrFolder(*e)) continue;
      ++h.entities;
      h.summarized += e->Phase1Summary && isAnswer(*e->Phase1Summary) ? 1 : 0;
      h.refined += e->RefinedSummary && isAnswer(*e->RefinedSummary) ? 1 : 0;
    }
  }
  h.files = answeredIn(s.FileSummaries);
  h.folders = answeredIn(s.FolderSummaries);
  h.project = isAnswer(s.Analysis.OverallSummary);
  return h;
}

PhaseReport reportOf(const PhaseTally& t) {
  // The initialiser follows the field order of PhaseReport: answered, reused, failed, validated,
  // abandoned, notReached.
  PhaseReport r{t.answered, t.reused, t.failed, t.validated, 0, notReached(t)};
  if (t.reach == PhaseReach::kBegun || t.reach == PhaseReach::kEnded) {
    // Only a begun or ended phase can have abandoned items: started 12 and ended 9 give 3.
    r.abandoned = std::max<int64_t>(0, t.started - t.ended);
  }
  return r;
}

std::string outcomeLine(const Documenter& d) {
  Documenter::Lock lock(d);
  return line(d.tallies, d.DryRun, d.saved, d.lastSaveFailed);
}

std::string committedOutcomeLine(const Documenter& d) {
  Documenter::Lock lock(d);
  return line(d.saved.tallies, d.DryRun, d.saved, d.lastSaveFailed);
}

int64_t failedItems(const Documenter& d) {
  Documenter::Lock lock(d);
  int64_t failed = 0;
  for (const PhaseTally& t : d.tallies) {
    const PhaseReport r = reportOf(t);
    // A negative not-reached count is clamped to 0, so it adds nothing to the failures.
    failed += r.failed + r.abandoned + std::max<int64_t>(0, r.notReached);
  }
  return failed;
}

void skipPhasesBefore(Documenter& d, int64_t startPhase) {
  Documenter::Lock lock(d);
  for (size_t i = 0; i < d.tallies.size(); ++i) {
    // Phases are numbered from 1: startPhase 3 marks tallies 0 and 1 (phases 1 and 2) skipped.
    if (static_cast<int64_t>(i) + 1 < startPhase) d.tallies[i].reach = PhaseReach::kSkipped;
  }
}

void planPhases(Documenter& d) {
  int64_t entities = 0;
  std::set<std::string> files;
  for (const auto& e : d.allEntities) {
    if (isFileOrFolder(*e)) continue;
    ++entities;
    files.insert(e->Metadata.Filepath);
  }
  const auto folders = static_cast<int64_t>(folderOrder(d.allEntities).size());
  // Phases 1 and 2 each cover every non-file, non-folder entity; phase 3 covers distinct file
  // paths; phase 4 covers the folders of folderOrder; phase 5 is one project summary, or none
  // without files. With 40 entities in 6 files the plan starts 40, 40, 6.
  const int64_t planned[kPhaseCount] = {entities, entities, static_cast<int64_t>(files.size()),
                                        folders, files.empty() ? 0 : 1};
  // The counting reads allEntities without the lock, so the lock is taken only to write the
  // tallies.
  Documenter::Lock lock(d);
  for (size_t i = 0; i < kPhaseCount; ++i)
    d.tallies[i].planned = planned[i];
}

} // namespace kestrum::pipeline
