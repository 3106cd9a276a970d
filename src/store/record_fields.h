// Each persisted record's fields, listed once: the name the store stream gives the field and
// the member that holds it. The schema (store_schema.cpp), the encoder and the decoder all walk
// these lists, and how a field is coded follows from its member's C++ type (see WireId in
// store_schema.h), so adding a field is one line here.
//
// The order of a list is the record's declaration order and is part of the store format:
// fields are numbered by it in the stream's type definitions and written in it. Go's gob
// reader matches fields by name, so the names must be the Go field names.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>
#include <tuple>

#include "records/records.h"

namespace kestrum::store {

// One field of record R held in member M.
template <typename R, typename M> struct Field {
  using Member = M;
  std::string_view name;
  M R::*member;
};

template <typename R, typename M> constexpr Field<R, M> field(std::string_view name, M R::*member) {
  return {name, member};
}

// Fields<R>::name is R's type name in the stream, Fields<R>::list its fields in order.
template <typename R> struct Fields;

// The records the store persists, as opposed to the containers and scalars in them.
template <typename T>
concept Record = requires {
  Fields<T>::name;
  Fields<T>::list;
};

template <> struct Fields<records::PerformanceMetrics> {
  using R = records::PerformanceMetrics;
  static constexpr std::string_view name = "PerformanceMetrics";
  static constexpr std::tuple list{field("PromptTPS", &R::PromptTPS), field("NewTPS", &R::NewTPS),
                                   field("PromptTokens", &R::PromptTokens),
                                   field("NewTokens", &R::NewTokens)};
};

template <> struct Fields<records::Warning> {
  using R = records::Warning;
  static constexpr std::string_view name = "Warning";
  static constexpr std::tuple list{field("Type", &R::Type), field("Message", &R::Message),
                                   field("Confidence", &R::Confidence), field("Line", &R::Line)};
};

template <> struct Fields<records::Interaction> {
  using R = records::Interaction;
  static constexpr std::string_view name = "Interaction";
  static constexpr std::tuple list{field("Stage", &R::Stage),
                                   field("Prompt", &R::Prompt),
                                   field("Response", &R::Response),
                                   field("Reasoning", &R::Reasoning),
                                   field("Performance", &R::Performance),
                                   field("Timestamp", &R::Timestamp)};
};

template <> struct Fields<records::EntityMetadata> {
  using R = records::EntityMetadata;
  static constexpr std::string_view name = "EntityMetadata";
  static constexpr std::tuple list{
      field("StartLine", &R::StartLine), field("EndLine", &R::EndLine),
      field("StartByte", &R::StartByte), field("EndByte", &R::EndByte),
      field("LineCount", &R::LineCount), field("Filepath", &R::Filepath),
      field("Language", &R::Language)};
};

template <> struct Fields<records::EntityData> {
  using R = records::EntityData;
  static constexpr std::string_view name = "EntityData";
  static constexpr std::tuple list{field("ID", &R::ID),
                                   field("Name", &R::Name),
                                   field("EntityType", &R::EntityType),
                                   field("Signature", &R::Signature),
                                   field("Body", &R::Body),
                                   field("BodyHash", &R::BodyHash),
                                   field("Metadata", &R::Metadata),
                                   field("Callees", &R::Callees),
                                   field("Callers", &R::Callers),
                                   field("TypeRefs", &R::TypeRefs),
                                   field("Phase1Summary", &R::Phase1Summary),
                                   field("Phase1Warnings", &R::Phase1Warnings),
                                   field("RefinedSummary", &R::RefinedSummary),
                                   field("RefinedWarnings", &R::RefinedWarnings),
                                   field("SimHash", &R::SimHash),
                                   field("Interactions", &R::Interactions),
                                   field("ModelName", &R::ModelName),
                                   field("Performance", &R::Performance),
                                   field("CalleeIDs", &R::CalleeIDs),
                                   field("CallerIDs", &R::CallerIDs)};
};

template <> struct Fields<records::FileSummary> {
  using R = records::FileSummary;
  static constexpr std::string_view name = "FileSummary";
  static constexpr std::tuple list{
      field("Summary", &R::Summary),         field("Warnings", &R::Warnings),
      field("EntityCount", &R::EntityCount), field("CombinedHash", &R::CombinedHash),
      field("UpdatedAt", &R::UpdatedAt),     field("Interactions", &R::Interactions),
      field("Coverage", &R::Coverage)};
};

template <> struct Fields<records::FolderSummary> {
  using R = records::FolderSummary;
  static constexpr std::string_view name = "FolderSummary";
  static constexpr std::tuple list{field("Summary", &R::Summary), field("Warnings", &R::Warnings),
                                   field("UpdatedAt", &R::UpdatedAt),
                                   field("Interactions", &R::Interactions)};
};

template <> struct Fields<records::SimilarityPair> {
  using R = records::SimilarityPair;
  static constexpr std::string_view name = "SimilarityPair";
  static constexpr std::tuple list{
      field("EntityA", &R::EntityA),       field("EntityB", &R::EntityB),
      field("Similarity", &R::Similarity), field("Distance", &R::Distance),
      field("CloneType", &R::CloneType),   field("Relationship", &R::Relationship),
      field("Confidence", &R::Confidence)};
};

template <> struct Fields<records::LintIssue> {
  using R = records::LintIssue;
  static constexpr std::string_view name = "LintIssue";
  static constexpr std::tuple list{
      field("ID", &R::ID),         field("File", &R::File),         field("Line", &R::Line),
      field("Column", &R::Column), field("Severity", &R::Severity), field("Message", &R::Message),
      field("Linter", &R::Linter), field("Source", &R::Source)};
};

template <> struct Fields<records::AnalysisReport> {
  using R = records::AnalysisReport;
  static constexpr std::string_view name = "AnalysisReport";
  static constexpr std::tuple list{field("TotalFiles", &R::TotalFiles),
                                   field("TotalLOC", &R::TotalLOC),
                                   field("TotalEntities", &R::TotalEntities),
                                   field("DocumentedEntities", &R::DocumentedEntities),
                                   field("DuplicateCount", &R::DuplicateCount),
                                   field("LanguageBreakdown", &R::LanguageBreakdown),
                                   field("OverallSummary", &R::OverallSummary)};
};

template <> struct Fields<records::ProjectStore> {
  using R = records::ProjectStore;
  static constexpr std::string_view name = "ProjectStore";
  static constexpr std::tuple list{
      field("ProjectRoot", &R::ProjectRoot),     field("Entities", &R::Entities),
      field("EntityIndex", &R::EntityIndex),     field("Dependencies", &R::Dependencies),
      field("FileSummaries", &R::FileSummaries), field("FolderSummaries", &R::FolderSummaries),
      field("FileAmbient", &R::FileAmbient),     field("Analysis", &R::Analysis),
      field("LintIssues", &R::LintIssues),       field("LastUpdated", &R::LastUpdated),
      field("InputHashes", &R::InputHashes),     field("ContextTokens", &R::ContextTokens),
      field("BytesPerToken", &R::BytesPerToken)};
};

// Calls fn(index, field) for each field of R in order. The walk unrolls at compile time, so
// the encoder's per-field code is as direct as a hand-written sequence of calls.
template <Record R, typename Fn> constexpr void forEachField(Fn&& fn) {
  std::apply(
      [&](const auto&... f) {
        int index = 0;
        (fn(index++, f), ...);
      },
      Fields<R>::list);
}

// Calls fn(field) for field number `index` of R; does nothing when there is none.
template <Record R, typename Fn> constexpr void withField(int index, Fn&& fn) {
  std::apply(
      [&](const auto&... f) {
        int i = 0;
        (void)((i++ == index && (fn(f), true)) || ...);
      },
      Fields<R>::list);
}

// R's field names in order, as the decoder matches them against a stream's.
template <Record R>
inline constexpr auto kFieldNames = std::apply(
    [](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.name...}; },
    Fields<R>::list);

} // namespace kestrum::store
