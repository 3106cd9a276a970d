// The text of the four kinds of vault page. Every line ends with "\n".
#pragma once

#include <map>
#include <string>
#include <vector>

#include "store/records.h"
#include "vault/refs_section.h"
#include "vault/vault_paths.h"

namespace kestrum::vault {

// What the pages look up, gathered in one pass over the store. Entities are visited by ID and
// summaries by key, so a name shared by several entities maps to the one with the highest ID
// and every list below is in that order.
struct VaultIndex {
  LinkTable links;
  TypeTable types;
  // Metadata.Filepath → the entities of that file. The pointers live as long as the store.
  std::map<std::string, std::vector<const store::EntityData*>> entitiesByFile;
  // Directory of a file summary key's absolute form → the keys of that directory.
  std::map<std::string, std::vector<std::string>> filesByFolder;
};

VaultIndex buildVaultIndex(const store::ProjectStore& store, const VaultLayout& layout);

// A summary key in the form the folder comparison uses: absolute keys as they are, others
// joined to the project root and cleaned.
std::string absoluteForm(const std::string& root, const std::string& key);

// "Project_Kestrumation.md": the overall summary (when there is one) and the metrics.
std::string projectPage(const store::AnalysisReport& analysis);

// Kind, file link, signature, summary, and for a function its callers and callees.
std::string entityPage(const store::EntityData& entity, const VaultLayout& layout,
                       const VaultIndex& index);

// The summary, the coverage when above 0, and a link to every entity of the file.
std::string filePage(const std::string& filepath, const store::FileSummary& summary,
                     const VaultLayout& layout, const VaultIndex& index);

// The summary and a link to every file summary (page or not) directly inside the folder.
std::string folderPage(const std::string& folder, const store::FolderSummary& summary,
                       const std::string& projectRoot, const VaultLayout& layout,
                       const VaultIndex& index);

} // namespace kestrum::vault
