// The persisted records of a project. Everything a run learns lives in one ProjectStore.
// Optional texts and records are std::optional; an absent table is std::nullopt, which the
// store file keeps apart from a present, empty table. Records held in tables are shared:
// the pipeline's entity list and Entities point at the same EntityData.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/text.h"
#include "base/time.h"

namespace kestrum::records {

using Time = base::Time;
// Large texts (bodies, ambient texts, prompts and replies) may be held in a spill file.
using Text = base::Text;

// The figures of one answer. PromptTokens is the whole prompt, CachedTokens the part of it the
// server took from its cache (llama.cpp's "cache_n"); PromptTPS is the speed at which the
// rest was evaluated, NewTPS that of generating the NewTokens of the answer.
struct PerformanceMetrics {
  double PromptTPS = 0;
  double NewTPS = 0;
  int64_t PromptTokens = 0;
  int64_t NewTokens = 0;
  // In memory only: the store keeps the four figures above (doc/store_format.md), and a record
  // loaded from it reads 0 here.
  int64_t CachedTokens = 0;
  friend bool operator==(const PerformanceMetrics&, const PerformanceMetrics&) = default;
};

struct Warning {
  std::string Type; // WarningType
  std::string Message;
  std::string Confidence; // Confidence
  int64_t Line = 0;
  friend bool operator==(const Warning&, const Warning&) = default;
};

struct Interaction {
  std::string Stage;
  Text Prompt;
  Text Response;
  Text Reasoning;
  std::optional<PerformanceMetrics> Performance;
  Time Timestamp;
  friend bool operator==(const Interaction&, const Interaction&) = default;
};

struct EntityMetadata {
  int64_t StartLine = 0;
  int64_t EndLine = 0;
  int64_t StartByte = 0;
  int64_t EndByte = 0;
  int64_t LineCount = 0;
  std::string Filepath;
  std::string Language;
  friend bool operator==(const EntityMetadata&, const EntityMetadata&) = default;
};

struct EntityData {
  int64_t ID = 0;
  std::string Name;
  std::string EntityType;
  std::string Signature;
  Text Body;
  std::string BodyHash;
  EntityMetadata Metadata;
  std::vector<std::string> Callees;
  std::vector<std::string> Callers;
  std::vector<std::string> TypeRefs;
  std::optional<std::string> Phase1Summary;
  std::vector<Warning> Phase1Warnings;
  std::optional<std::string> RefinedSummary;
  std::vector<Warning> RefinedWarnings;
  uint64_t SimHash = 0;
  std::vector<Interaction> Interactions;
  std::optional<std::string> ModelName;
  std::optional<PerformanceMetrics> Performance;
  // The call graph by ID, as dependency resolution found it: the entities this one calls
  // (each once, in first-call order; a call links the function it was resolved to and the
  // other entities of that Name in the same file, its overloads), and the entities that call
  // this one (each once, in discovery order). Callees and Callers keep the names.
  std::vector<int64_t> CalleeIDs;
  std::vector<int64_t> CallerIDs;
  friend bool operator==(const EntityData&, const EntityData&) = default;

  // RefinedSummary when present and not empty, else Phase1Summary when present and not
  // empty, else absent.
  std::optional<std::string> GetSummary() const;
};

struct FileSummary {
  std::string Summary;
  std::vector<Warning> Warnings;
  int64_t EntityCount = 0;
  std::string CombinedHash;
  Time UpdatedAt;
  std::vector<Interaction> Interactions;
  double Coverage = 0;
  friend bool operator==(const FileSummary&, const FileSummary&) = default;
};

struct FolderSummary {
  std::string Summary;
  std::vector<Warning> Warnings;
  Time UpdatedAt;
  std::vector<Interaction> Interactions;
  friend bool operator==(const FolderSummary&, const FolderSummary&) = default;
};

struct SimilarityPair {
  int64_t EntityA = 0;
  int64_t EntityB = 0;
  double Similarity = 0;
  int64_t Distance = 0;
  int64_t CloneType = 0;
  std::string Relationship;
  double Confidence = 0;
  friend bool operator==(const SimilarityPair&, const SimilarityPair&) = default;
};

// Not stored: an element of the prompt data.
struct SimilarEntity {
  std::string Name;
  int64_t Score = 0;
  std::string Summary;
};

struct LintIssue {
  int64_t ID = 0;
  std::string File;
  int64_t Line = 0;
  int64_t Column = 0;
  std::string Severity;
  std::string Message;
  std::string Linter;
  std::string Source;
  friend bool operator==(const LintIssue&, const LintIssue&) = default;
};

struct AnalysisReport {
  int64_t TotalFiles = 0;
  int64_t TotalLOC = 0;
  int64_t TotalEntities = 0;
  int64_t DocumentedEntities = 0;
  int64_t DuplicateCount = 0;
  std::optional<std::map<std::string, int64_t>> LanguageBreakdown;
  std::string OverallSummary;
  friend bool operator==(const AnalysisReport&, const AnalysisReport&) = default;
};

using EntityPtr = std::shared_ptr<EntityData>;
using FileSummaryPtr = std::shared_ptr<FileSummary>;
using FolderSummaryPtr = std::shared_ptr<FolderSummary>;

// Tables are ordered maps, so every walk over them is in key order.
struct ProjectStore {
  std::string ProjectRoot;
  std::optional<std::map<int64_t, EntityPtr>> Entities;
  std::optional<std::map<std::string, int64_t>> EntityIndex;
  std::vector<SimilarityPair> Dependencies;
  std::optional<std::map<std::string, FileSummaryPtr>> FileSummaries;
  std::optional<std::map<std::string, FolderSummaryPtr>> FolderSummaries;
  std::optional<std::map<std::string, Text>> FileAmbient;
  AnalysisReport Analysis;
  std::optional<std::map<std::string, std::vector<LintIssue>>> LintIssues;
  Time LastUpdated;
  // What each stored result was made from, so a re-run can tell unchanged work from changed
  // work: key (see pipeline/reuse.h) -> SHA-256 hex of the input. Absent in older stores.
  std::optional<std::map<std::string, std::string>> InputHashes;
  // The model's context in tokens as the last run knew it (0: never known), and the bytes per
  // token the server's refusals showed (0: none did). A run that cannot ask the server starts
  // from them, so its prompts come out as the earlier run's did. 0 in older stores.
  int64_t ContextTokens = 0;
  double BytesPerToken = 0;
};

// A new store for `root`: all six tables present and empty, LastUpdated the current time.
ProjectStore NewProjectStore(const std::string& root);

} // namespace kestrum::records
