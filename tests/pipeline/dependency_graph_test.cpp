#include "pipeline/dependency_graph.h"

#include <gtest/gtest.h>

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

struct EntityDef {
  std::string name;
  std::string file;
  Names callees;
  std::string type = "function";
};

std::vector<EntityPtr> makeEntities(const std::vector<EntityDef>& defs) {
  std::vector<EntityPtr> out;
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

Names namesOf(const std::vector<EntityPtr>& list) {
  Names out;
  for (const EntityPtr& e : list)
    out.push_back(e->Name);
  return out;
}

using kestrum::testing::LogCapture;

constexpr const char* kCycleWarning =
    "Cycles detected in dependency graph; adding remaining entities in arbitrary order";

TEST(ShortNameTest, CutsQualifierAndCallParentheses) {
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
  Names want;
  std::set<size_t> linked; // indices into definitions
  std::map<std::string, records::Text> ambient = {};
};

TEST(ResolveDependenciesTest, ResolvesEachCallToTheNearestFunction) {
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
    defs.push_back({c.callerName, c.callerFile, c.callees});
    const std::vector<EntityPtr> entities = makeEntities(defs);
    ResolveDependencies(entities, &c.ambient);
    EXPECT_EQ(entities.back()->Callees, c.want) << c.label;
    for (size_t i = 0; i < c.definitions.size(); ++i) {
      const Names want = c.linked.count(i) ? Names{c.callerName} : Names{};
      EXPECT_EQ(entities[i]->Callers, want) << c.label << ": definition " << i;
    }
  }
}

TEST(ResolveDependenciesTest, CallersListEachCallerOnceInDiscoveryOrder) {
  const std::vector<EntityPtr> e = makeEntities({
      {"A", "a.go", {"B", "B", ".get"}},
      {"B", "b.go", {"B"}},
      {"C", "c.go", {".get", "missing"}},
      {"Cache.get", "cache.go", {}},
  });
  e[3]->Callers = {"stale"};
  e[0]->Callers = {"stale"};
  ResolveDependencies(e);
  EXPECT_EQ(e[0]->Callers, Names{});
  EXPECT_EQ(e[1]->Callers, (Names{"A", "B"}));
  EXPECT_EQ(e[2]->Callers, Names{});
  EXPECT_EQ(e[3]->Callers, (Names{"A", "C"}));
}

TEST(ResolveDependenciesTest, EntitiesSharingANameInOneDirectoryShareTheirCallers) {
  const std::vector<EntityPtr> e = makeEntities({
      {"init", "a/x.go", {}},
      {"init", "a/y.go", {}},
      {"init", "b/z.go", {}},
      {"main", "a/main.go", {"init"}},
  });
  ResolveDependencies(e);
  EXPECT_EQ(e[0]->Callers, Names{"main"});
  EXPECT_EQ(e[1]->Callers, Names{"main"});
  EXPECT_EQ(e[2]->Callers, Names{});
}

TEST(ResolveDependenciesTest, SecondCallGivesTheSameResult) {
  const std::vector<EntityPtr> e = makeEntities({
      {"Cache.get", "cache.go", {}},
      {"main", "main.go", {".get", ".get"}},
  });
  ResolveDependencies(e);
  ResolveDependencies(e);
  EXPECT_EQ(e[1]->Callees, (Names{"Cache.get"}));
  EXPECT_EQ(e[0]->Callers, (Names{"main"}));
}

TEST(TopologicalSortTest, EmptyListGivesEmptyOrderAndNoWarning) {
  LogCapture log;
  EXPECT_TRUE(TopologicalSort({}).empty());
  EXPECT_EQ(log.text(), "");
}

TEST(TopologicalSortTest, CalleesComeBeforeTheirCallers) {
  LogCapture log;
  const std::vector<EntityPtr> e = makeEntities({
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

TEST(TopologicalSortTest, MatchesOnlyTheFirstEntityWithAName) {
  const std::vector<EntityPtr> e = makeEntities({
      {"caller", "c.go", {"dup"}},
      {"dup", "a.go", {"caller"}}, // would close a cycle if this one were the callee
      {"dup", "b.go", {}},
  });
  // The first "dup" calls "caller" and is called by it: a cycle. The second "dup" is a leaf.
  LogCapture log;
  const std::vector<EntityPtr> order = TopologicalSort(e);
  EXPECT_EQ(order, (std::vector<EntityPtr>{e[2], e[0], e[1]}));
  EXPECT_EQ(log.count(kCycleWarning), 1);
}

TEST(TopologicalSortTest, RecursionGoesLastWithOneWarning) {
  LogCapture log;
  const std::vector<EntityPtr> e = makeEntities({
      {"fact", "f.go", {"fact", "mul"}},
      {"mul", "m.go", {}},
      {"main", "main.go", {"mul"}},
  });
  const Names got = namesOf(TopologicalSort(e));
  EXPECT_EQ(got, (Names{"mul", "main", "fact"}));
  EXPECT_EQ(log.count(kCycleWarning), 1);
}

TEST(TopologicalSortTest, MutualRecursionAndItsCallerGoLastInInputOrder) {
  LogCapture log;
  const std::vector<EntityPtr> e = makeEntities({
      {"C", "c.go", {"A"}},
      {"A", "a.go", {"B", "leaf"}},
      {"leaf", "l.go", {}},
      {"B", "b.go", {"A"}},
      {"D", "d.go", {"leaf"}},
  });
  const Names got = namesOf(TopologicalSort(e));
  EXPECT_EQ(got, (Names{"leaf", "D", "C", "A", "B"}));
  EXPECT_EQ(log.count(kCycleWarning), 1);
}

TEST(TopologicalSortTest, LeavesInputAndEntitiesUnchangedAndPlacesEachOnce) {
  std::vector<EntityPtr> e = makeEntities({
      {"A", "a.go", {"B", "B"}},
      {"B", "b.go", {}},
      {"C", "c.go", {"A"}},
  });
  e[2]->ID = e[0]->ID; // even a repeated ID does not lose or repeat an entity
  const std::vector<EntityPtr> before = e;
  const std::vector<EntityPtr> order = TopologicalSort(e);
  EXPECT_EQ(e, before);
  EXPECT_EQ(e[0]->Callees, (Names{"B", "B"}));
  EXPECT_EQ(namesOf(order), (Names{"B", "A", "C"}));
}

} // namespace
} // namespace kestrum::pipeline
