// Phase 4: a summary of every directory that directly holds a file with entities, from the
// summaries of its files. Every folder is summarised again on every run.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "pipeline/documenter.h"
#include "records/records.h"

namespace kestrum::pipeline {

// The "Phase 4: Folders" stage. Never fails: failures are per folder and logged. The folders
// are spread over the endpoints by the scheduler (RunParallel), as the other phases' items are.
// REQUIRES: `mu` not held; no other task changes allEntities or FileSummaries.
Status FolderSummaryStage(Documenter& d);

// The directories of the entities' files (of any kind), longest path first, equal lengths in
// byte order.
std::vector<std::string> folderOrder(const std::vector<records::EntityPtr>& entities);

// The number of path elements of folder below root ("." and the root itself are 0). A folder
// that does not lie below the root counts its own elements.
int64_t folderDepth(const std::string& root, const std::string& folder);

} // namespace kestrum::pipeline
