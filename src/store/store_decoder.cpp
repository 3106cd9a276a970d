// Reads the gob value of a store stream into a ProjectStore. Fields are matched by name;
// fields this program does not know are skipped, fields the stream lacks stay zero.
#include <algorithm>

#include "gob/decoder.h"
#include "store/store_codec.h"
#include "store/store_schema.h"
#include "store/time_binary.h"

namespace kestrum::store {
namespace {

using gob::Decoder;
using gob::Kind;
using gob::LocalStruct;

enum Slot {
  kStoreSlot,
  kEntitySlot,
  kMetadataSlot,
  kFileSummarySlot,
  kFolderSummarySlot,
  kWarningSlot,
  kInteractionSlot,
  kPerformanceSlot,
  kPairSlot,
  kLintSlot,
  kAnalysisSlot,
};

const LocalStruct kStoreStruct{kStoreSlot, schema::kProjectStoreFields};
const LocalStruct kEntityStruct{kEntitySlot, schema::kEntityDataFields};
const LocalStruct kMetadataStruct{kMetadataSlot, schema::kEntityMetadataFields};
const LocalStruct kFileSummaryStruct{kFileSummarySlot, schema::kFileSummaryFields};
const LocalStruct kFolderSummaryStruct{kFolderSummarySlot, schema::kFolderSummaryFields};
const LocalStruct kWarningStruct{kWarningSlot, schema::kWarningFields};
const LocalStruct kInteractionStruct{kInteractionSlot, schema::kInteractionFields};
const LocalStruct kPerformanceStruct{kPerformanceSlot, schema::kPerformanceMetricsFields};
const LocalStruct kPairStruct{kPairSlot, schema::kSimilarityPairFields};
const LocalStruct kLintStruct{kLintSlot, schema::kLintIssueFields};
const LocalStruct kAnalysisStruct{kAnalysisSlot, schema::kAnalysisReportFields};

// Reserving more than this up front waits for the elements to actually arrive.
constexpr uint64_t kMaxReserve = 1024;
// How far the decoder gets between two reports of consumed input.
constexpr size_t kConsumedStep = 4 << 20;

class StoreReader {
public:
  StoreReader(Decoder& d, const ConsumedFn& consumed) : d_(d), consumed_(consumed) {}

  auto stringKey() {
    return [this] { return std::string(d_.readBytes()); };
  }
  auto intValue() {
    return [this](int64_t elem, int64_t* v) { readInt(elem, v); };
  }

  void readInt(int64_t id, int64_t* out) {
    if (d_.expect(id, Kind::Int)) *out = d_.readInt();
  }
  void readUint(int64_t id, uint64_t* out) {
    if (d_.expect(id, Kind::Uint)) *out = d_.readUint();
  }
  void readFloat(int64_t id, double* out) {
    if (d_.expect(id, Kind::Float)) *out = d_.readFloat();
  }
  void readString(int64_t id, std::string* out) {
    if (d_.expect(id, Kind::String)) out->assign(d_.readBytes());
  }
  void readOptionalString(int64_t id, std::optional<std::string>* out) {
    if (d_.expect(id, Kind::String)) out->emplace(d_.readBytes());
  }

  void readTime(int64_t id, base::Time* out) {
    if (!d_.expect(id, Kind::GobEncoder)) return;
    auto t = unmarshalTime(d_.readBytes());
    if (!t.ok()) return d_.fail(t.error().message());
    *out = *t;
  }

  template <typename T, typename Fn> void readSlice(int64_t id, std::vector<T>* out, Fn readOne) {
    int64_t elem = d_.sliceElem(id);
    uint64_t n = d_.readCount(1);
    if (!d_.ok() || !d_.enter()) return;
    out->clear();
    out->reserve(std::min(n, kMaxReserve));
    for (uint64_t i = 0; i < n && d_.ok(); ++i)
      (this->*readOne)(elem, &out->emplace_back());
    d_.leave();
  }

  void readStringSlice(int64_t id, std::vector<std::string>* out) {
    int64_t elem = d_.sliceElem(id);
    if (!d_.expect(elem, Kind::String)) return;
    uint64_t n = d_.readCount(1);
    out->clear();
    out->reserve(std::min(n, kMaxReserve));
    for (uint64_t i = 0; i < n && d_.ok(); ++i)
      out->emplace_back(d_.readBytes());
  }

  void readPerformance(int64_t id, PerformanceMetrics* p) {
    d_.readStruct(id, kPerformanceStruct, [&](int f, int64_t t) {
      switch (f) {
      case 0:
        return readFloat(t, &p->PromptTPS);
      case 1:
        return readFloat(t, &p->NewTPS);
      case 2:
        return readInt(t, &p->PromptTokens);
      default:
        return readInt(t, &p->NewTokens);
      }
    });
  }
  void readOptionalPerformance(int64_t id, std::optional<PerformanceMetrics>* p) {
    readPerformance(id, &p->emplace());
  }

