/*
 * Tests for the dependency-graph functions: shortName, ResolveDependencies, DeriveCallEdges,
 * HasCallEdges and TopologicalSort. The helpers build shared EntityData records whose IDs count up
 * from 100 in list order, so list positions and expected IDs convert directly. The resolver tests
 * are table-driven and check both directions of each edge, by name and by ID. The EdgeCase table
 * is shared by a fresh resolution and by derivation from stored names, so both paths must give the
 * same edges. The sorting tests fill CalleeIDs themselves and capture the log to count the cycle
 * warning.
 */
#include "pipeline/dependency_graph.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/log.h"
#include "support/log_capture.h"

namespace kestrum::pipeline {
namespace {

using records::EntityData;
using records::EntityPtr;
using Names = std::vector<std::string>;
using IDs = std::vector<int64_t>;

// Compact description of one entity for the test tables. The type defaults to a function. Cases
// change it only to put a type name where a call could land, such as a conversion or a class
// beside a function of the same Name.
struct EntityDef {
  std::string name;
  std::string file;
  Names callees;
  std::string type = "function";
};

// Builds one fresh entity per definition, with no caller or callee links, leaving them for
// ResolveDependencies or the test to fill. The definition at index i gets ID 100 + i.
std::vector<EntityPtr> makeEntities(const std::vector<EntityDef>& defs) {
  std::vector<EntityPtr> out;
  // Starting at 100 keeps every ID nonzero and lets tests write literal IDs: 100 is the first
  // entity, 103 the fourth.
  int64_t id = 100;
  for (const EntityDef& s : defs) {
    auto e = std::make_shared<EntityData>();
    e->ID = id++;
    e->Name = s.name;
    e->Metadata.Filepath = s.file;
    e->Callees = s.callees;
    e->EntityType = s.type;
    out.push_back(e);
  }
  return out;
}

// For the ordering tests: each callee name linked to the first entity of that Name.
std::vector<EntityPtr> linked(const std::vector<EntityDef>& defs) {
  std::vector<EntityPtr> out = makeEntities(defs);
  for (const EntityPtr& e : out) {
    for (const std::string& callee : e->Callees) {
      // A callee with no entity of exactly that Name, such as fmt.Sprintf, gets no ID. A callee
      // listed twice gets the same ID twice, which the last sorting test relies on.
      auto it = std::find_if(out.begin(), out.end(),
                             [&](const EntityPtr& t) { return t->Name == callee; });
      if (it != out.end()) e->CalleeIDs.push_back((*it)->ID);
    }
  }
  return out;
}

// Turns an ordered entity list into its names, so orders can be compared as strings.
Names namesOf(const std::vector<EntityPtr>& list) {
  Names out;
  for (const EntityPtr& e : list)
    out.push_back(e->Name);
  return out;
}

using kestrum::testing::LogCapture;

// Exact message the sort logs when entities remain after every acyclic one is placed. The tests
// count it to check it appears once per sort, even when a cycle has several members and callers.
constexpr const char* kCycleWarning =
    "Cycles detected in dependency graph; adding remaining entities in arbitrary order";

TEST(ShortNameTest, CutsQualifierAndCallParentheses) {
  // The expected results follow one rule: keep the text after the last '.' or ':' and remove one
  // trailing "()". A trailing separator gives an empty result, "f()()" loses only one pair, and a
  // lone ")" is kept as it is.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Func", "Func"},
      {"pkg.Func", "Func"},
      {"Type.Method", "Method"},
      {"ns::Class::run", "run"},
      {"Render()", "Render"},
      {"obj.Render()", "Render"},
      {"pkg.", ""},
      {"ns:", ""},
      {"()", ""},
      {"f()()", "f()"},
      {")", ")"},
      {"", ""},
  };
  // The input is streamed into the failure message, so a failing case names itself.
  for (const auto& [in, want] : cases)
    EXPECT_EQ(shortName(in), want) << in;
}

// One caller (listed last) calling `callees`, against a set of definitions: the callees it
// ends up with and which definitions then list it among their callers.
struct ResolveCase {
  std::string label;
  std::vector<EntityDef> definitions;
  std::string callerName;
  std::string callerFile;
  Names callees;
  // Expected Callees of the caller after resolution. A resolved call becomes the full Name of its
  // target, and an unresolved one keeps its original spelling.
  Names want;
  std::set<size_t> linked; // indices into definitions
  // Per-file text passed to the resolver as the ambient map. Only cases whose outcome depends on
  // the #include lines of the caller's file fill it.
  std::map<std::string, records::Text> ambient = {};
};

TEST(ResolveDependenciesTest, ResolvesEachCallToTheNearestFunction) {
  // Each case reads as: label, definitions, caller Name, caller file, raw calls, expected Callees,
  // and the definition indices that must gain the caller.
  const std::vector<ResolveCase> cases = {
      {"a plain Go call stays in its package",
       {{"run", "a/x.go", {}}, {"run", "b/y.go", {}}},
       "main",
       "b/main.go",
       {"run"},
       {"run"},
       {1}},
      {"a Go call into a package goes to that package's directory",
       {{"Parse", "json/decode.go", {}}, {"Parse", "xml/read.go", {}}},
       "main",
       "app/main.go",
       {"json.Parse"},
       {"Parse"},
       {0}},
      {"a call into a package outside the project stays",
       {{"Println", "app/p.go", {}}},
       "main",
       "app/main.go",
       {"fmt.Println"},
       {"fmt.Println"},
       {}},
      {"a method call names only methods",
       {{"get", "a/f.go", {}}, {"Cache.get", "a/c.go", {}}},
       "main",
       "a/main.go",
       {".get"},
       {"Cache.get"},
       {1}},
      {"an exported Go method on a receiver of unknown type may be an interface's",
       {{"Writer.Write", "a/w.go", {}}},
       "main",
       "a/main.go",
       {".Write"},
       {".Write"},
       {}},
      {"a call on the method's own receiver names the method exactly",
       {{"A.flush", "a/a.go", {}}, {"B.flush", "a/b.go", {}}},
       "main",
       "a/main.go",
       {"B.flush"},
       {"B.flush"},
       {1}},
      {"a plain call never names a method",
       {{"Cache.Get", "a/c.go", {}}},
       "main",
       "a/main.go",
       {"Get"},
       {"Get"},
       {}},
      {"two receivers in the package leave a doubt",
       {{"A.close", "a/a.go", {}}, {"B.close", "a/b.go", {}}},
       "main",
       "a/main.go",
       {".close"},
       {".close"},
       {}},
      {"the caller's own file decides first",
       {{"A.close", "a/a.go", {}}, {"B.close", "a/b.go", {}}},
       "main",
       "a/b.go",
       {".close"},
       {"B.close"},
       {1}},
      {"each callee once, in first-call order",
       {{"helper", "a/x.go", {}}},
       "main",
       "a/main.go",
       {"helper", "other", "helper", "other"},
       {"helper", "other"},
       {0}},
      {"a conversion to a type is no call",
       {{"T", "a/t.go", {}, "type"}},
       "main",
       "a/main.go",
       {"T"},
       {"T"},
       {}},
      {"a test body is called by no one: its test's name is no function's",
       {{"StringPieceUtilTest.SplitStringPiece", "src/util_test.cc", {}},
        {"SplitStringPiece", "src/string_piece_util.cc", {}}},
       "StringPieceUtilTest.Other",
       "src/util_test.cc",
       {"SplitStringPiece"},
       {"SplitStringPiece"},
       {1}},
      {"a type local to a test body keeps its callable members",
       {{"DBTest.Open::Helper::Run", "db/db_test.cc", {}}},
       "DBTest.Open",
       "db/db_test.cc",
       {"Helper::Run"},
       {"DBTest.Open::Helper::Run"},
       {0}},
      {"a qualified C++ call finds the member of that class",
       {{"leveldb::DBImpl::Get", "db/db_impl.cc", {}},
        {"leveldb::Version::Get", "db/version_set.cc", {}}},
       "leveldb::Run",
       "util/x.cc",
       {"DBImpl::Get"},
       {"leveldb::DBImpl::Get"},
       {0}},
      {"a header the file includes decides",
       {{"leveldb::Iterator::Valid", "include/leveldb/iterator.h", {}},
        {"leveldb::db::Iterator::Valid", "db/db_iter.cc", {}}},
       "leveldb::Scan",
       "table/merger.cc",
       {"Iterator::Valid"},
       {"leveldb::Iterator::Valid"},
       {0},
       {{"table/merger.cc", "#include \"leveldb/iterator.h\"\n"}}},
      {"a C++ method on a receiver of unknown type shared by two classes leaves a doubt",
       {{"leveldb::Iterator::Valid", "include/leveldb/iterator.h", {}},
        {"leveldb::DBIter::Valid", "db/db_iter.cc", {}}},
       "leveldb::Scan",
       "table/merger.cc",
       {".Valid"},
       {".Valid"},
       {},
       {{"table/merger.cc", "#include \"leveldb/iterator.h\"\n"}}},
      {"a C++ method of unknown receiver: the project's single one, never a container's name",
       {{"db::Block::Compact", "db/block.cc", {}}, {"db::Slice::size", "db/slice.h", {}}},
       "db::Run",
       "db/run.cc",
       {".Compact", ".size"},
       {"db::Block::Compact", ".size"},
       {0}},
      {"the scope enclosing the caller decides",
       {{"a::A::size", "x/a.cc", {}}, {"a::B::size", "y/b.cc", {}}},
       "a::A::Fill",
       "z/fill.cc",
       {"size"},
       {"a::A::size"},
       {0}},
      {"of two included headers defining the name, the one in the caller's scope",
       {{"b::Reader::Valid", "inc/writer.h", {}},
        {"a::Reader::Valid", "inc/reader.h", {}},
        {"c::Reader::Valid", "lib/other.cc", {}}},
       "a::Reader::Scan",
       "src/scan.cc",
       {"Reader::Valid"},
       {"a::Reader::Valid"},
       {1},
       {{"src/scan.cc", "#include \"inc/writer.h\"\n#include <reader.h>\n"}}},
      {"of several enclosing scopes the innermost decides",
       {{"a::size", "x/a.cc", {}}, {"a::B::size", "y/b.cc", {}}, {"c::size", "w/c.cc", {}}},
       "a::B::C::run",
       "z/run.cc",
       {"size"},
       {"a::B::size"},
       {1}},
      {"a function defined once in the project",
       {{"zmalloc", "src/zmalloc.c", {}}},
       "main",
       "other/x.c",
       {"zmalloc"},
       {"zmalloc"},
       {0}},
      {"a name defined in two other programs leaves a doubt",
       {{"main", "ex1/a.c", {}}, {"main", "ex2/b.c", {}}},
       "quit",
       "lib/q.c",
       {"main"},
       {"main"},
       {}},
      {"a plain Python call stays in its module",
       {{"load", "pkg/a.py", {}}, {"load", "pkg/b.py", {}}},
       "main",
       "pkg/b.py",
       {"load"},
       {"load"},
       {1}},
      {"a plain Python call never reaches another module",
       {{"load", "pkg/a.py", {}}},
       "main",
       "pkg/b.py",
       {"load"},
       {"load"},
       {}},
      {"a Python call through an imported package goes to it",
       {{"dumps", "json/__init__.py", {}}, {"dumps", "yaml/emit.py", {}}},
       "main",
       "app/main.py",
       {"json.dumps"},
       {"dumps"},
       {0}},
      {"a Python call through an imported module goes to it",
       {{"dumps", "json/__init__.py", {}}, {"dumps", "yaml/emit.py", {}}},
       "main",
       "app/main.py",
       {"emit.dumps"},
       {"dumps"},
       {1}},
      {"a method of the caller's own class in its own module, not a namesake's",
       {{"Codec.reset", "a/x.py", {}}, {"Codec.reset", "a/y.py", {}}},
       "Codec.encode",
       "a/y.py",
       {"Codec.reset"},
       {"Codec.reset"},
       {1}},
      {"a module-qualified Python call names no method and no Go function",
       {{"Reader.load", "pkg/helpers.py", {}}, {"load", "helpers/x.go", {}}},
       "main",
       "app/main.py",
       {"helpers.load"},
       {"helpers.load"},
       {}},
      {"a C call through a struct field names no function",
       {{"hashFunction", "src/dict.c", {}}},
       "lookup",
       "src/db.c",
       {".hashFunction"},
       {".hashFunction"},
       {}},
  };
  for (const ResolveCase& c : cases) {
    std::vector<EntityDef> defs = c.definitions;
    // The caller goes last, so definition indices in linked stay valid and the caller is always
    // entities.back().
    defs.push_back({c.callerName, c.callerFile, c.callees});
    const std::vector<EntityPtr> entities = makeEntities(defs);
    // Passing the ambient map lets the resolver read include lines. The other tests in this file
    // call it without one.
    ResolveDependencies(entities, &c.ambient);
    EXPECT_EQ(entities.back()->Callees, c.want) << c.label;
    // linked is a std::set, so the expected CalleeIDs come in ascending index order, which is also
    // ascending ID order.
    IDs linkedIDs;
    for (size_t i : c.linked)
      linkedIDs.push_back(entities[i]->ID);
    EXPECT_EQ(entities.back()->CalleeIDs, linkedIDs) << c.label;
    for (size_t i = 0; i < c.definitions.size(); ++i) {
      // Unlinked definitions are checked as well, so a reverse edge added by mistake to a namesake
      // fails the case.
      const Names want = c.linked.count(i) ? Names{c.callerName} : Names{};
      EXPECT_EQ(entities[i]->Callers, want) << c.label << ": definition " << i;
      const IDs wantIDs = c.linked.count(i) ? IDs{entities.back()->ID} : IDs{};
      EXPECT_EQ(entities[i]->CallerIDs, wantIDs) << c.label << ": definition " << i;
    }
  }
}

TEST(ResolveDependenciesTest, CallersListEachCallerOnceInDiscoveryOrder) {
  // A calls B twice and .get once; B calls itself; C calls .get and a name nothing defines.
  // Cache.get is the only method named get, so .get resolves to it.
  const std::vector<EntityPtr> e = makeEntities({
      {"A", "a.go", {"B", "B", ".get"}},
      {"B", "b.go", {"B"}},
      {"C", "c.go", {".get", "missing"}},
      {"Cache.get", "cache.go", {}},
  });
  // Stale Callers are set first to show the resolver rebuilds caller lists from scratch: A, which
  // nobody calls, ends with none.
  e[3]->Callers = {"stale"};
  e[0]->Callers = {"stale"};
  ResolveDependencies(e);
  EXPECT_EQ(e[0]->Callers, Names{});
  // B's callers are A and then B itself through recursion, each listed once even though A calls B
  // twice.
  EXPECT_EQ(e[1]->Callers, (Names{"A", "B"}));
  EXPECT_EQ(e[2]->Callers, Names{});
  EXPECT_EQ(e[3]->Callers, (Names{"A", "C"}));
  // 101 and 103 are B and Cache.get. The repeated call to B adds only one ID.
  EXPECT_EQ(e[0]->CalleeIDs, (IDs{101, 103}));
  EXPECT_EQ(e[1]->CallerIDs, (IDs{100, 101}));
  EXPECT_EQ(e[3]->CallerIDs, (IDs{100, 102}));
  EXPECT_EQ(e[2]->CalleeIDs, (IDs{103}));
}

// A project (entities get IDs 100, 101, ... in list order) and, for each entity that calls
// anything, the entities its calls link (as list positions, in link order); every other
// entity links nothing. The callers of every entity follow as the inverse.
struct EdgeCase {
  std::string label;
  std::vector<EntityDef> entities;
  // Keyed by caller position. Each vector lists callee positions in the order CalleeIDs must hold
  // them.
  std::map<size_t, std::vector<size_t>> links;
  // An override lets two entities share an ID, as happens when the same entity is found twice.
  std::map<size_t, int64_t> ids = {}; // IDs that differ from the default
};

// Returns the shared edge table as a new copy on each call. The generated sixteen-mains case is
// appended last.
std::vector<EdgeCase> edgeCases() {
  std::vector<EdgeCase> cases = {
      {"a file-local function of one file is not its namesake of the next file",
       {{"helper", "db/a.cc", {}},
        {"useA", "db/a.cc", {"helper"}},
        {"helper", "db/b.cc", {}},
        {"useB", "db/b.cc", {"helper"}}},
       {{1, {0}}, {3, {2}}}},
      {"overloads in one file are all linked, their namesake in another file is not",
       {{"ns::f", "x/f.cc", {}},
        {"ns::f", "x/f.cc", {}},
        {"ns::f", "x/g.cc", {}},
        {"ns::run", "x/f.cc", {"f"}}},
       {{3, {0, 1}}}},
      {"a type of the callee's Name in its file is no overload",
       {{"Node", "t/node.cc", {}, "class"},
        {"Node", "t/node.cc", {}},
        {"build", "t/node.cc", {"Node"}}},
       {{2, {1}}}},
      {"recursion links the entity to itself",
       {{"fact", "m/f.go", {"fact", "mul"}}, {"mul", "m/f.go", {}}},
       {{0, {0, 1}}}},
      {"one entity found twice shares its ID, linked once, with the callers of both",
       {{"Open", "o/o.go", {}},
        {"Open", "o/o.go", {"close"}},
        {"close", "o/o.go", {}},
        {"main", "o/main.go", {"Open"}}},
       {{1, {2}}, {3, {0}}},
       {{1, 100}}},
  };
  // Sixteen programs, each a main calling the run of its own directory.
  EdgeCase mains{"sixteen mains each call their own directory's run", {}, {}};
  // Entities alternate run and main per directory, so the main at position 2i+1 links the run at
  // 2i and nothing in another directory. printf matches no entity.
  for (size_t i = 0; i < 16; ++i) {
    const std::string dir = "examples/ex" + std::to_string(i);
    mains.entities.push_back({"run", dir + "/run.c", {}});
    mains.entities.push_back({"main", dir + "/main.c", {"run", "printf"}});
    mains.links[2 * i + 1] = {2 * i};
  }
  cases.push_back(mains);
  return cases;
}

TEST(ResolveDependenciesTest, LinksEachCallOnlyToTheEntitiesItWasResolvedTo) {
  for (const EdgeCase& c : edgeCases()) {
    const std::vector<EntityPtr> e = makeEntities(c.entities);
    // ID overrides are applied before resolution, so the resolver sees the shared IDs.
    for (const auto& [i, id] : c.ids)
      e[i]->ID = id;
    ResolveDependencies(e);
    // The expected callers come from inverting links. IDs are kept in order of first appearance
    // and without repeats. Names form a set, since a shared ID merges the callers of two records.
    std::map<int64_t, IDs> wantCallers;
    std::map<int64_t, std::set<std::string>> wantCallerNames;
    for (size_t i = 0; i < e.size(); ++i) {
      IDs want;
      if (auto it = c.links.find(i); it != c.links.end()) {
        for (size_t t : it->second) {
          want.push_back(e[t]->ID);
          IDs& callers = wantCallers[e[t]->ID];
          // A caller is listed once per target ID, even if it links that ID more than once.
          if (std::find(callers.begin(), callers.end(), e[i]->ID) == callers.end()) {
            callers.push_back(e[i]->ID);
          }
          wantCallerNames[e[t]->ID].insert(e[i]->Name);
        }
      }
      EXPECT_EQ(e[i]->CalleeIDs, want) << c.label << ": callees of entity " << i;
    }
    for (size_t i = 0; i < e.size(); ++i) {
      // Lookup is by ID, so two records that share an ID must each carry the merged caller list.
      EXPECT_EQ(e[i]->CallerIDs, wantCallers[e[i]->ID]) << c.label << ": callers of " << i;
      const Names names = e[i]->Callers;
      EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), wantCallerNames[e[i]->ID])
          << c.label << ": caller names of " << i;
      // A set of the same size as the list proves that no caller name repeats.
      EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size())
          << c.label << ": each caller name once";
    }
  }
}

