#include "store/store_schema.h"

#include <string>
#include <vector>

namespace kestrum::store::schema {
namespace {

using gob::Kind;
using gob::WireType;

WireType named(Kind kind, std::string name) {
  WireType t;
  t.kind = kind;
  t.name = std::move(name);
  return t;
}

template <size_t N>
WireType structType(std::string name, const std::array<std::string_view, N>& names,
                    const std::array<int64_t, N>& types) {
  WireType t = named(Kind::Struct, std::move(name));
  for (size_t i = 0; i < N; ++i)
    t.fields.push_back({std::string(names[i]), types[i]});
  return t;
}

WireType sliceType(std::string name, int64_t elem) {
  WireType t = named(Kind::Slice, std::move(name));
  t.elem = elem;
  return t;
}

WireType mapType(std::string name, int64_t key, int64_t elem) {
  WireType t = named(Kind::Map, std::move(name));
  t.key = key;
  t.elem = elem;
  return t;
}

} // namespace

void defineTypes(gob::Encoder& enc) {
  constexpr int64_t S = gob::kStringId, I = gob::kIntId, F = gob::kFloatId, U = gob::kUintId;
  enc.defineType(kTime, named(Kind::GobEncoder, "Time"));
  enc.defineType(kPerformanceMetrics,
                 structType("PerformanceMetrics", kPerformanceMetricsFields, {F, F, I, I}));
  enc.defineType(kWarning, structType("Warning", kWarningFields, {S, S, S, I}));
  enc.defineType(kWarningSlice, sliceType("[]Warning", kWarning));
  enc.defineType(kInteraction, structType("Interaction", kInteractionFields,
                                          {S, S, S, S, kPerformanceMetrics, kTime}));
  enc.defineType(kInteractionSlice, sliceType("[]Interaction", kInteraction));
  enc.defineType(kStringSlice, sliceType("[]string", S));
  enc.defineType(kEntityMetadata,
                 structType("EntityMetadata", kEntityMetadataFields, {I, I, I, I, I, S, S}));
  enc.defineType(
      kEntityData,
      structType("EntityData", kEntityDataFields,
                 {I, S, S, S, S, S, kEntityMetadata, kStringSlice, kStringSlice, kStringSlice, S,
                  kWarningSlice, S, kWarningSlice, U, kInteractionSlice, S, kPerformanceMetrics}));
  enc.defineType(kEntityMap, mapType("map[int64]EntityData", I, kEntityData));
  enc.defineType(kStringIntMap, mapType("map[string]int64", S, I));
  enc.defineType(kSimilarityPair,
                 structType("SimilarityPair", kSimilarityPairFields, {I, I, F, I, I, S, F}));
  enc.defineType(kSimilarityPairSlice, sliceType("[]SimilarityPair", kSimilarityPair));
  enc.defineType(kFileSummary, structType("FileSummary", kFileSummaryFields,
                                          {S, kWarningSlice, I, S, kTime, kInteractionSlice, F}));
  enc.defineType(kFileSummaryMap, mapType("map[string]FileSummary", S, kFileSummary));
  enc.defineType(kFolderSummary, structType("FolderSummary", kFolderSummaryFields,
                                            {S, kWarningSlice, kTime, kInteractionSlice}));
  enc.defineType(kFolderSummaryMap, mapType("map[string]FolderSummary", S, kFolderSummary));
  enc.defineType(kStringStringMap, mapType("map[string]string", S, S));
  enc.defineType(kAnalysisReport, structType("AnalysisReport", kAnalysisReportFields,
                                             {I, I, I, I, I, kStringIntMap, S}));
  enc.defineType(kLintIssue, structType("LintIssue", kLintIssueFields, {I, S, I, I, S, S, S, S}));
  enc.defineType(kLintIssueSlice, sliceType("[]LintIssue", kLintIssue));
  enc.defineType(kLintIssueMap, mapType("map[string][]LintIssue", S, kLintIssueSlice));
  enc.defineType(kProjectStore,
                 structType("ProjectStore", kProjectStoreFields,
                            {S, kEntityMap, kStringIntMap, kSimilarityPairSlice, kFileSummaryMap,
                             kFolderSummaryMap, kStringStringMap, kAnalysisReport, kLintIssueMap,
                             kTime, kStringStringMap}));
}

} // namespace kestrum::store::schema
