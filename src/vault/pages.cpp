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
                      const NameTables& tables) {
  const RefNames parts = partitionRefs(names, tables.links);
  return fmt::format("## {}\n", title) +
         addRefsSection(title, parts.linked, parts.external, tables.links, tables.types);
}

// A summary key in the form the folder comparison uses: absolute keys as they are, others
// joined to the project root.
std::string absoluteForm(const std::string& root, const std::string& key) {
  return base::isAbsPath(key) ? key : base::joinPath({root, key});
}

} // namespace

NameTables buildNameTables(const store::ProjectStore& store, const VaultLayout& layout) {
  NameTables tables;
  if (!store.Entities) return tables;
  for (const auto& [id, entity] : *store.Entities) {
    if (!entity) continue;
    tables.links[entity->Name] = layout.entityPage(*entity);
    tables.types[entity->Name] = entity->EntityType;
  }
  return tables;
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
                       const NameTables& tables) {
  std::string out = fmt::format("**Type**: {}\n**File**: [[{}]]\n", entity.EntityType,
                                layout.filePage(entity.Metadata.Filepath));
  if (!entity.Signature.empty()) out += "**Signature**: `" + entity.Signature + "`\n";
  const std::string* summary = substantial(entity.RefinedSummary);
  if (!summary) summary = substantial(entity.Phase1Summary);
  out += fmt::format("\n## Analysis\n{}\n\n", summary ? *summary : "[Summary pending]");
  if (entity.EntityType == "function") {
    if (!entity.Callers.empty()) out += refsBlock("Callers", entity.Callers, tables);
    if (!entity.Callees.empty()) out += refsBlock("Callees", entity.Callees, tables);
  }
  return out;
}

std::string filePage(const std::string& filepath, const store::FileSummary& summary,
                     const store::ProjectStore& store, const VaultLayout& layout) {
  std::string out = fmt::format("## Summary\n{}\n\n", summary.Summary);
  if (summary.Coverage > 0) {
    out += fmt::format("**Discovery Coverage**: {:.1f}%\n\n", summary.Coverage);
  }
  out += "## Entities\n";
  if (!store.Entities) return out;
  for (const auto& [id, entity] : *store.Entities) {
    if (!entity || entity->Metadata.Filepath != filepath) continue;
    out += fmt::format("- [[{}|{}]]\n", layout.entityPage(*entity), linkLabel(entity->Name));
  }
  return out;
}

std::string folderPage(const std::string& folder, const store::FolderSummary& summary,
                       const store::ProjectStore& store, const VaultLayout& layout) {
  std::string out = fmt::format("## Summary\n{}\n\n## Contents\n", summary.Summary);
  if (!store.FileSummaries) return out;
  const std::string folderAbs = absoluteForm(store.ProjectRoot, folder);
  for (const auto& [file, record] : *store.FileSummaries) {
    if (base::dirPart(absoluteForm(store.ProjectRoot, file)) != folderAbs) continue;
    out += fmt::format("- [[{}]]\n", layout.filePage(file));
  }
  return out;
}

} // namespace kestrum::vault