// A store written before the edges were kept by ID: its callees are the resolved names and
// its callers were merged per name and directory. Deriving the edges from the names gives
// what resolving the raw calls gives.
TEST(DeriveCallEdgesTest, StoredNamesGiveTheEdgesOfAFreshResolution) {
  for (const EdgeCase& c : edgeCases()) {
    const std::vector<EntityPtr> fresh = makeEntities(c.entities);
    for (const auto& [i, id] : c.ids)
      fresh[i]->ID = id;
    ResolveDependencies(fresh);
    std::vector<EntityPtr> stored;
    // Each copy keeps the resolved Callees but loses both ID lists, and its Callers are replaced
    // with names no entity has. A derived result therefore cannot pass by reusing them.
    for (const EntityPtr& e : fresh) {
      auto copy = std::make_shared<EntityData>(*e);
      copy->CalleeIDs.clear();
      copy->CallerIDs.clear();
      copy->Callers = {"merged", "callers"};
      stored.push_back(copy);
    }
    // The store keeps its entities by ID, not in discovery order.
    std::stable_sort(stored.begin(), stored.end(),
                     [](const EntityPtr& a, const EntityPtr& b) { return a->ID > b->ID; });
    // With no ID edges left, the copies must report having none, the state in which derivation is
    // called for.
    ASSERT_FALSE(HasCallEdges(stored));
    DeriveCallEdges(stored);
    // The derived store reports edges exactly when the fresh resolution does.
    EXPECT_EQ(HasCallEdges(stored), HasCallEdges(fresh)) << c.label;
    for (size_t i = 0; i < fresh.size(); ++i) {
      // Records are matched on ID, Callees, path and Name together, because two records can share
      // an ID.
      const auto it = std::find_if(stored.begin(), stored.end(), [&](const EntityPtr& e) {
        return e->ID == fresh[i]->ID && e->Callees == fresh[i]->Callees &&
               e->Metadata.Filepath == fresh[i]->Metadata.Filepath && e->Name == fresh[i]->Name;
      });
      ASSERT_NE(it, stored.end()) << c.label;
      const Names want = fresh[i]->Callers;
      const Names got = (*it)->Callers;
      // The overloads of one call come in the list's order, which the store's is not.
      EXPECT_EQ(std::set<int64_t>((*it)->CalleeIDs.begin(), (*it)->CalleeIDs.end()),
                std::set<int64_t>(fresh[i]->CalleeIDs.begin(), fresh[i]->CalleeIDs.end()))
          << c.label << ": entity " << i;
      // Comparing sizes as well as sets catches a duplicated callee ID that the set would hide.
      EXPECT_EQ((*it)->CalleeIDs.size(), fresh[i]->CalleeIDs.size()) << c.label;
      EXPECT_EQ(std::set<int64_t>((*it)->CallerIDs.begin(), (*it)->CallerIDs.end()),
                std::set<int64_t>(fresh[i]->CallerIDs.begin(), fresh[i]->CallerIDs.end()))
          << c.label << ": entity " << i;
      EXPECT_EQ(std::set<std::string>(got.begin(), got.end()),
                std::set<std::string>(want.begin(), want.end()))
          << c.label << ": entity " << i;
    }
  }
}

