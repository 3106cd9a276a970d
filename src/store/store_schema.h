// The type ids of the store stream and the C++ type each one stands for. The records' field
// lists are in store/record_fields.h.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gob/encoder.h"
#include "gob/wire.h"
#include "records/records.h"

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
  // Added after the others, so that the ids above stay as older streams have them.
  kInt64Slice,
};

// The wire type id of each C++ type a record field can have, from which the schema declares
// each field's type. The encoder and decoder choose their coding by overloading on the same
// C++ types, so a field's declaration and its coding cannot disagree. A member type without
// an id here does not compile.
template <typename T> struct WireId;
template <int64_t Id> struct WireIdIs { static constexpr int64_t value = Id; };
template <> struct WireId<int64_t> : WireIdIs<gob::kIntId> {};
template <> struct WireId<uint64_t> : WireIdIs<gob::kUintId> {};
template <> struct WireId<double> : WireIdIs<gob::kFloatId> {};
template <> struct WireId<std::string> : WireIdIs<gob::kStringId> {};
template <> struct WireId<base::Text> : WireIdIs<gob::kStringId> {};
template <> struct WireId<base::Time> : WireIdIs<kTime> {};
// Absent values (std::optional) and shared records are Go pointers: the stream carries only
// what they point to.
template <typename T> struct WireId<std::optional<T>> : WireId<T> {};
template <typename T> struct WireId<std::shared_ptr<T>> : WireId<T> {};
template <> struct WireId<records::PerformanceMetrics> : WireIdIs<kPerformanceMetrics> {};
template <> struct WireId<records::Warning> : WireIdIs<kWarning> {};
template <> struct WireId<std::vector<records::Warning>> : WireIdIs<kWarningSlice> {};
template <> struct WireId<records::Interaction> : WireIdIs<kInteraction> {};
template <> struct WireId<std::vector<records::Interaction>> : WireIdIs<kInteractionSlice> {};
template <> struct WireId<std::vector<std::string>> : WireIdIs<kStringSlice> {};
template <> struct WireId<std::vector<int64_t>> : WireIdIs<kInt64Slice> {};
template <> struct WireId<records::EntityMetadata> : WireIdIs<kEntityMetadata> {};
template <> struct WireId<records::EntityData> : WireIdIs<kEntityData> {};
template <> struct WireId<std::map<int64_t, records::EntityPtr>> : WireIdIs<kEntityMap> {};
template <> struct WireId<std::map<std::string, int64_t>> : WireIdIs<kStringIntMap> {};
template <> struct WireId<records::SimilarityPair> : WireIdIs<kSimilarityPair> {};
template <> struct WireId<std::vector<records::SimilarityPair>> : WireIdIs<kSimilarityPairSlice> {};
template <> struct WireId<records::FileSummary> : WireIdIs<kFileSummary> {};
template <>
struct WireId<std::map<std::string, records::FileSummaryPtr>> : WireIdIs<kFileSummaryMap> {};
template <> struct WireId<records::FolderSummary> : WireIdIs<kFolderSummary> {};
template <>
struct WireId<std::map<std::string, records::FolderSummaryPtr>> : WireIdIs<kFolderSummaryMap> {};
template <> struct WireId<std::map<std::string, std::string>> : WireIdIs<kStringStringMap> {};
template <> struct WireId<std::map<std::string, base::Text>> : WireIdIs<kStringStringMap> {};
template <> struct WireId<records::AnalysisReport> : WireIdIs<kAnalysisReport> {};
template <> struct WireId<records::LintIssue> : WireIdIs<kLintIssue> {};
template <> struct WireId<std::vector<records::LintIssue>> : WireIdIs<kLintIssueSlice> {};
template <>
struct WireId<std::map<std::string, std::vector<records::LintIssue>>> : WireIdIs<kLintIssueMap> {};
template <> struct WireId<records::ProjectStore> : WireIdIs<kProjectStore> {};

template <typename T> inline constexpr int64_t kWireId = WireId<T>::value;

// Adds the definitions of every store type to `enc`, ids as in TypeId.
void defineTypes(gob::Encoder& enc);

} // namespace kestrum::store::schema