  void readWarning(int64_t id, Warning* w) {
    d_.readStruct(id, kWarningStruct, [&](int f, int64_t t) {
      switch (f) {
      case 0:
        return readString(t, &w->Type);
      case 1:
        return readString(t, &w->Message);
      case 2:
        return readString(t, &w->Confidence);
      default:
        return readInt(t, &w->Line);
      }
    });
  }

  void readInteraction(int64_t id, Interaction* x) {
    d_.readStruct(id, kInteractionStruct, [&](int f, int64_t t) {
      switch (f) {
      case 0:
        return readString(t, &x->Stage);
      case 1:
        return readString(t, &x->Prompt);
      case 2:
        return readString(t, &x->Response);
      case 3:
        return readString(t, &x->Reasoning);
      case 4:
        return readOptionalPerformance(t, &x->Performance);
      default:
        return readTime(t, &x->Timestamp);
      }
    });
  }

  void readMetadata(int64_t id, EntityMetadata* m) {
    d_.readStruct(id, kMetadataStruct, [&](int f, int64_t t) {
      switch (f) {
      case 0:
        return readInt(t, &m->StartLine);
      case 1:
        return readInt(t, &m->EndLine);
      case 2:
        return readInt(t, &m->StartByte);
      case 3:
        return readInt(t, &m->EndByte);
      case 4:
        return readInt(t, &m->LineCount);
      case 5:
        return readString(t, &m->Filepath);
      default:
        return readString(t, &m->Language);
      }
    });
  }

  void readEntity(int64_t id, EntityData* e) {
    d_.readStruct(id, kEntityStruct, [&](int f, int64_t t) {
      switch (f) {
      case 0:
        return readInt(t, &e->ID);
      case 1:
        return readString(t, &e->Name);
      case 2:
        return readString(t, &e->EntityType);
      case 3:
        return readString(t, &e->Signature);
      case 4:
        return readString(t, &e->Body);
      case 5:
        return readString(t, &e->BodyHash);
      case 6:
        return readMetadata(t, &e->Metadata);
      case 7:
        return readStringSlice(t, &e->Callees);
      case 8:
        return readStringSlice(t, &e->Callers);
      case 9:
        return readStringSlice(t, &e->TypeRefs);
      case 10:
        return readOptionalString(t, &e->Phase1Summary);
      case 11:
        return readSlice(t, &e->Phase1Warnings, &StoreReader::readWarning);
      case 12:
        return readOptionalString(t, &e->RefinedSummary);
      case 13:
        return readSlice(t, &e->RefinedWarnings, &StoreReader::readWarning);
      case 14:
        return readUint(t, &e->SimHash);
      case 15:
        return readSlice(t, &e->Interactions, &StoreReader::readInteraction);
      case 16:
        return readOptionalString(t, &e->ModelName);
      default:
        return readOptionalPerformance(t, &e->Performance);
      }
    });
  }

  void readFileSummary(int64_t id, FileSummary* s) {
    d_.readStruct(id, kFileSummaryStruct, [&](int f, int64_t t) {
      switch (f) {
      case 0:
        return readString(t, &s->Summary);
      case 1:
        return readSlice(t, &s->Warnings, &StoreReader::readWarning);
      case 2:
        return readInt(t, &s->EntityCount);
      case 3:
        return readString(t, &s->CombinedHash);
      case 4:
        return readTime(t, &s->UpdatedAt);
      case 5:
        return readSlice(t, &s->Interactions, &StoreReader::readInteraction);
      default:
        return readFloat(t, &s->Coverage);
      }
    });
  }

  void readFolderSummary(int64_t id, FolderSummary* s) {
    d_.readStruct(id, kFolderSummaryStruct, [&](int f, int64_t t) {
      switch (f) {
      case 0:
        return readString(t, &s->Summary);
      case 1:
        return readSlice(t, &s->Warnings, &StoreReader::readWarning);
      case 2:
        return readTime(t, &s->UpdatedAt);
      default:
        return readSlice(t, &s->Interactions, &StoreReader::readInteraction);
      }
    });
  }

  void readPair(int64_t id, SimilarityPair* p) {
    d_.readStruct(id, kPairStruct, [&](int f, int64_t t) {
      switch (f) {
      case 0:
        return readInt(t, &p->EntityA);
      case 1:
        return readInt(t, &p->EntityB);
      case 2:
        return readFloat(t, &p->Similarity);
      case 3:
        return readInt(t, &p->Distance);
      case 4:
        return readInt(t, &p->CloneType);
      case 5:
        return readString(t, &p->Relationship);
      default:
        return readFloat(t, &p->Confidence);
      }
    });
  }