TEST(DeriveCallEdgesTest, ANameTheResolverNoLongerFindsLinksOnlyWhenOneFileHasIt) {
  // Calls into other Go packages are stored as the bare Name of the function they reached.
  const std::vector<EntityPtr> e = makeEntities({
      {"Parse", "json/decode.go", {}},
      {"Quote", "text/quote.go", {}},
      {"Quote", "html/quote.go", {}},
      {"main", "app/main.go", {"Parse", "Quote", "fmt.Println"}},
  });
  // No resolution runs first. Parse names one entity and links to it; Quote names two entities in
  // different files and links neither; fmt.Println names none.
  DeriveCallEdges(e);
  EXPECT_EQ(e[3]->CalleeIDs, (IDs{100}));
  EXPECT_EQ(e[0]->CallerIDs, (IDs{103}));
  EXPECT_EQ(e[0]->Callers, (Names{"main"}));
  EXPECT_TRUE(e[1]->CallerIDs.empty());
  EXPECT_TRUE(e[2]->Callers.empty());
  // Callees are left exactly as stored; only the ID lists and Callers are written.
  EXPECT_EQ(e[3]->Callees, (Names{"Parse", "Quote", "fmt.Println"}));
}

TEST(ResolveDependenciesTest, SecondCallGivesTheSameResult) {
  const std::vector<EntityPtr> e = makeEntities({
      {"Cache.get", "cache.go", {}},
      {"main", "main.go", {".get", ".get"}},
  });
  ResolveDependencies(e);
  // The second run sees Callees that are already resolved (Cache.get rather than .get) and links
  // that already exist. It must neither duplicate edges nor lose the resolved name.
  ResolveDependencies(e);
  EXPECT_EQ(e[1]->Callees, (Names{"Cache.get"}));
  EXPECT_EQ(e[0]->Callers, (Names{"main"}));
  EXPECT_EQ(e[1]->CalleeIDs, (IDs{100}));
  EXPECT_EQ(e[0]->CallerIDs, (IDs{101}));
}

