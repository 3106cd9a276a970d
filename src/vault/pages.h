// The text of the four kinds of vault page. Every line ends with "\n".
#pragma once

#include <string>

#include "store/records.h"
#include "vault/refs_section.h"
#include "vault/vault_paths.h"

namespace kestrum::vault {

struct NameTables {
  LinkTable links;
  TypeTable types;
};

// The link and type tables over all entities, visited by ID, so a name shared by several
// entities maps to the one with the highest ID.
NameTables buildNameTables(const store::ProjectStore& store, const VaultLayout& layout);

// "Project_Kestrumation.md": the overall summary (when there is one) and the metrics.
std::string projectPage(const store::AnalysisReport& analysis);

// Kind, file link, signature, summary, and for a function its callers and callees.
std::string entityPage(const store::EntityData& entity, const VaultLayout& layout,
                       const NameTables& tables);

// The summary, the coverage when above 0, and a link to every entity of the file (by ID).
std::string filePage(const std::string& filepath, const store::FileSummary& summary,
                     const store::ProjectStore& store, const VaultLayout& layout);

// The summary and a link to every file summary (by key) directly inside the folder.
std::string folderPage(const std::string& folder, const store::FolderSummary& summary,
                       const store::ProjectStore& store, const VaultLayout& layout);

} // namespace kestrum::vault
