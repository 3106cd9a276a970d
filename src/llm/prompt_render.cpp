/*
 * Renders prompt templates. Each typed ExecTemplate overload binds its prompt record to the
 * matching record type from prompt_types and passes the bound value to the generic overload. The
 * generic overload parses the text with a function table holding only "deref", then executes it.
 * The two Prepare builders fill FilePromptData or ProjectPromptData from their arguments and
 * render it, and ProjectFigures supplies the report's figures that the overall prompt starts from.
 */
#include "llm/prompt_render.h"

#include "base/log.h"
#include "llm/prompt_types.h"
#include "templating/template.h"

namespace kestrum::llm {

namespace {

using templating::Value;

// "deref" as templates call it: an absent text gives "", a present one its text.
Result<Value> derefFunction(std::span<const Value> args) {
  // Exactly one argument is accepted: "deref(a, b)" fails with "want 1 got 2".
  if (args.size() != 1) {
    return Error("wrong number of args for deref: want 1 got " + std::to_string(args.size()));
  }
  const Value& v = args[0];
  // An absent value becomes the empty text, so a template can print an unset optional without
  // guarding it. A referenced text is copied out, and anything else, such as a plain number, is an
  // error naming its type.
  if (v.isAbsent()) return Value::text("");
  if (v.isReference() && v.kind() == Value::Kind::Text) return Value::text(v.asText());
  return Error("wrong type for value; expected *string; got " + v.typeName());
}

const templating::FunctionTable& functions() {
  // Built once, on the first call, as a function-local static, and shared by every later parse.
  static const templating::FunctionTable table{{"deref", derefFunction}};
  return table;
}

} // namespace

std::string DerefString(const std::optional<std::string>& text) { return text ? *text : ""; }

Result<std::string> ExecTemplate(std::string_view text, const Value& data) {
  // The template is named "p", so that name is what appears in the engine's parse and execution
  // errors.
  auto tmpl = templating::Template::parse("p", text, functions());
  if (!tmpl) {
    base::logError("Template parse failed", {{"err", tmpl.error()}, {"tmpl", text}});
    // The engine's own error is passed on unchanged after logging, so the caller sees the same
    // message that was logged.
    return tmpl.error();
  }
  auto out = tmpl->execute(data);
  if (!out) {
    base::logError("Template execute failed", {{"err", out.error()}});
    return out.error();
  }
  // Only a fully executed render reaches this point. Both failures returned earlier, so no partial
  // text is ever returned.
  return out;
}

Result<std::string> ExecTemplate(std::string_view text, const EntityPromptData& data) {
  // The record type describes which fields of the data the template can read and under which
  // names.
  return ExecTemplate(text, entityPromptDataType().bind(data));
}

Result<std::string> ExecTemplate(std::string_view text, const FilePromptData& data) {
  return ExecTemplate(text, filePromptDataType().bind(data));
}

Result<std::string> ExecTemplate(std::string_view text, const FolderPromptData& data) {
  return ExecTemplate(text, folderPromptDataType().bind(data));
}

Result<std::string> ExecTemplate(std::string_view text, const ProjectPromptData& data) {
  return ExecTemplate(text, projectPromptDataType().bind(data));
}

Result<std::string> PrepareFileSummaryPrompt(std::string_view tmpl, const std::string& filePath,
                                             const std::vector<records::EntityData>& entities,
                                             const std::string& language,
                                             const std::vector<records::LintIssue>& lintIssues,
                                             const std::string& ambient) {
  FilePromptData data;
  data.Path = filePath;
  data.Entities = entities;
  data.LintIssues = lintIssues;
  data.Language = language;
  // Derived from the list rather than passed in, so the count cannot disagree with it: three
  // entities give EntityCount 3.
  data.EntityCount = static_cast<int64_t>(entities.size());
  data.FileAmbient = ambient;
  return ExecTemplate(tmpl, data);
}

ProjectPromptData ProjectFigures(const records::AnalysisReport& report, int64_t totalFolders,
                                 const std::string& rootDir) {
  ProjectPromptData data;
  data.TotalFolders = totalFolders;
  data.TotalEntities = report.TotalEntities;
  data.TotalFiles = report.TotalFiles;
  data.DocumentedEntities = report.DocumentedEntities;
  data.DuplicateCount = report.DuplicateCount;
  // Without a breakdown in the report, Languages keeps its default value.
  if (report.LanguageBreakdown) data.Languages = *report.LanguageBreakdown;
  data.RootDir = rootDir;
  return data;
}

Result<std::string> PrepareOverallSummaryPrompt(
    std::string_view tmpl, const std::string& rootDir, const std::vector<File>& fileSummaries,
    const std::map<std::string, std::string>& folderSummaries,
    const records::AnalysisReport& report, const std::vector<records::EntityData>& rootFiles,
    const std::string& redundancyHighlights, const std::string& topDependencies,
    const std::string& warningAggregation) {
  ProjectPromptData data =
      ProjectFigures(report, static_cast<int64_t>(folderSummaries.size()), rootDir);
  // std::map iterates in ascending key order, so Folders lists one entry per summary, sorted by
  // path.
  for (const auto& [path, summary] : folderSummaries)
    data.Folders.push_back({path, summary});
  data.FileSummaries = fileSummaries;
  data.RootFiles = rootFiles;
  data.RedundancyHighlights = redundancyHighlights;
  data.TopDependencies = topDependencies;
  data.WarningAggregation = warningAggregation;
  return ExecTemplate(tmpl, data);
}

} // namespace kestrum::llm