TEST(TopologicalSortTest, EmptyListGivesEmptyOrderAndNoWarning) {
  LogCapture log;
  // An empty input leaves nothing unsorted, so no cycle warning is logged.
  EXPECT_TRUE(TopologicalSort({}).empty());
  EXPECT_EQ(log.text(), "");
}

TEST(TopologicalSortTest, CalleesComeBeforeTheirCallers) {
  LogCapture log;
  const std::vector<EntityPtr> e = linked({
      {"main", "m.go", {"run", "log", "run"}},
      {"run", "r.go", {"parse", "log"}},
      {"parse", "p.go", {"fmt.Sprintf"}},
      {"log", "l.go", {}},
  });
  const std::vector<EntityPtr> order = TopologicalSort(e);
  const Names got = namesOf(order);
  ASSERT_EQ(got.size(), 4u);
  // Leaves first, in any order among themselves.
  EXPECT_EQ((std::set<std::string>{got[0], got[1]}), (std::set<std::string>{"parse", "log"}));
  EXPECT_EQ(got[2], "run");
  EXPECT_EQ(got[3], "main");
  EXPECT_EQ(log.count(kCycleWarning), 0);
}

TEST(TopologicalSortTest, FollowsTheCalleeIDsNotTheNames) {
  const std::vector<EntityPtr> e = makeEntities({
      {"caller", "c.go", {"dup"}},
      {"dup", "a.go", {"caller"}}, // would close a cycle if this one were the callee
      {"dup", "b.go", {}},
  });
  // The IDs are set by hand: the caller's edge goes to the dup in b.go, and the dup in a.go points
  // back at the caller. Following names instead would find a cycle.
  e[0]->CalleeIDs = {e[2]->ID};
  e[1]->CalleeIDs = {e[0]->ID};
  LogCapture log;
  const std::vector<EntityPtr> order = TopologicalSort(e);
  // The b.go dup has no callees and comes first. The caller follows, then the a.go dup that
  // depends on it.
  EXPECT_EQ(order, (std::vector<EntityPtr>{e[2], e[0], e[1]}));
  EXPECT_EQ(log.count(kCycleWarning), 0);
}

