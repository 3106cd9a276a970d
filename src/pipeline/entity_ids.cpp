// Stable entity IDs and the carrying over of model results for unchanged entities.
#include <fmt/format.h>

#include "pipeline/discovery.h"

namespace kestrum::pipeline {
namespace {

// What the language-model phases wrote into a record.
void keepModelResults(store::EntityData& fresh, const store::EntityData& stored) {
  fresh.Phase1Summary = stored.Phase1Summary;
  fresh.Phase1Warnings = stored.Phase1Warnings;
  fresh.RefinedSummary = stored.RefinedSummary;
  fresh.RefinedWarnings = stored.RefinedWarnings;
  fresh.Interactions = stored.Interactions;
  fresh.Performance = stored.Performance;
  fresh.ModelName = stored.ModelName;
}

}  // namespace

std::string identityKey(const store::EntityData& e) {
  return fmt::format("{}|{}|{}|{}", e.Metadata.Filepath, e.Name, e.Signature,
                     e.Metadata.StartLine);
}

void assignEntityIDs(store::ProjectStore& s, const std::vector<store::EntityPtr>& entities) {
  if (!s.Entities) s.Entities.emplace();
  if (!s.EntityIndex) s.EntityIndex.emplace();
  auto& table = *s.Entities;
  auto& index = *s.EntityIndex;
  int64_t candidate = 1;
  for (const auto& e : entities) {
    const std::string key = identityKey(*e);
    auto known = index.find(key);
    if (known != index.end()) {
      e->ID = known->second;
      auto stored = table.find(e->ID);
      if (stored != table.end() && stored->second && stored->second != e &&
          stored->second->BodyHash == e->BodyHash) {
        keepModelResults(*e, *stored->second);
      }
    } else {
      while (table.count(candidate) != 0) ++candidate;
      e->ID = candidate;
      index[key] = candidate;
      ++candidate;
    }
    table[e->ID] = e;
  }
}

}  // namespace kestrum::pipeline
