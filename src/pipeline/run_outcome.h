// What a documentation run did, item by item, and what its store file holds: the closing
// summary line and the count that decides whether the run ended as a success.
#pragma once

#include <cstdint>
#include <string>

#include "pipeline/documenter.h"

namespace kestrum::pipeline {

// One phase as the outcome line reports it.
struct PhaseReport {
  int64_t answered = 0;
  int64_t reused = 0;
  int64_t failed = 0;
  int64_t validated = 0;
  int64_t abandoned = 0;  // asked, and the run ended before the answer came
  int64_t notReached = 0; // never asked; -1: the run ended before it knew how many
};

PhaseReport reportOf(const PhaseTally& t);

// "Run outcome: phase 1 answered=A reused=R failed=F abandoned=B not_reached=N; phase 2 ...;
// phase 5 ...; store entities=E summarized=S refined=R files=F folders=G project=P
// last_save=ok" (a dry run reports "validated=V" in place of "answered=A"; "not_reached=all"
// where the run ended before it knew the phase's items; last_save is "failed" when the latest
// commit failed and "none" when this process made none). The store part is what the file
// holds: as of the latest good commit, or as it was loaded.
std::string outcomeLine(const Documenter& d) KESTRUM_EXCLUDES(d.mutex());

// The line as of the latest good commit: the phase counts at that commit (items whose answer
// came after it count as abandoned) and the store it wrote.
std::string committedOutcomeLine(const Documenter& d) KESTRUM_EXCLUDES(d.mutex());

// Items of the phases this run was to make that have no usable answer from it: failed,
// abandoned or not reached (they keep what they held before and are asked again by the next
// run).
int64_t failedItems(const Documenter& d) KESTRUM_EXCLUDES(d.mutex());

// Marks the phases below startPhase as not part of the run.
void skipPhasesBefore(Documenter& d, int64_t startPhase) KESTRUM_EXCLUDES(d.mutex());

// Counts each phase's items over allEntities, so that phases the run does not reach report
// how many items they left. REQUIRES: the analysis (or the resume) filled allEntities; no
// phase task running.
void planPhases(Documenter& d) KESTRUM_EXCLUDES(d.mutex());

} // namespace kestrum::pipeline