TEST(TopologicalSortTest, ACallToAnIDFoundTwiceWaitsForBoth) {
  const std::vector<EntityPtr> e = makeEntities({
      {"main", "m.go", {}},
      {"Open", "o.go", {}},
      {"Open", "o.go", {}},
      {"close", "o.go", {}},
  });
  // Both Open records share one ID. main calls that ID, and only the second Open calls close.
  e[2]->ID = e[1]->ID;
  e[0]->CalleeIDs = {e[1]->ID};
  e[2]->CalleeIDs = {e[3]->ID};
  LogCapture log;
  const Names got = namesOf(TopologicalSort(e));
  // main must wait for every record that carries the called ID, including the one that waits on
  // close, so main comes last.
  EXPECT_EQ(got.back(), "main");
  // close depends on nothing and must precede the Open record that calls it, which puts close in
  // one of the first two places.
  EXPECT_LT(std::find(got.begin(), got.end(), "close") - got.begin(), 2);
  EXPECT_EQ(log.count(kCycleWarning), 0);
}

TEST(TopologicalSortTest, RecursionGoesLastWithOneWarning) {
  LogCapture log;
  const std::vector<EntityPtr> e = linked({
      {"fact", "f.go", {"fact", "mul"}},
      {"mul", "m.go", {}},
      {"main", "main.go", {"mul"}},
  });
  const Names got = namesOf(TopologicalSort(e));
  // fact calls itself, so it never becomes ready. mul and then main are placed, and fact is
  // appended after the warning.
  EXPECT_EQ(got, (Names{"mul", "main", "fact"}));
  EXPECT_EQ(log.count(kCycleWarning), 1);
}

