// Rendering of the prompt templates, and the two builders of prompt data.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "llm/prompt_data.h"
#include "records/records.h"
#include "templating/value.h"

namespace kestrum::llm {

// The text of an optional text, or the empty text when absent. Templates call it as "deref".
std::string DerefString(const std::optional<std::string>& text);

// Parses the template text (named "p", with the one function "deref") and executes it
// against the data. Parse and execution failures are logged at error level ("Template parse
// failed" with "err" and "tmpl"; "Template execute failed" with "err") and returned; no
// partial output is returned. Every call parses anew. Safe for concurrent use.
// REQUIRES: the data does not change while it is rendered.
Result<std::string> ExecTemplate(std::string_view text, const EntityPromptData& data);
Result<std::string> ExecTemplate(std::string_view text, const FilePromptData& data);
Result<std::string> ExecTemplate(std::string_view text, const FolderPromptData& data);
Result<std::string> ExecTemplate(std::string_view text, const ProjectPromptData& data);
// The same for data described through the template engine's own interface.
Result<std::string> ExecTemplate(std::string_view text, const templating::Value& data);

// Fills FilePromptData (EntityCount = the number of entities) and renders it.
Result<std::string> PrepareFileSummaryPrompt(std::string_view tmpl, const std::string& filePath,
                                             const std::vector<records::EntityData>& entities,
                                             const std::string& language,
                                             const std::vector<records::LintIssue>& lintIssues,
                                             const std::string& ambient);

// The audit's figures from `report` (all but its TotalLOC and OverallSummary), its folder
// count and its root; the caller adds the sections.
ProjectPromptData ProjectFigures(const records::AnalysisReport& report, int64_t totalFolders,
                                 const std::string& rootDir);

// Fills ProjectPromptData from the arguments and the report (its TotalLOC and OverallSummary
// are not used; one folder entry per folder summary) and renders it.
Result<std::string> PrepareOverallSummaryPrompt(
    std::string_view tmpl, const std::string& rootDir, const std::vector<File>& fileSummaries,
    const std::map<std::string, std::string>& folderSummaries,
    const records::AnalysisReport& report, const std::vector<records::EntityData>& rootFiles,
    const std::string& redundancyHighlights, const std::string& topDependencies,
    const std::string& warningAggregation);

} // namespace kestrum::llm
