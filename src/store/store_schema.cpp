#include "store/store_schema.h"

#include <string>

#include "store/record_fields.h"

namespace kestrum::store::schema {
namespace {

using gob::Kind;
using gob::WireType;

WireType named(Kind kind, std::string_view name) {
  WireType t;
  t.kind = kind;
  t.name = std::string(name);
  return t;
}

// Record R as a struct: its fields in list order, each typed by its member's C++ type.
template <Record R> void defineStruct(gob::Encoder& enc) {
  WireType t = named(Kind::Struct, Fields<R>::name);
  forEachField<R>([&](int, const auto& f) {
    t.fields.push_back({std::string(f.name), kWireId<typename std::decay_t<decltype(f)>::Member>});
  });
  enc.defineType(kWireId<R>, t);
}

template <typename Slice> void defineSlice(gob::Encoder& enc, std::string_view name) {
  WireType t = named(Kind::Slice, name);
  t.elem = kWireId<typename Slice::value_type>;
  enc.defineType(kWireId<Slice>, t);
}

template <typename Map> void defineMap(gob::Encoder& enc, std::string_view name) {
  WireType t = named(Kind::Map, name);
  t.key = kWireId<typename Map::key_type>;
  t.elem = kWireId<typename Map::mapped_type>;
  enc.defineType(kWireId<Map>, t);
}

} // namespace

// The definitions go out in TypeId order, each type after the types it refers to; []int64,
// whose id came last, goes out before the record that has the first such field.
void defineTypes(gob::Encoder& enc) {
  using std::map, std::string, std::vector;
  enc.defineType(kTime, named(Kind::GobEncoder, "Time"));
  defineStruct<records::PerformanceMetrics>(enc);
  defineStruct<records::Warning>(enc);
  defineSlice<vector<records::Warning>>(enc, "[]Warning");
  defineStruct<records::Interaction>(enc);
  defineSlice<vector<records::Interaction>>(enc, "[]Interaction");
  defineSlice<vector<string>>(enc, "[]string");
  defineStruct<records::EntityMetadata>(enc);
  defineSlice<vector<int64_t>>(enc, "[]int64");
  defineStruct<records::EntityData>(enc);
  defineMap<map<int64_t, records::EntityPtr>>(enc, "map[int64]EntityData");
  defineMap<map<string, int64_t>>(enc, "map[string]int64");
  defineStruct<records::SimilarityPair>(enc);
  defineSlice<vector<records::SimilarityPair>>(enc, "[]SimilarityPair");
  defineStruct<records::FileSummary>(enc);
  defineMap<map<string, records::FileSummaryPtr>>(enc, "map[string]FileSummary");
  defineStruct<records::FolderSummary>(enc);
  defineMap<map<string, records::FolderSummaryPtr>>(enc, "map[string]FolderSummary");
  defineMap<map<string, string>>(enc, "map[string]string");
  defineStruct<records::AnalysisReport>(enc);
  defineStruct<records::LintIssue>(enc);
  defineSlice<vector<records::LintIssue>>(enc, "[]LintIssue");
  defineMap<map<string, vector<records::LintIssue>>>(enc, "map[string][]LintIssue");
  defineStruct<records::ProjectStore>(enc);
}

} // namespace kestrum::store::schema
