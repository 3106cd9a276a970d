// Writes a ProjectStore as the gob value of the store stream. Zero fields are left out;
// elements of lists and tables are always written.
#include <string>

#include "store/store_codec.h"
#include "store/store_schema.h"
#include "store/time_binary.h"

namespace kestrum::store {
namespace {

template <typename T> bool isNull(const std::shared_ptr<T>& p) { return p == nullptr; }
template <typename T> bool isNull(const T&) { return false; }

// W is gob::Writer (the bytes) or gob::SizeCounter (only their number).
template <typename W> class StoreWriter {
  using StructWriter = gob::BasicStructWriter<W>;

public:
  explicit StoreWriter(W& w) : w_(w) {}

  bool failed() const { return !error_.empty(); }
  const std::string& error() const { return error_; }

  void timeField(StructWriter& s, int index, const base::Time& t) {
    if (t.isZero() && t.utc) return;
    auto bytes = marshalTime(t);
    if (!bytes.ok()) return fail(bytes.error().message());
    s.field(index);
    w_.writeBytes(*bytes);
  }

  void stringSliceField(StructWriter& s, int index, const std::vector<std::string>& v) {
    if (v.empty()) return;
    s.field(index);
    w_.writeUint(v.size());
    for (const std::string& x : v)
      w_.writeBytes(x);
  }

  void optionalStringField(StructWriter& s, int index, const std::optional<std::string>& v) {
    if (v) s.stringField(index, *v);
  }

  template <typename T, typename Fn>
  void sliceField(StructWriter& s, int index, const std::vector<T>& v, Fn writeOne) {
    if (v.empty()) return;
    s.field(index);
    w_.writeUint(v.size());
    for (const T& x : v)
      (this->*writeOne)(x);
  }

  void performance(const PerformanceMetrics& p) {
    StructWriter s(w_);
    s.floatField(0, p.PromptTPS);
    s.floatField(1, p.NewTPS);
    s.intField(2, p.PromptTokens);
    s.intField(3, p.NewTokens);
    s.end();
  }

  void warning(const Warning& x) {
    StructWriter s(w_);
    s.stringField(0, x.Type);
    s.stringField(1, x.Message);
    s.stringField(2, x.Confidence);
    s.intField(3, x.Line);
    s.end();
  }

  void interaction(const Interaction& x) {
    StructWriter s(w_);
    s.stringField(0, x.Stage);
    s.stringField(1, x.Prompt);
    s.stringField(2, x.Response);
    s.stringField(3, x.Reasoning);
    if (x.Performance) {
      s.field(4);
      performance(*x.Performance);
    }
    timeField(s, 5, x.Timestamp);
    s.end();
  }

  void metadata(const EntityMetadata& m) {
    StructWriter s(w_);
    s.intField(0, m.StartLine);
    s.intField(1, m.EndLine);
    s.intField(2, m.StartByte);
    s.intField(3, m.EndByte);
    s.intField(4, m.LineCount);
    s.stringField(5, m.Filepath);
    s.stringField(6, m.Language);
    s.end();
  }

  void entity(const EntityData& e) {
    StructWriter s(w_);
    s.intField(0, e.ID);
    s.stringField(1, e.Name);
    s.stringField(2, e.EntityType);
    s.stringField(3, e.Signature);
    s.stringField(4, e.Body);
    s.stringField(5, e.BodyHash);
    s.field(6);
    metadata(e.Metadata);
    stringSliceField(s, 7, e.Callees);
    stringSliceField(s, 8, e.Callers);
    stringSliceField(s, 9, e.TypeRefs);
    optionalStringField(s, 10, e.Phase1Summary);
    sliceField(s, 11, e.Phase1Warnings, &StoreWriter::warning);
    optionalStringField(s, 12, e.RefinedSummary);
    sliceField(s, 13, e.RefinedWarnings, &StoreWriter::warning);
    s.uintField(14, e.SimHash);
    sliceField(s, 15, e.Interactions, &StoreWriter::interaction);
    optionalStringField(s, 16, e.ModelName);
    if (e.Performance) {
      s.field(17);
      performance(*e.Performance);
    }
    s.end();
  }

  void fileSummary(const FileSummary& f) {
    StructWriter s(w_);
    s.stringField(0, f.Summary);
    sliceField(s, 1, f.Warnings, &StoreWriter::warning);
    s.intField(2, f.EntityCount);
    s.stringField(3, f.CombinedHash);
    timeField(s, 4, f.UpdatedAt);
    sliceField(s, 5, f.Interactions, &StoreWriter::interaction);
    s.floatField(6, f.Coverage);
    s.end();
  }

  void folderSummary(const FolderSummary& f) {
    StructWriter s(w_);
    s.stringField(0, f.Summary);
    sliceField(s, 1, f.Warnings, &StoreWriter::warning);
    timeField(s, 2, f.UpdatedAt);
    sliceField(s, 3, f.Interactions, &StoreWriter::interaction);
    s.end();
  }

  void similarityPair(const SimilarityPair& p) {
    StructWriter s(w_);
    s.intField(0, p.EntityA);
    s.intField(1, p.EntityB);
    s.floatField(2, p.Similarity);
    s.intField(3, p.Distance);
    s.intField(4, p.CloneType);
    s.stringField(5, p.Relationship);
    s.floatField(6, p.Confidence);
    s.end();
  }

  void lintIssue(const LintIssue& x) {
    StructWriter s(w_);
    s.intField(0, x.ID);
    s.stringField(1, x.File);
    s.intField(2, x.Line);
    s.intField(3, x.Column);
    s.stringField(4, x.Severity);
    s.stringField(5, x.Message);
    s.stringField(6, x.Linter);
    s.stringField(7, x.Source);
    s.end();
  }

  void analysis(const AnalysisReport& a) {
    StructWriter s(w_);
    s.intField(0, a.TotalFiles);
    s.intField(1, a.TotalLOC);
    s.intField(2, a.TotalEntities);
    s.intField(3, a.DocumentedEntities);
    s.intField(4, a.DuplicateCount);
    if (a.LanguageBreakdown) {
      s.field(5);
      w_.writeUint(a.LanguageBreakdown->size());
      for (const auto& [k, v] : *a.LanguageBreakdown) {
        w_.writeBytes(k);
        w_.writeInt(v);
      }
    }
    s.stringField(6, a.OverallSummary);
    s.end();
  }

  // A present table is written even when empty; a null record in it fails the encoding.
  template <typename Map, typename WriteKey, typename WriteValue>
  void tableField(StructWriter& s, int index, const std::optional<Map>& m, const char* name,
                  WriteKey writeKey, WriteValue writeValue) {
    if (!m) return;
    s.field(index);
    w_.writeUint(m->size());
    for (const auto& [k, v] : *m) {
      if (isNull(v)) return fail(std::string("gob: nil element in table ") + name);
      writeKey(k);
      writeValue(v);
      if (failed()) return;
    }
  }

  void store(const ProjectStore& p) {
    StructWriter s(w_);
    auto key = [this](const std::string& k) { w_.writeBytes(k); };
    auto intKey = [this](int64_t k) { w_.writeInt(k); };
    s.stringField(0, p.ProjectRoot);
    tableField(s, 1, p.Entities, "Entities", intKey, [this](const EntityPtr& e) { entity(*e); });
    tableField(s, 2, p.EntityIndex, "EntityIndex", key, [this](int64_t v) { w_.writeInt(v); });
    sliceField(s, 3, p.Dependencies, &StoreWriter::similarityPair);
    tableField(s, 4, p.FileSummaries, "FileSummaries", key,
               [this](const FileSummaryPtr& f) { fileSummary(*f); });
    tableField(s, 5, p.FolderSummaries, "FolderSummaries", key,
               [this](const FolderSummaryPtr& f) { folderSummary(*f); });
    tableField(s, 6, p.FileAmbient, "FileAmbient", key,
               [this](const std::string& v) { w_.writeBytes(v); });
    s.field(7);
    analysis(p.Analysis);
    tableField(s, 8, p.LintIssues, "LintIssues", key, [this](const std::vector<LintIssue>& v) {
      w_.writeUint(v.size());
      for (const LintIssue& x : v)
        lintIssue(x);
    });
    timeField(s, 9, p.LastUpdated);
    tableField(s, 10, p.InputHashes, "InputHashes", key,
               [this](const std::string& v) { w_.writeBytes(v); });
    s.end();
  }

private:
  void fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
  }

  W& w_;
  std::string error_;
};

} // namespace

Result<std::string_view> encodeStore(const ProjectStore& store, gob::Encoder& enc) {
  schema::defineTypes(enc);
  StoreWriter<gob::Writer> writer(enc.beginValue(schema::kProjectStore));
  writer.store(store);
  if (writer.failed()) return Error(writer.error());
  return enc.finish();
}

Result<std::string> storeStreamHead(const ProjectStore& store) {
  gob::SizeCounter counter;
  counter.writeInt(schema::kProjectStore);
  StoreWriter<gob::SizeCounter> writer(counter);
  writer.store(store);
  if (writer.failed()) return Error(writer.error());
  gob::Encoder enc;
  schema::defineTypes(enc);
  return enc.head(counter.size());
}

void streamStoreValue(const ProjectStore& store, gob::Writer& w) {
  w.writeInt(schema::kProjectStore);
  StoreWriter<gob::Writer> writer(w);
  writer.store(store);
}

} // namespace kestrum::store
