// The text of the four kinds of vault page. Every line ends with "\n".
#pragma once

#include <string>

#include "records/records.h"
#include "vault/vault_plan.h"

namespace kestrum::vault {

// The overall summary (when there is one), the metrics and a link to each root's folder page.
std::string projectPage(const records::AnalysisReport& analysis, const VaultPlan& plan);

// Kind, file link, ID, line range, signature, summary, and for a function its callers and
// callees.
std::string entityPage(const records::EntityData& entity, const VaultPlan& plan);

// The summary, the coverage when above 0, a link to every entity of the file, the picture of
// its calls and a link to its folder.
std::string filePage(const FilePlan& file, const VaultPlan& plan);

// The summary, a link to every file directly inside, to every sub-folder and to the folder
// above (the project page for a root folder).
std::string folderPage(const FolderKey& key, const FolderPlan& folder, const VaultPlan& plan);

} // namespace kestrum::vault
