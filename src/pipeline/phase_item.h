// One item of a language-model phase, the same in every phase: counted as started, logged,
// asked, counted by how it ended and logged again with the phase's completion percent.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "base/log.h"
#include "pipeline/documenter.h"
#include "pipeline/phase_status.h"

namespace kestrum::pipeline {

// The log messages of one phase's items.
struct ItemMessages {
  std::string_view started;   // INFO, with the item's index and fields
  std::string_view failed;    // WARN, with the index, the percent and the item's fields
  std::string_view completed; // INFO, the same fields
};

// Runs `ask` for the item at `position` of phase (1 to 5), whose own log fields are `item`
// (its name and path, or its path). Returns how it ended. REQUIRES: `mu` not held.
ItemOutcome runPhaseItem(Documenter& d, int phase, const ItemMessages& messages, int64_t position,
                         std::span<const base::LogField> item,
                         const std::function<ItemOutcome()>& ask) KESTRUM_EXCLUDES(d.mutex());

} // namespace kestrum::pipeline
