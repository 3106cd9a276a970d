/*
 * Describes, for the template engine, which fields of the prompt records and of the store records
 * nested in them a template may read, and under what names. Each describer builds its RecordType
 * once in a function-local static and returns a reference, so nested fields reuse one description;
 * for example, every list of warnings goes through warningType. Texts held as records::Text (Body,
 * Prompt, Response, Reasoning) are converted through textValue. Only the five describers declared
 * in the header are visible outside this file; the rest exist to describe nested fields.
 */
#include "llm/prompt_types.h"

namespace kestrum::llm {

namespace {

using templating::RecordType;
using templating::toValue;
using templating::Value;

// Spilled texts are read back when a template reads them.
Value textValue(const records::Text& t) { return Value::text(t.str()); }

// The strings passed to field are the names templates use. Renaming one still compiles but breaks
// every template that reads the old name.
const RecordType<records::PerformanceMetrics>& performanceType() {
  // The static is initialised on the first call, and every later call returns that same object.
  static const auto type = RecordType<records::PerformanceMetrics>("PerformanceMetrics")
                               .field("PromptTPS", &records::PerformanceMetrics::PromptTPS)
                               .field("NewTPS", &records::PerformanceMetrics::NewTPS)
                               .field("PromptTokens", &records::PerformanceMetrics::PromptTokens)
                               .field("NewTokens", &records::PerformanceMetrics::NewTokens);
  return type;
}

// Used for each warning list: Phase1Warnings and RefinedWarnings of an entity, and Phase1Warnings
// of a prompt context.
const RecordType<records::Warning>& warningType() {
  static const auto type = RecordType<records::Warning>("Warning")
                               .field("Type", &records::Warning::Type)
                               .field("Message", &records::Warning::Message)
                               .field("Confidence", &records::Warning::Confidence)
                               .field("Line", &records::Warning::Line);
  return type;
}

// Timestamp is left out: no prompt reads it.
const RecordType<records::Interaction>& interactionType() {
  // Prompt, Response and Reasoning go through textValue, so a template reads them as plain text.
  // Performance is described by performanceType, so its four fields can be read through it.
  static const auto type =
      RecordType<records::Interaction>("Interaction")
          .field("Stage", &records::Interaction::Stage)
          .field("Prompt", &records::Interaction::Prompt, textValue)
          .field("Response", &records::Interaction::Response, textValue)
          .field("Reasoning", &records::Interaction::Reasoning, textValue)
          .field("Performance", &records::Interaction::Performance, performanceType());
  return type;
}

// Plain fields only, with no converter or nested describer. Reached through an entity's Metadata
// field.
const RecordType<records::EntityMetadata>& metadataType() {
  using M = records::EntityMetadata;
  static const auto type = RecordType<M>("EntityMetadata")
                               .field("StartLine", &M::StartLine)
                               .field("EndLine", &M::EndLine)
                               .field("StartByte", &M::StartByte)
                               .field("EndByte", &M::EndByte)
                               .field("LineCount", &M::LineCount)
                               .field("Filepath", &M::Filepath)
                               .field("Language", &M::Language);
  return type;
}

// Describes the entries of the LintIssues lists of both FilePromptData and PromptContext.
const RecordType<records::LintIssue>& lintIssueType() {
  using L = records::LintIssue;
  static const auto type = RecordType<L>("LintIssue")
                               .field("ID", &L::ID)
                               .field("File", &L::File)
                               .field("Line", &L::Line)
                               .field("Column", &L::Column)
                               .field("Severity", &L::Severity)
                               .field("Message", &L::Message)
                               .field("Linter", &L::Linter)
                               .field("Source", &L::Source);
  return type;
}

// Describes the entries of PromptContext's Similar list.
const RecordType<records::SimilarEntity>& similarEntityType() {
  using S = records::SimilarEntity;
  static const auto type = RecordType<S>("SimilarEntity")
                               .field("Name", &S::Name)
                               .field("Score", &S::Score)
                               .field("Summary", &S::Summary);
  return type;
}

// Shared by PromptContext and ProjectPromptData, whose FileSummaries lists both hold File records.
const RecordType<File>& fileType() {
  static const auto type = RecordType<File>("File")
                               .field("Path", &File::Path)
                               .field("Summary", &File::Summary)
                               .field("Coverage", &File::Coverage);
  return type;
}

// Describes the Folders entries that PrepareOverallSummaryPrompt builds, one per folder summary,
// with a path and its summary.
const RecordType<FolderWithContext>& folderWithContextType() {
  static const auto type = RecordType<FolderWithContext>("FolderWithContext")
                               .field("Path", &FolderWithContext::Path)
                               .field("Summary", &FolderWithContext::Summary);
  return type;
}

// The entity lists (Target, Callees, Callers, Entities) are described by entityDataType. A
// template can therefore walk, for example, .Callees and read each entry's Name or Body.
const RecordType<PromptContext>& promptContextType() {
  using P = PromptContext;
  // entityDataType's static is built on its first call, which may come from inside this
  // initializer. That is fine because entityDataType never calls back into promptContextType.
  static const auto type = RecordType<P>("PromptContext")
                               .field("Target", &P::Target, entityDataType())
                               .field("Callees", &P::Callees, entityDataType())
                               .field("Callers", &P::Callers, entityDataType())
                               .field("Entities", &P::Entities, entityDataType())
                               .field("Similar", &P::Similar, similarEntityType())
                               .field("EntityTypeDisplay", &P::EntityTypeDisplay)
                               .field("CurrentSummary", &P::CurrentSummary)
                               .field("FilePath", &P::FilePath)
                               .field("RootDir", &P::RootDir)
                               .field("KestrumAdvice", &P::KestrumAdvice)
                               .field("FileSummaries", &P::FileSummaries, fileType())
                               .field("LintIssues", &P::LintIssues, lintIssueType())
                               .field("Phase1Warnings", &P::Phase1Warnings, warningType());
  return type;
}

} // namespace

// Public because the header declares it, and it is used here for every list of entities. Body is
// read through textValue. Callees, Callers and TypeRefs have no nested describer. GetSummary is
// offered as a method whose result is converted by toValue.
const RecordType<records::EntityData>& entityDataType() {
  using E = records::EntityData;
  static const auto type =
      RecordType<E>("EntityData")
          .field("ID", &E::ID)
          .field("Name", &E::Name)
          .field("EntityType", &E::EntityType)
          .field("Signature", &E::Signature)
          .field("Body", &E::Body, textValue)
          .field("BodyHash", &E::BodyHash)
          .field("Metadata", &E::Metadata, metadataType())
          .field("Callees", &E::Callees)
          .field("Callers", &E::Callers)
          .field("TypeRefs", &E::TypeRefs)
          .field("Phase1Summary", &E::Phase1Summary)
          .field("Phase1Warnings", &E::Phase1Warnings, warningType())
          .field("RefinedSummary", &E::RefinedSummary)
          .field("RefinedWarnings", &E::RefinedWarnings, warningType())
          .field("SimHash", &E::SimHash)
          .field("Interactions", &E::Interactions, interactionType())
          .field("ModelName", &E::ModelName)
          .field("Performance", &E::Performance, performanceType())
          .method("GetSummary", [](const E& e) { return toValue(e.GetSummary()); });
  return type;
}

// Context is added with embed rather than field. The record's own CurrentSummary is declared next
// to the PromptContext's field of the same name.
const RecordType<EntityPromptData>& entityPromptDataType() {
  static const auto type =
      RecordType<EntityPromptData>("EntityPromptData")
          .embed("PromptContext", &EntityPromptData::Context, promptContextType())
          .field("CurrentSummary", &EntityPromptData::CurrentSummary);
  return type;
}

// Lists the same six fields that PrepareFileSummaryPrompt sets, so each value the builder fills
// can be read by the file template.
const RecordType<FilePromptData>& filePromptDataType() {
  using F = FilePromptData;
  static const auto type = RecordType<F>("FilePromptData")
                               .field("Path", &F::Path)
                               .field("Entities", &F::Entities, entityDataType())
                               .field("LintIssues", &F::LintIssues, lintIssueType())
                               .field("Language", &F::Language)
                               .field("EntityCount", &F::EntityCount)
                               .field("FileAmbient", &F::FileAmbient);
  return type;
}

// A folder's Files are described as entity records, with their full field set.
const RecordType<FolderPromptData>& folderPromptDataType() {
  using F = FolderPromptData;
  static const auto type = RecordType<F>("FolderPromptData")
                               .field("Path", &F::Path)
                               .field("Files", &F::Files, entityDataType())
                               .field("Depth", &F::Depth);
  return type;
}

// Matches what ProjectFigures and PrepareOverallSummaryPrompt fill. Languages is exposed without a
// nested describer, and Folders and RootFiles go through folderWithContextType and entityDataType.
const RecordType<ProjectPromptData>& projectPromptDataType() {
  using P = ProjectPromptData;
  static const auto type = RecordType<P>("ProjectPromptData")
                               .field("RootDir", &P::RootDir)
                               .field("FileSummaries", &P::FileSummaries, fileType())
                               .field("TotalEntities", &P::TotalEntities)
                               .field("TotalFiles", &P::TotalFiles)
                               .field("TotalFolders", &P::TotalFolders)
                               .field("DocumentedEntities", &P::DocumentedEntities)
                               .field("DuplicateCount", &P::DuplicateCount)
                               .field("Languages", &P::Languages)
                               .field("Folders", &P::Folders, folderWithContextType())
                               .field("RootFiles", &P::RootFiles, entityDataType())
                               .field("RedundancyHighlights", &P::RedundancyHighlights)
                               .field("TopDependencies", &P::TopDependencies)
                               .field("WarningAggregation", &P::WarningAggregation);
  return type;
}

} // namespace kestrum::llm