TEST(TopologicalSortTest, MutualRecursionAndItsCallerGoLastInInputOrder) {
  LogCapture log;
  const std::vector<EntityPtr> e = linked({
      {"C", "c.go", {"A"}},
      {"A", "a.go", {"B", "leaf"}},
      {"leaf", "l.go", {}},
      {"B", "b.go", {"A"}},
      {"D", "d.go", {"leaf"}},
  });
  const Names got = namesOf(TopologicalSort(e));
  // A and B wait on each other and C waits on A. leaf and D are placed first, then C, A and B
  // follow in their input order rather than by dependency.
  EXPECT_EQ(got, (Names{"leaf", "D", "C", "A", "B"}));
  EXPECT_EQ(log.count(kCycleWarning), 1);
}

TEST(TopologicalSortTest, LeavesInputAndEntitiesUnchangedAndPlacesEachOnce) {
  std::vector<EntityPtr> e = linked({
      {"A", "a.go", {"B", "B"}},
      {"B", "b.go", {}},
      {"C", "c.go", {"A"}},
  });
  e[2]->ID = e[0]->ID; // even a repeated ID does not lose or repeat an entity
  const std::vector<EntityPtr> before = e;
  const std::vector<EntityPtr> order = TopologicalSort(e);
  // The input vector and each entity's callee lists are compared after the sort, to show the sort
  // only reads them.
  EXPECT_EQ(e, before);
  EXPECT_EQ(e[0]->Callees, (Names{"B", "B"}));
  EXPECT_EQ(e[0]->CalleeIDs, (IDs{e[1]->ID, e[1]->ID}));
  // Even with C sharing A's ID, each entity appears exactly once, with B before A and C last.
  EXPECT_EQ(namesOf(order), (Names{"B", "A", "C"}));
}

} // namespace
} // namespace kestrum::pipeline
