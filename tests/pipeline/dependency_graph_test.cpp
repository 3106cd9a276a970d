#include "pipeline/dependency_graph.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/log.h"

namespace kestrum::pipeline {
namespace {

using store::EntityData;
using store::EntityPtr;
using Names = std::vector<std::string>;

struct EntityDef {
  std::string name;
  std::string file;
  Names callees;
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

// Captures what the logger writes while it lives.
class LogCapture {
public:
  LogCapture() : file_(std::tmpfile()) {
    base::installTextLogger(static_cast<int>(base::LogLevel::kDebug), file_);
  }
  ~LogCapture() {
    base::installPlainLogger(stderr);
    std::fclose(file_);
  }
  std::string text() {
    std::fflush(file_);
    std::rewind(file_);
    std::string out;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, file_)) > 0;)
      out.append(buf, n);
    return out;
  }
  int count(const std::string& needle) {
    const std::string all = text();
    int n = 0;
    for (size_t at = all.find(needle); at != std::string::npos; at = all.find(needle, at + 1))
      ++n;
    return n;
  }

private:
  std::FILE* file_;
};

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

// One caller in "caller.go" (listed last) calling `callee`, against a set of definitions.
struct ResolveCase {
  std::string label;
  std::vector<EntityDef> definitions;
  std::string callerFile;
  Names callees;
  Names want;
};

TEST(ResolveDependenciesTest, RewritesCalleesToEntityNames) {
  const std::vector<ResolveCase> cases = {
      {"method found by its short name",
       {{"Cache.Get", "cache.go", {}}},
       "main.go",
       {"Get"},
       {"Cache.Get"}},
      {"callee text is shortened too",
       {{"Render", "r.go", {}}},
       "main.go",
       {"Render()", "obj.Render", "ui::Render"},
       {"Render", "Render", "Render"}},
      {"first in list order across files",
       {{"A.Close", "a.go", {}}, {"B.Close", "b.go", {}}},
       "c.go",
       {"Close"},
       {"A.Close"}},
      {"own file preferred over list order",
       {{"A.Close", "a.go", {}}, {"B.Close", "b.go", {}}},
       "b.go",
       {"Close"},
       {"B.Close"}},
      {"last of several in the own file",
       {{"A.Close", "b.go", {}}, {"B.Close", "b.go", {}}, {"C.Close", "a.go", {}}},
       "b.go",
       {"Close"},
       {"B.Close"}},
      {"full name never rewritten",
       {{"Run", "a.go", {}}, {"T.Run", "b.go", {}}},
       "b.go",
       {"Run"},
       {"Run"}},
      {"calls outside the project stay",
       {{"Render", "r.go", {}}},
       "main.go",
       {"printf", "fmt.Println", ""},
       {"printf", "fmt.Println", ""}},
      {"every entry kept, repeats included",
       {{"Cache.Get", "cache.go", {}}},
       "main.go",
       {"Get", "Get", "other"},
       {"Cache.Get", "Cache.Get", "other"}},
  };
  for (const ResolveCase& c : cases) {
    std::vector<EntityDef> defs = c.definitions;
    defs.push_back({"caller", c.callerFile, c.callees});
    const std::vector<EntityPtr> entities = makeEntities(defs);
    ResolveDependencies(entities);
    EXPECT_EQ(entities.back()->Callees, c.want) << c.label;
  }
}

TEST(ResolveDependenciesTest, CallersListEveryCallInDiscoveryOrder) {
  const std::vector<EntityPtr> e = makeEntities({
      {"A", "a.go", {"B", "B", "Cache.Get"}},
      {"B", "b.go", {"B"}},
      {"C", "c.go", {"Get", "missing"}},
      {"Cache.Get", "cache.go", {}},
  });
  e[3]->Callers = {"stale"};
  e[0]->Callers = {"stale"};
  ResolveDependencies(e);
  EXPECT_EQ(e[0]->Callers, Names{});
  EXPECT_EQ(e[1]->Callers, (Names{"A", "A", "B"}));
  EXPECT_EQ(e[2]->Callers, Names{});
  EXPECT_EQ(e[3]->Callers, (Names{"A", "C"}));
}

TEST(ResolveDependenciesTest, EntitiesSharingANameShareTheirCallers) {
  const std::vector<EntityPtr> e = makeEntities({
      {"init", "a.go", {}},
      {"init", "b.go", {}},
      {"main", "main.go", {"init"}},
  });
  ResolveDependencies(e);
  EXPECT_EQ(e[0]->Callers, Names{"main"});
  EXPECT_EQ(e[1]->Callers, Names{"main"});
}

TEST(ResolveDependenciesTest, SecondCallGivesTheSameResult) {
  const std::vector<EntityPtr> e = makeEntities({
      {"Cache.Get", "cache.go", {}},
      {"main", "main.go", {"Get", "Get"}},
  });
  ResolveDependencies(e);
  ResolveDependencies(e);
  EXPECT_EQ(e[1]->Callees, (Names{"Cache.Get", "Cache.Get"}));
  EXPECT_EQ(e[0]->Callers, (Names{"main", "main"}));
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
