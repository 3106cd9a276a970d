// Our store reader and writer against Go's encoding/gob, value by value: the Go peer writes
// stores that we load, and reads stores that we save; both sides print the same canonical
// dump.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "store/manager.h"
#include "store_dump.h"
#include "support/go_interop.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace kestrum::store {
namespace {

using testing::dumpStore;

// Runs the peer's dump command on a file and returns its standard output for a textual comparison
// with dumpStore. A non-zero exit is recorded together with the peer's error output.
std::string goDump(const std::string& peer, const std::string& file) {
  auto r = ::kestrum::testing::runProcess({peer, "dump", file}, {});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  return r.out;
}

// As in the round-trip tests, a failed open or load is recorded and turned into a default store,
// so later comparisons fail instead of crashing.
records::ProjectStore load(const std::string& file) {
  auto m = Manager::NewManager(file);
  EXPECT_TRUE(m.ok());
  auto s = m->Load();
  EXPECT_TRUE(s.ok()) << s.error().message();
  return s.ok() ? std::move(s).value() : records::ProjectStore{};
}

// The parameter is the name of one file that the peer's write command leaves in the directory.
class GoWritesWeRead : public ::testing::TestWithParam<const char*> {};

TEST_P(GoWritesWeRead, SameValuesAsGo) {
  KESTRUM_GO_PROGRAM_OR_SKIP(peer, "store_peer");
  ::kestrum::testing::ScopedTempDir dir;
  // One run of the peer writes all of its fixture files into the directory.
  auto w = ::kestrum::testing::runProcess({peer, "write", dir.path().string()}, {});
  ASSERT_EQ(w.exitStatus, 0) << w.err;
  std::string file = dir.file(GetParam());
  std::string expected = goDump(peer, file);
  // Guards against a vacuous pass where both dumps are empty.
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(dumpStore(load(file)), expected);
}

INSTANTIATE_TEST_SUITE_P(Stores, GoWritesWeRead,
                         ::testing::Values("edge.bin", "empty.bin", "absent.bin", "extras.bin",
                                           "older.bin"));

TEST(GoWritesWeRead, EdgeValuesArriveExactly) {
  KESTRUM_GO_PROGRAM_OR_SKIP(peer, "store_peer");
  ::kestrum::testing::ScopedTempDir dir;
  ASSERT_EQ(::kestrum::testing::runProcess({peer, "write", dir.path().string()}, {}).exitStatus, 0);
  records::ProjectStore s = load(dir.file("edge.bin"));
  // count() first, so a missing entity fails the assertion instead of at() throwing.
  ASSERT_TRUE(s.Entities && s.Entities->count(1));
  const records::EntityData& e = *s.Entities->at(1);
  EXPECT_EQ(e.SimHash, std::numeric_limits<uint64_t>::max());
  EXPECT_FALSE(e.RefinedSummary.has_value()); // written as a pointer to ""
  EXPECT_EQ(e.Phase1Summary, "first");
  ASSERT_EQ(e.Interactions.size(), 2u);
  // NaN is checked with isnan, because NaN never compares equal to itself.
  EXPECT_TRUE(std::isnan(e.Interactions[0].Performance->NewTPS));
  EXPECT_EQ(e.Interactions[0].Performance->PromptTokens, std::numeric_limits<int64_t>::min());
  EXPECT_TRUE(e.Interactions[1].Performance.has_value()); // all-zero record stays present
  EXPECT_TRUE(e.Interactions[1].Timestamp.isZero());
  // -(5 * 3600 + 30 * 60) is -19800 seconds, an offset with a half-hour part.
  EXPECT_EQ(s.LastUpdated.offsetSeconds, -(5 * 3600 + 30 * 60));
  EXPECT_FALSE(s.LastUpdated.utc);
  // The length 21 is given explicitly because the literal holds a NUL, which would otherwise end
  // the string early.
  EXPECT_EQ(s.ProjectRoot, std::string("root\xff\xfe non-utf8 \x00 nul", 21));
  ASSERT_TRUE(s.LintIssues && s.LintIssues->count("nothing"));
  // A key whose issue list is empty must still be present after loading.
  EXPECT_TRUE(s.LintIssues->at("nothing").empty());
}

// A store with every kind of value this program keeps, none of them lost by the format.
records::ProjectStore richStore() {
  records::ProjectStore s = records::NewProjectStore("/work/project");
  auto e = std::make_shared<records::EntityData>();
  e->ID = 42;
  e->Name = "Cache.Get";
  e->EntityType = "function";
  e->Signature = "func (c *Cache) Get()";
  e->Body = std::string("body\0with nul \xff", 15);
  e->BodyHash = std::string(64, 'a');
  e->Metadata = {1, 3, 0, 99, 3, "pkg/cache.go", "go"};
  e->Callees = {"a", "", "b"};
  e->Callers = {"main"};
  // The ID lists mix negative, zero and both int64 limits, so no sign or width is lost.
  e->CalleeIDs = {7, -1, std::numeric_limits<int64_t>::max(), 0};
  e->CallerIDs = {std::numeric_limits<int64_t>::min()};
  e->Phase1Summary = "p1";
  e->Phase1Warnings = {{"bug", "msg", "high", 7}, {}};
  e->RefinedSummary = "refined";
  // Only the top bit is set, which would turn negative if the value were read as signed.
  e->SimHash = 1ull << 63;
  records::Interaction x;
  x.Stage = "Phase 1: Summary";
  x.Prompt = std::string(300, 'p');
  x.Response = "r";
  // -INFINITY and a negative token count sit next to an ordinary fraction.
  x.Performance = records::PerformanceMetrics{1.5, -INFINITY, 3, -4};
  // The offset is 3600 + 59 = 3659 seconds, which is not a whole number of minutes.
  x.Timestamp = base::Time{63000000000, 5, 3600 + 59, false};
  e->Interactions = {x, records::Interaction{}};
  e->Performance = records::PerformanceMetrics{};
  (*s.Entities)[42] = e;
  (*s.Entities)[std::numeric_limits<int64_t>::min()] = std::make_shared<records::EntityData>();
  (*s.EntityIndex)["pkg/cache.go|Cache.Get|sig|1"] = 42;
  // A NaN inside a dependency can only be compared through the dump text.
  s.Dependencies = {{1, 2, NAN, 3, 4, "clone", 0.25}, {}};
  auto f = std::make_shared<records::FileSummary>();
  f->Summary = "file";
  f->UpdatedAt = base::Time{1, 999999999, -(12 * 3600), false};
  f->Coverage = 100;
  f->Interactions = {x};
  (*s.FileSummaries)["pkg/cache.go"] = f;
  (*s.FileSummaries)[""] = std::make_shared<records::FileSummary>();
  auto d = std::make_shared<records::FolderSummary>();
  d->Warnings = {{"t", "m", "c", 0}};
  d->UpdatedAt = base::Time{5, 0, 0, true};
  (*s.FolderSummaries)["pkg"] = d;
  (*s.FileAmbient)["pkg/cache.go"] = "package pkg";
  (*s.FileAmbient)["e"] = "";
  // The language map holds an entry with a zero count, which must survive as an entry.
  s.Analysis = {1, 2, 3, 4, 5, std::map<std::string, int64_t>{{"go", 1}, {"c", 0}}, "audit"};
  (*s.LintIssues)["pkg/cache.go"] = {{0, "pkg/cache.go", 1, 2, "error", "m", "l", "src"}, {}};
  (*s.LintIssues)["none"] = {};
  // A negative offset with a seconds part is left to the round-trip tests: Go 1.19 misreads
  // its seconds byte.
  s.LastUpdated = base::Time{63850000000, 123456789, -(3 * 3600 + 30 * 60), false};
  // An empty key mapped to an empty value.
  s.InputHashes = std::map<std::string, std::string>{{"content:pkg/cache.go", "beef"}, {"", ""}};
  s.ContextTokens = 8192;
  s.BytesPerToken = 2.7;
  return s;
}

// Moves each interaction's prompt and response into the spill file. The records keep their values;
// only where the text lives changes.
void spillInteractions(std::vector<records::Interaction>& list,
                       const std::shared_ptr<base::SpillFile>& spill) {
  for (records::Interaction& i : list) {
    i.Prompt = std::move(i.Prompt).spilledTo(spill);
    i.Response = std::move(i.Response).spilledTo(spill);
  }
}

// The same values with the long texts in `spill`; the records are copies, so `s` is unchanged.
records::ProjectStore spilledCopy(const records::ProjectStore& s,
                                  const std::shared_ptr<base::SpillFile>& spill) {
  // Each entity and file summary is replaced by a new copy before its texts move into the spill
  // file.
  records::ProjectStore out = s;
  for (auto& [id, e] : *out.Entities) {
    e = std::make_shared<records::EntityData>(*e);
    e->Body = std::move(e->Body).spilledTo(spill);
    spillInteractions(e->Interactions, spill);
  }
  for (auto& [path, f] : *out.FileSummaries) {
    f = std::make_shared<records::FileSummary>(*f);
    spillInteractions(f->Interactions, spill);
  }
  for (auto& [path, text] : *out.FileAmbient)
    text = std::move(text).spilledTo(spill);
  return out;
}

TEST(WeWriteGoReads, GoSeesTheSameValues) {
  KESTRUM_GO_PROGRAM_OR_SKIP(peer, "store_peer");
  ::kestrum::testing::ScopedTempDir dir;
  struct Case {
    const char* name;
    records::ProjectStore store;
  };
  records::ProjectStore absent;
  absent.ProjectRoot = "absent";
  // Saved through many of the save's buffers, with texts longer than one.
  records::ProjectStore large = richStore();
  // Adds 3000 entities, IDs 100 to 3099. ID 100 has a body of 5 MiB plus 3 bytes. The others get
  // 1000 + id % 977 bytes; for ID 1000 that is 1000 + 23 = 1023.
  for (int64_t id = 100; id < 3100; ++id) {
    auto e = std::make_shared<records::EntityData>();
    e->ID = id;
    e->Body = std::string(id == 100 ? (5 << 20) + 3 : 1000 + id % 977, static_cast<char>(id));
    (*large.Entities)[id] = e;
  }
  // Texts read back from a spill file while they are written.
  auto spill = base::SpillFile::open(dir.path().string());
  ASSERT_TRUE(spill.ok()) << spill.error().message();
  records::ProjectStore spilled = spilledCopy(large, *spill);
  // Confirms the spilling took effect, so the "spilled" case is not a plain repeat of "large".
  ASSERT_TRUE(spilled.Entities->at(100)->Body.isSpilled());
  Case cases[] = {{"rich", richStore()},
                  {"new", records::NewProjectStore("r")},
                  {"absent", absent},
                  {"large", std::move(large)},
                  {"spilled", std::move(spilled)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string file = dir.file(std::string(c.name) + ".bin");
    auto m = Manager::NewManager(file);
    ASSERT_TRUE(m.ok());
    auto st = m->Save(c.store);
    ASSERT_TRUE(st.ok()) << st.error().message();
    // Go's reading of our file must print exactly what our own dump of the source store prints.
    EXPECT_EQ(goDump(peer, file), dumpStore(c.store));
    // And Go's own encoding of what it read comes back to us unchanged.
    std::string again = file + ".go";
    // The peer rewrites what it read with its own encoder, and we must load that back to the same
    // values.
    ASSERT_EQ(::kestrum::testing::runProcess({peer, "resave", file, again}, {}).exitStatus, 0);
    EXPECT_EQ(dumpStore(load(again)), dumpStore(c.store));
  }
  // The spilled and in-memory versions of the same values must produce identical files.
  EXPECT_EQ(::kestrum::testing::readFile(dir.file("spilled.bin")),
            ::kestrum::testing::readFile(dir.file("large.bin")))
      << "a store with spilled texts is written byte for byte as with texts in memory";
}

// The call edges by ID are fields a Go reader of earlier records does not know: it skips them
// and reads the rest, and a store such a writer made reads back here with names and no IDs.
TEST(WeWriteGoReads, AReaderWithoutTheCallEdgesByIDStillReadsTheStore) {
  KESTRUM_GO_PROGRAM_OR_SKIP(peer, "store_peer");
  ::kestrum::testing::ScopedTempDir dir;
  const std::string file = dir.file("s.bin");
  const records::ProjectStore rich = richStore();
  // Makes sure the rich store has ID edges, so the reader that lacks them actually has fields to
  // skip.
  ASSERT_FALSE(rich.Entities->at(42)->CalleeIDs.empty());
  ASSERT_TRUE(Manager::NewManager(file)->Save(rich).ok());
  // The peer's "older" command prints, for each entity, its ID, name, callees and callers.
  auto r = ::kestrum::testing::runProcess({peer, "older", file}, {});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  // The entity under the least key is an all-zero record: ID 0.
  EXPECT_EQ(r.out, "0 \"\" [] []\n"
                   "42 \"Cache.Get\" [\"a\" \"\" \"b\"] [\"main\"]\n");

  ASSERT_EQ(::kestrum::testing::runProcess({peer, "write", dir.path().string()}, {}).exitStatus, 0);
  // older.bin comes from the peer's write command and lacks the ID fields entirely.
  const records::ProjectStore older = load(dir.file("older.bin"));
  ASSERT_TRUE(older.Entities && older.Entities->count(2));
  EXPECT_EQ(older.Entities->at(2)->Callees, std::vector<std::string>{"helper"});
  EXPECT_EQ(older.Entities->at(1)->Callers, (std::vector<std::string>{"useA", "useB"}));
  // Names arrive without IDs; nothing is derived from them.
  EXPECT_TRUE(older.Entities->at(1)->CallerIDs.empty());
  EXPECT_TRUE(older.Entities->at(2)->CalleeIDs.empty());
}

TEST(WeWriteGoReads, EmptyOptionalTextArrivesAbsent) {
  KESTRUM_GO_PROGRAM_OR_SKIP(peer, "store_peer");
  ::kestrum::testing::ScopedTempDir dir;
  records::ProjectStore s = records::NewProjectStore("r");
  auto e = std::make_shared<records::EntityData>();
  e->ID = 1;
  // An empty but present refined summary, to see how Go receives it.
  e->RefinedSummary = "";
  e->Phase1Summary = "x";
  (*s.Entities)[1] = e;
  std::string file = dir.file("s.bin");
  ASSERT_TRUE(Manager::NewManager(file)->Save(s).ok());
  std::string go = goDump(peer, file);
  // Go must see the empty optional text as nil.
  EXPECT_NE(go.find("Entities[1].RefinedSummary=nil\n"), std::string::npos) << go;
  EXPECT_NE(go.find("Entities[1].Phase1Summary=s78\n"), std::string::npos) << go;
  // Beyond the two fields, the whole dump must match what Go printed.
  EXPECT_EQ(dumpStore(load(file)), go);
}

} // namespace
} // namespace kestrum::store
