// Type ids and field lists of the records as the store stream declares them. Field order is
// the records' declaration order; the decoder matches by name, so only the encoder relies on
// the order.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "gob/encoder.h"
#include "gob/wire.h"

namespace kestrum::store::schema {

// The ids this program gives the store's types in every stream it writes.
enum TypeId : int64_t {
  kTime = gob::kFirstUserId,
  kPerformanceMetrics,
  kWarning,
  kWarningSlice,
  kInteraction,
  kInteractionSlice,
  kStringSlice,
  kEntityMetadata,
  kEntityData,
  kEntityMap,
  kStringIntMap,
  kSimilarityPair,
  kSimilarityPairSlice,
  kFileSummary,
  kFileSummaryMap,
  kFolderSummary,
  kFolderSummaryMap,
  kStringStringMap,
  kAnalysisReport,
  kLintIssue,
  kLintIssueSlice,
  kLintIssueMap,
  kProjectStore,
};

inline constexpr std::array<std::string_view, 11> kProjectStoreFields = {
    "ProjectRoot", "Entities", "EntityIndex", "Dependencies", "FileSummaries", "FolderSummaries",
    "FileAmbient", "Analysis", "LintIssues",  "LastUpdated",  "InputHashes"};
inline constexpr std::array<std::string_view, 18> kEntityDataFields = {"ID",
                                                                       "Name",
                                                                       "EntityType",
                                                                       "Signature",
                                                                       "Body",
                                                                       "BodyHash",
                                                                       "Metadata",
                                                                       "Callees",
                                                                       "Callers",
                                                                       "TypeRefs",
                                                                       "Phase1Summary",
                                                                       "Phase1Warnings",
                                                                       "RefinedSummary",
                                                                       "RefinedWarnings",
                                                                       "SimHash",
                                                                       "Interactions",
                                                                       "ModelName",
                                                                       "Performance"};
inline constexpr std::array<std::string_view, 7> kEntityMetadataFields = {
    "StartLine", "EndLine", "StartByte", "EndByte", "LineCount", "Filepath", "Language"};
inline constexpr std::array<std::string_view, 7> kFileSummaryFields = {
    "Summary", "Warnings", "EntityCount", "CombinedHash", "UpdatedAt", "Interactions", "Coverage"};
inline constexpr std::array<std::string_view, 4> kFolderSummaryFields = {
    "Summary", "Warnings", "UpdatedAt", "Interactions"};
inline constexpr std::array<std::string_view, 4> kWarningFields = {"Type", "Message", "Confidence",
                                                                   "Line"};
inline constexpr std::array<std::string_view, 6> kInteractionFields = {
    "Stage", "Prompt", "Response", "Reasoning", "Performance", "Timestamp"};
inline constexpr std::array<std::string_view, 4> kPerformanceMetricsFields = {
    "PromptTPS", "NewTPS", "PromptTokens", "NewTokens"};
inline constexpr std::array<std::string_view, 7> kSimilarityPairFields = {
    "EntityA", "EntityB", "Similarity", "Distance", "CloneType", "Relationship", "Confidence"};
inline constexpr std::array<std::string_view, 8> kLintIssueFields = {
    "ID", "File", "Line", "Column", "Severity", "Message", "Linter", "Source"};
inline constexpr std::array<std::string_view, 7> kAnalysisReportFields = {
    "TotalFiles",     "TotalLOC",          "TotalEntities", "DocumentedEntities",
    "DuplicateCount", "LanguageBreakdown", "OverallSummary"};

// Adds the definitions of every store type to `enc`, ids as in TypeId.
void defineTypes(gob::Encoder& enc);

} // namespace kestrum::store::schema
