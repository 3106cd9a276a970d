// Phase 3: a summary of every source file with entities, from its entities' summaries, its
// top-level declarations and its lint findings. A file whose entity bodies are unchanged
// since its last summary is left alone.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "pipeline/documenter.h"
#include "records/records.h"

namespace kestrum::pipeline {

// The "Phase 3: File Summary" stage. Never fails: failures are per file and logged.
// REQUIRES: `mu` not held; no other task changes allEntities.
Status Summarize(Documenter& d);

// SHA-256 (64 lower-case hex digits) of the entities' BodyHash texts, sorted in byte order
// and joined with "|". Independent of the entities' order; equal bodies count once each.
std::string combinedHash(const std::vector<records::EntityPtr>& entities);

} // namespace kestrum::pipeline
