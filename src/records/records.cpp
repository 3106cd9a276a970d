/*
 * Picks an entity's summary, preferring the refined text, and builds a fresh store whose six
 * tables exist but are empty.
 */
#include "records/records.h"

namespace kestrum::records {

std::optional<std::string> EntityData::GetSummary() const {
  // An empty refined text falls through to the phase-one one.
  if (RefinedSummary && !RefinedSummary->empty()) return RefinedSummary;
  if (Phase1Summary && !Phase1Summary->empty()) return Phase1Summary;
  return std::nullopt;
}

ProjectStore NewProjectStore(const std::string& root) {
  ProjectStore s;
  s.ProjectRoot = root;
  s.Entities.emplace();
  s.EntityIndex.emplace();
  s.FileSummaries.emplace();
  s.FolderSummaries.emplace();
  s.FileAmbient.emplace();
  s.LintIssues.emplace();
  s.LastUpdated = Time::now();
  return s;
}

} // namespace kestrum::records
