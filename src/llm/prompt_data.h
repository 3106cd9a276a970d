// The records handed to the prompt templates. Templates reach their fields by these names
// (".Target.Name", ".Callers", ".Coverage"), so the names are part of the prompt set's
// contract.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "records/records.h"

namespace kestrum::llm {

struct File {
  std::string Path;
  std::string Summary;
  double Coverage = 0; // a percentage
};

struct FolderWithContext {
  std::string Path;
  std::string Summary;
};

// The core of the entity prompt data. The phases fill only some fields; the others stay
// empty but remain visible to templates.
struct PromptContext {
  records::EntityData Target;               // a copy of the entity being described
  std::vector<records::EntityData> Callees; // copies
  std::vector<records::EntityData> Callers; // copies
  std::vector<records::EntityData> Entities;
  std::vector<records::SimilarEntity> Similar;
  std::string EntityTypeDisplay;
  std::string CurrentSummary; // templates see EntityPromptData::CurrentSummary instead
  std::string FilePath;
  std::string RootDir;
  std::string KestrumAdvice;
  std::vector<File> FileSummaries;
  std::vector<records::LintIssue> LintIssues;
  std::vector<records::Warning> Phase1Warnings;
};

// Data of "entity_summary_prompt" and "entity_refine_prompt": the context's fields are
// reached directly; ".CurrentSummary" reads the outer field.
struct EntityPromptData {
  PromptContext Context;
  std::string CurrentSummary;
};

// Data of "file_summary_prompt" (see PrepareFileSummaryPrompt).
struct FilePromptData {
  std::string Path;
  std::vector<records::EntityData> Entities;
  std::vector<records::LintIssue> LintIssues;
  std::string Language;
  int64_t EntityCount = 0;
  std::string FileAmbient;
};

// Data of "folder_summary_prompt"; phase 4 fills it.
struct FolderPromptData {
  std::string Path;
  std::vector<records::EntityData> Files; // the template reads Name and the summaries
  int64_t Depth = 0;
};

// Data of "project_kestrum_prompt" (see PrepareOverallSummaryPrompt).
struct ProjectPromptData {
  std::string RootDir;
  std::vector<File> FileSummaries;
  int64_t TotalEntities = 0;
  int64_t TotalFiles = 0;
  int64_t TotalFolders = 0;
  int64_t DocumentedEntities = 0;
  int64_t DuplicateCount = 0;
  std::map<std::string, int64_t> Languages;
  std::vector<FolderWithContext> Folders;
  std::vector<records::EntityData> RootFiles;
  std::string RedundancyHighlights;
  std::string TopDependencies;
  std::string WarningAggregation;
};

} // namespace kestrum::llm
