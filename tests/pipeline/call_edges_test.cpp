// The call edges an analysis stores, by ID, on real source files: the same on a fresh
// analysis, on a re-run over the stored project, and once loaded from a store that an older
// version wrote with names only.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "analysis/parser.h"
#include "pipeline/documenter.h"
#include "store/manager.h"
#include "support/temp_dir.h"

namespace kestrum::pipeline {
namespace {

using testing::ScopedTempDir;
using Edges = std::set<std::string>;

struct EdgeProject {
  std::string label;
  std::map<std::string, std::string> files; // path below the root -> text
  Edges edges;                              // "caller@path:line -> callee@path:line"
};

std::vector<EdgeProject> projects() {
  std::vector<EdgeProject> out = {
      {"file-local functions of one name in two files of one directory",
       {{"db/a.cc", "static int helper(int x) { return x + 1; }\n"
                    "int useA() { return helper(1); }\n"},
        {"db/b.cc", "static int helper(int x) { return x * 2; }\n"
                    "int useB() { return helper(2); }\n"}},
       {"useA@db/a.cc:2 -> helper@db/a.cc:1", "useB@db/b.cc:2 -> helper@db/b.cc:1"}},
      {"overloads in one file",
       {{"m/f.cc", "int f(int x) { return x; }\n"
                   "double f(double x) { return x; }\n"
                   "int g() { return f(1) + f(2.0); }\n"},
        {"m/h.cc", "int f(long x) { return 0; }\n"}},
       {"g@m/f.cc:3 -> f@m/f.cc:1", "g@m/f.cc:3 -> f@m/f.cc:2"}},
  };
  EdgeProject mains{"sixteen programs, each main calling its own run", {}, {}};
  for (int i = 0; i < 16; ++i) {
    const std::string dir = "ex" + std::to_string(i);
    mains.files[dir + "/run.c"] = "int run(void) { return " + std::to_string(i) + "; }\n";
    mains.files[dir + "/main.c"] = "int run(void);\nint main(void) { return run(); }\n";
    mains.edges.insert("main@" + dir + "/main.c:2 -> run@" + dir + "/run.c:1");
  }
  out.push_back(mains);
  return out;
}

std::unique_ptr<Documenter> documenterFor(const ScopedTempDir& dir) {
  auto m = store::Manager::NewManager(dir.file("kestrum.bin"));
  EXPECT_TRUE(m.ok());
  auto d = New({dir.file("proj")}, std::make_shared<const store::Manager>(*m),
               std::make_shared<const analysis::Parser>(), {}, nullptr, 1);
  d->stages.OrchestrateLinting = nullptr;
  return d;
}

std::string where(const records::EntityData& e, const std::string& root) {
  return e.Name + "@" + e.Metadata.Filepath.substr(root.size() + 1) + ":" +
         std::to_string(e.Metadata.StartLine);
}

// The edges of the entities by their IDs; every ID an edge names must be an entity's, and
// each entity's callers must be the inverse of the edges, names included.
Edges edgesOf(const std::vector<records::EntityPtr>& entities, const std::string& root) {
  std::map<int64_t, const records::EntityData*> byID;
  for (const auto& e : entities)
    byID.emplace(e->ID, e.get());
  Edges edges;
  std::map<int64_t, std::set<int64_t>> callers;
  for (const auto& e : entities) {
    for (int64_t id : e->CalleeIDs) {
      EXPECT_EQ(byID.count(id), 1u) << "no entity of ID " << id;
      if (byID.count(id) == 0) continue;
      edges.insert(where(*e, root) + " -> " + where(*byID.at(id), root));
      callers[id].insert(e->ID);
    }
  }
  for (const auto& e : entities) {
    EXPECT_EQ(std::set<int64_t>(e->CallerIDs.begin(), e->CallerIDs.end()), callers[e->ID])
        << where(*e, root);
    std::set<std::string> names;
    for (int64_t id : callers[e->ID])
      names.insert(byID.at(id)->Name);
    EXPECT_EQ(std::set<std::string>(e->Callers.begin(), e->Callers.end()), names)
        << where(*e, root);
  }
  return edges;
}

std::vector<records::EntityPtr> storedEntities(const records::ProjectStore& s) {
  std::vector<records::EntityPtr> out;
  for (const auto& [id, e] : *s.Entities)
    out.push_back(e);
  return out;
}

TEST(CallEdges, FreshAnalysisRerunAndOlderStoreLinkTheSameEntities) {
  for (const EdgeProject& p : projects()) {
    SCOPED_TRACE(p.label);
    ScopedTempDir dir;
    for (const auto& [path, text] : p.files)
      dir.write("proj/" + path, text);
    const std::string root = dir.file("proj");

    auto fresh = documenterFor(dir);
    ASSERT_TRUE(AnalyzeProject(*fresh).ok());
    EXPECT_EQ(edgesOf(fresh->allEntities, root), p.edges) << "fresh analysis";
    fresh.reset();

    // Unchanged files: the stored records are taken up again.
    auto rerun = documenterFor(dir);
    ASSERT_TRUE(AnalyzeProject(*rerun).ok());
    EXPECT_EQ(edgesOf(rerun->allEntities, root), p.edges) << "re-run";
    EXPECT_EQ(edgesOf(storedEntities(*rerun->store), root), p.edges) << "re-run, stored";
    rerun.reset();

    // An older version kept the names only, and merged the callers of one Name per
    // directory.
    auto manager = store::Manager::NewManager(dir.file("kestrum.bin"));
    ASSERT_TRUE(manager.ok());
    auto older = manager->Load();
    ASSERT_TRUE(older.ok()) << older.error().message();
    std::map<std::string, std::vector<std::string>> callersByName;
    for (const auto& [id, e] : *older->Entities) {
      for (const std::string& callee : e->Callees)
        callersByName[callee].push_back(e->Name);
    }
    for (const auto& [id, e] : *older->Entities) {
      e->CalleeIDs.clear();
      e->CallerIDs.clear();
      e->Callers = callersByName[e->Name];
    }
    ASSERT_TRUE(manager->Save(*older).ok());
    auto loaded = documenterFor(dir);
    EXPECT_EQ(edgesOf(storedEntities(*loaded->store), root), p.edges) << "older store";
  }
}

} // namespace
} // namespace kestrum::pipeline
