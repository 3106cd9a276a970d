#include "vault/pages.h"

#include <fmt/format.h>

#include "base/path.h"
#include "base/strings.h"

namespace kestrum::vault {
namespace {

// The text when it is set and holds more than white space.
const std::string* substantial(const std::optional<std::string>& text) {
  return text && !base::trimSpace(*text).empty() ? &*text : nullptr;
}

std::string refsBlock(std::string_view title, const std::vector<std::string>& names,
                      const VaultIndex& index) {
  const RefNames parts = partitionRefs(names, index.links);
  return fmt::format("## {}\n", title) +
         addRefsSection(title, parts.linked, parts.external, index.links, index.types);
}

} // namespace

std::string absoluteForm(const std::string& root, const std::string& key) {
  return base::isAbsPath(key) ? key : base::joinPath({root, key});
}

VaultIndex buildVaultIndex(const store::ProjectStore& store, const VaultLayout& layout) {
  VaultIndex index;
  if (store.Entities) {
    for (const auto& [id, entity] : *store.Entities) {
      if (!entity) continue;
      index.links[entity->Name] = layout.entityPage(*entity);
      index.types[entity->Name] = entity->EntityType;
      index.entitiesByFile[entity->Metadata.Filepath].push_back(entity.get());
    }
  }
  if (store.FileSummaries) {
    for (const auto& [key, record] : *store.FileSummaries) {
      index.filesByFolder[base::dirPart(absoluteForm(store.ProjectRoot, key))].push_back(key);
    }
  }
  return index;
}

std::string projectPage(const store::AnalysisReport& analysis) {
  std::string out;
  if (!analysis.OverallSummary.empty()) out += analysis.OverallSummary + "\n\n";
  out += "## Metrics\n";
  out += fmt::format("- Total Files: {}\n", analysis.TotalFiles);
  out += fmt::format("- Total Entities: {}\n", analysis.TotalEntities);
  out += fmt::format("- Documented Entities: {}\n", analysis.DocumentedEntities);
  return out;
}

std::string entityPage(const store::EntityData& entity, const VaultLayout& layout,
                       const VaultIndex& index) {
  std::string out = fmt::format("**Type**: {}\n**File**: [[{}]]\n", entity.EntityType,
                                layout.filePage(entity.Metadata.Filepath));
  if (!entity.Signature.empty()) out += "**Signature**: `" + entity.Signature + "`\n";
  const std::string* summary = substantial(entity.RefinedSummary);
  if (!summary) summary = substantial(entity.Phase1Summary);
  out += fmt::format("\n## Analysis\n{}\n\n", summary ? *summary : "[Summary pending]");
  if (entity.EntityType == "function") {
    if (!entity.Callers.empty()) out += refsBlock("Callers", entity.Callers, index);
    if (!entity.Callees.empty()) out += refsBlock("Callees", entity.Callees, index);
  }
  return out;
}

std::string filePage(const std::string& filepath, const store::FileSummary& summary,
                     const VaultLayout& layout, const VaultIndex& index) {
  std::string out = fmt::format("## Summary\n{}\n\n", summary.Summary);
  if (summary.Coverage > 0) {
    out += fmt::format("**Discovery Coverage**: {:.1f}%\n\n", summary.Coverage);
  }
  out += "## Entities\n";
  if (auto it = index.entitiesByFile.find(filepath); it != index.entitiesByFile.end()) {
    for (const store::EntityData* entity : it->second) {
      out += fmt::format("- [[{}|{}]]\n", layout.entityPage(*entity), linkLabel(entity->Name));
    }
  }
  return out;
}

std::string folderPage(const std::string& folder, const store::FolderSummary& summary,
                       const std::string& projectRoot, const VaultLayout& layout,
                       const VaultIndex& index) {
  std::string out = fmt::format("## Summary\n{}\n\n## Contents\n", summary.Summary);
  const auto it = index.filesByFolder.find(absoluteForm(projectRoot, folder));
  if (it == index.filesByFolder.end()) return out;
  for (const std::string& file : it->second)
    out += fmt::format("- [[{}]]\n", layout.filePage(file));
  return out;
}

} // namespace kestrum::vault
