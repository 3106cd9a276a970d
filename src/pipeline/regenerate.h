// Single-entity regeneration: redoes the language-model summary of one stored entity.
#pragma once

#include <cstdint>

#include "base/error.h"
#include "pipeline/documenter.h"

namespace kestrum::pipeline {

// Asks the first endpoint's model once for a new summary of the entity `id` and stores the reply as
// its RefinedSummary, with the exchange appended to its Interactions and the reply's speed
// figures as its Performance. Stage 2 writes a fresh summary from the entity alone; stage 3
// refines its current refined summary. Changes only the in-memory store; the caller commits.
// Errors: "entity not found: <id>", "no LLM clients configured", "invalid stage: <stage>",
// "entity <id> is a <type>: only functions and types are regenerated" for a namespace, file
// or folder record (checked in that order, before anything changes), then template and query
// failures.
// A failed query leaves one interaction without response. Success sets the status to
// "idle" and calls OnEntityUpdate with the ID.
// REQUIRES: `mu` not held; no pipeline stage runs at the same time.
Status RegenKestrumSingle(Documenter& d, int64_t id, int64_t stage) KESTRUM_EXCLUDES(d.mutex());

} // namespace kestrum::pipeline
