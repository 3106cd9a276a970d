/*
 * Renders the Markdown of the project, entity, file and folder pages from a VaultPlan. Each
 * cross-reference is a wiki link to a page path the plan has already allocated, looked up with
 * map::at, so a plan missing an entry throws std::out_of_range. Summary text goes through
 * containedText before it is placed under the page's own level-2 headings, and a missing summary
 * shows kPending instead.
 */
#include "vault/pages.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "vault/call_graph.h"
#include "vault/model_text.h"
#include "vault/refs_section.h"
#include "vault/vault_paths.h"

namespace kestrum::vault {
namespace {

constexpr std::string_view kPending = "[Summary pending]";

// The text when it is set and holds more than white space.
const std::string* substantial(const std::optional<std::string>& text) {
  // Whitespace-only text counts as missing, so an entity falls back from its refined summary to
  // its first-phase summary and then to kPending.
  return text && !base::trimSpace(*text).empty() ? &*text : nullptr;
}

std::string link(const std::string& target, std::string_view label) {
  // Gives "[[target|label]]". The label goes through linkLabel, and an empty label shows as
  // "(unnamed)".
  return fmt::format("[[{}|{}]]", target, label.empty() ? "(unnamed)" : linkLabel(label));
}

// Inline code that a backquote or line break inside the text cannot end early.
std::string inlineCode(const std::string& text) {
  std::string flat = pageText(text);
  for (char& c : flat) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  // When the text holds a backquote, double backquotes with padding spaces are used instead: "a`b"
  // becomes "`` a`b ``".
  if (flat.find('`') == std::string::npos) return "`" + flat + "`";
  return "`` " + flat + " ``";
}

std::string upLink(const FolderKey& key, const VaultPlan& plan) {
  // A key with an empty path is a root folder, and its "up" is the project page. Otherwise the
  // parent key keeps the first part and drops the last path element, so [src, vault] goes up to
  // [src].
  if (key.second.empty()) return link(std::string(kProjectPage), "Project");
  const FolderKey parent{key.first, {key.second.begin(), key.second.end() - 1}};
  const FolderPlan& up = plan.folders.at(parent);
  return link(up.page, up.label);
}

} // namespace

std::string projectPage(const records::AnalysisReport& analysis, const VaultPlan& plan) {
  std::string out;
  if (!analysis.OverallSummary.empty()) out += containedText(analysis.OverallSummary) + "\n\n";
  out += "## Metrics\n";
  out += fmt::format("- Total Files: {}\n", analysis.TotalFiles);
  out += fmt::format("- Total Entities: {}\n", analysis.TotalEntities);
  out += fmt::format("- Documented Entities: {}\n", analysis.DocumentedEntities);
  if (!plan.roots.empty()) out += "\n## Folders\n";
  for (const FolderKey& root : plan.roots) {
    const FolderPlan& folder = plan.folders.at(root);
    out += "- " + link(folder.page, folder.label) + "\n";
  }
  return out;
}

std::string entityPage(const records::EntityData& entity, const VaultPlan& plan) {
  const FilePlan& file = plan.files.at(entity.Metadata.Filepath);
  std::string out = fmt::format("**Type**: {}\n**File**: {}\n**ID**: {}\n", entity.EntityType,
                                link(file.page, file.label), entity.ID);
  // A StartLine of 0 leaves out the Lines row.
  if (entity.Metadata.StartLine > 0) {
    out += fmt::format("**Lines**: {}-{}\n", entity.Metadata.StartLine, entity.Metadata.EndLine);
  }
  if (!entity.Signature.empty()) out += "**Signature**: " + inlineCode(entity.Signature) + "\n";
  const std::string* summary = substantial(entity.RefinedSummary);
  if (!summary) summary = substantial(entity.Phase1Summary);
  out += fmt::format("\n## Analysis\n{}\n\n", summary ? containedText(*summary) : kPending);
  // The Callers and Callees sections appear only for "function" entities, and each only when its
  // names or its IDs are non-empty.
  if (entity.EntityType == "function") {
    if (!entity.Callers.empty() || !entity.CallerIDs.empty()) {
      out += refsSection("Callers", entity.Callers, entity.CallerIDs, plan);
    }
    if (!entity.Callees.empty() || !entity.CalleeIDs.empty()) {
      out += refsSection("Callees", entity.Callees, entity.CalleeIDs, plan);
    }
  }
  return out;
}

std::string filePage(const FilePlan& file, const VaultPlan& plan) {
  const bool summarised = file.summary && !file.summary->Summary.empty();
  std::string out = fmt::format("## Summary\n{}\n\n",
                                summarised ? containedText(file.summary->Summary) : kPending);
  // Coverage is printed with one decimal: 87.26 gives "87.3%".
  if (file.summary && file.summary->Coverage > 0) {
    out += fmt::format("**Discovery Coverage**: {:.1f}%\n\n", file.summary->Coverage);
  }
  out += "## Entities\n";
  for (const records::EntityData* entity : file.entities) {
    out += "- " + link(plan.entityPages.at(entity->ID), entity->Name) + "\n";
  }
  // The call graph is drawn only when the file has entities.
  if (!file.entities.empty()) out += "\n## Calls\n" + callGraph(file, plan);
  out += "\n## Folder\n- " +
         link(plan.folders.at(file.folder).page, plan.folders.at(file.folder).label) + "\n";
  return out;
}

std::string folderPage(const FolderKey& key, const FolderPlan& folder, const VaultPlan& plan) {
  const bool summarised = folder.summary && !folder.summary->Summary.empty();
  std::string out = fmt::format("## Summary\n{}\n\n## Contents\n",
                                summarised ? containedText(folder.summary->Summary) : kPending);
  for (const std::string& path : folder.files) {
    const FilePlan& file = plan.files.at(path);
    // A file is listed by the part of its label after the last "/": "src/vault/pages.cpp" shows as
    // "pages.cpp".
    const size_t slash = file.label.find_last_of('/');
    out += "- " +
           link(file.page, slash == std::string::npos ? file.label : file.label.substr(slash + 1)) +
           "\n";
  }
  if (!folder.subfolders.empty()) {
    out += "\n## Sub-folders\n";
    for (const FolderKey& sub : folder.subfolders) {
      const FolderPlan& child = plan.folders.at(sub);
      // A sub-folder is labelled by the last element of its key path, not by its plan label.
      out += "- " + link(child.page, sub.second.back()) + "\n";
    }
  }
  out += "\n## Up\n- " + upLink(key, plan) + "\n";
  return out;
}

} // namespace kestrum::vault