  void readLintIssue(int64_t id, LintIssue* x) {
    d_.readStruct(id, kLintStruct, [&](int f, int64_t t) {
      switch (f) {
      case 0:
        return readInt(t, &x->ID);
      case 1:
        return readString(t, &x->File);
      case 2:
        return readInt(t, &x->Line);
      case 3:
        return readInt(t, &x->Column);
      case 4:
        return readString(t, &x->Severity);
      case 5:
        return readString(t, &x->Message);
      case 6:
        return readString(t, &x->Linter);
      default:
        return readString(t, &x->Source);
      }
    });
  }

  // A table: count, then key and value pairs. A later duplicate key replaces the earlier.
  template <typename Map, typename ReadKey, typename ReadValue>
  void readTable(int64_t id, std::optional<Map>* out, Kind keyKind, ReadKey readKey,
                 ReadValue readValue) {
    int64_t keyId = 0, elemId = 0;
    if (!d_.mapTypes(id, &keyId, &elemId) || !d_.expect(keyId, keyKind)) return;
    uint64_t n = d_.readCount(2);
    if (!d_.ok() || !d_.enter()) return;
    Map& m = out->emplace();
    for (uint64_t i = 0; i < n && d_.ok(); ++i) {
      auto key = readKey();
      typename Map::mapped_type value{};
      readValue(elemId, &value);
      m.insert_or_assign(m.end(), std::move(key), std::move(value));
    }
    d_.leave();
  }

  void readAnalysis(int64_t id, AnalysisReport* a) {
    d_.readStruct(id, kAnalysisStruct, [&](int f, int64_t t) {
      switch (f) {
      case 0:
        return readInt(t, &a->TotalFiles);
      case 1:
        return readInt(t, &a->TotalLOC);
      case 2:
        return readInt(t, &a->TotalEntities);
      case 3:
        return readInt(t, &a->DocumentedEntities);
      case 4:
        return readInt(t, &a->DuplicateCount);
      case 5:
        return readTable(t, &a->LanguageBreakdown, Kind::String, stringKey(), intValue());
      default:
        return readString(t, &a->OverallSummary);
      }
    });
  }

  void readStore(int64_t id, ProjectStore* p) {
    d_.readStruct(id, kStoreStruct, [&](int f, int64_t t) {
      switch (f) {
      case 0:
        return readString(t, &p->ProjectRoot);
      case 1:
        return readTable(
            t, &p->Entities, Kind::Int, [this] { return d_.readInt(); },
            [this](int64_t elem, EntityPtr* e) {
              *e = std::make_shared<EntityData>();
              readEntity(elem, e->get());
              reportConsumed();
            });
      case 2:
        return readTable(t, &p->EntityIndex, Kind::String, stringKey(), intValue());
      case 3:
        return readSlice(t, &p->Dependencies, &StoreReader::readPair);
      case 4:
        return readTable(t, &p->FileSummaries, Kind::String, stringKey(),
                         [this](int64_t elem, FileSummaryPtr* s) {
                           *s = std::make_shared<FileSummary>();
                           readFileSummary(elem, s->get());
                         });
      case 5:
        return readTable(t, &p->FolderSummaries, Kind::String, stringKey(),
                         [this](int64_t elem, FolderSummaryPtr* s) {
                           *s = std::make_shared<FolderSummary>();
                           readFolderSummary(elem, s->get());
                         });
      case 6:
        return readTable(t, &p->FileAmbient, Kind::String, stringKey(),
                         [this](int64_t elem, std::string* v) { readString(elem, v); });
      case 7:
        return readAnalysis(t, &p->Analysis);
      case 8:
        return readTable(t, &p->LintIssues, Kind::String, stringKey(),
                         [this](int64_t elem, std::vector<LintIssue>* v) {
                           readSlice(elem, v, &StoreReader::readLintIssue);
                         });
      case 9:
        return readTime(t, &p->LastUpdated);
      default:
        return readTable(t, &p->InputHashes, Kind::String, stringKey(),
                         [this](int64_t elem, std::string* v) { readString(elem, v); });
      }
    });
  }

private:
  void reportConsumed() {
    if (!consumed_) return;
    size_t at = d_.position();
    if (at - lastReport_ < kConsumedStep) return;
    lastReport_ = at;
    consumed_(at);
  }

  Decoder& d_;
  const ConsumedFn& consumed_;
  size_t lastReport_ = 0;
};

} // namespace

Result<ProjectStore> decodeStore(std::string_view data, const ConsumedFn& consumed) {
  Decoder d(data);
  int64_t id = d.beginValue();
  ProjectStore store;
  StoreReader reader(d, consumed);
  if (d.ok()) reader.readStore(id, &store);
  if (!d.ok()) return Error(d.error());
  return store;
}

} // namespace kestrum::store
