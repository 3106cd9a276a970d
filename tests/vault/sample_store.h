// Stores built in memory for the vault tests.
#pragma once

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "records/records.h"

namespace kestrum::vault::testing {

// Field order matches the brace lists in the calls below. Callers and callees are names, turned
// into ID edges only by linkNames, and a nullopt summary leaves that summary unset on the entity.
struct EntityDef {
  int64_t id;
  std::string name;
  std::string type;
  std::string filepath;
  std::string signature;
  std::optional<std::string> refined;
  std::optional<std::string> phase1;
  std::vector<std::string> callers;
  std::vector<std::string> callees;
};

// Builds a fresh entity and stores it under its ID, replacing any entity already there. Language
// is "go" only for a path ending in ".go" and "cpp" for any other; StartLine and the ID edges stay
// as a new EntityData has them.
inline void addEntity(records::ProjectStore& s, const EntityDef& def) {
  auto e = std::make_shared<records::EntityData>();
  e->ID = def.id;
  e->Name = def.name;
  e->EntityType = def.type;
  e->Metadata.Filepath = def.filepath;
  e->Metadata.Language = def.filepath.ends_with(".go") ? "go" : "cpp";
  e->Signature = def.signature;
  e->RefinedSummary = def.refined;
  e->Phase1Summary = def.phase1;
  e->Callers = def.callers;
  e->Callees = def.callees;
  (*s.Entities)[def.id] = e;
}

// Gives every entity of `s` the call edges by ID that its Callers and Callees names stand
// for, as dependency resolution links them in these small stores: of the entities of a
// name, one in the referring entity's own file, else the first by file, line and ID. A name
// of no entity stays without an edge.
inline void linkNames(records::ProjectStore& s) {
  // Raw pointers borrowed from the store's entities, used only within this call.
  std::map<std::string, std::vector<const records::EntityData*>> byName;
  for (const auto& [id, e] : *s.Entities)
    byName[e->Name].push_back(e.get());
  for (auto& [name, list] : byName) {
    // Sorting each group first makes front() the fallback target and makes the same-file scan
    // below pick the earliest entry of that file.
    std::sort(list.begin(), list.end(), [](const auto* a, const auto* b) {
      return std::tie(a->Metadata.Filepath, a->Metadata.StartLine, a->ID) <
             std::tie(b->Metadata.Filepath, b->Metadata.StartLine, b->ID);
    });
  }
  // Names with no entity are skipped, and an ID already taken is not added again, so repeats
  // collapse to their first position. Example: Cache.Get's callers {"Run", "main.init", "Run"}
  // give {4}: neither Run is in cache.go, "cmd/main.go" sorts before "cmd/tool/main.go", main.init
  // has no entity and the second Run repeats 4.
  auto idsOf = [&](const std::vector<std::string>& names, const records::EntityData& from) {
    std::vector<int64_t> ids;
    for (const std::string& name : names) {
      auto it = byName.find(name);
      if (it == byName.end()) continue;
      const records::EntityData* target = it->second.front();
      for (const auto* e : it->second) {
        if (e->Metadata.Filepath == from.Metadata.Filepath) {
          target = e;
          break;
        }
      }
      if (std::find(ids.begin(), ids.end(), target->ID) == ids.end()) ids.push_back(target->ID);
    }
    return ids;
  };
  // Each direction is resolved from its own name list, so edges need not mirror: entity 10 lists
  // Cache.Get as a callee, yet Cache.Get's CallerIDs hold only 4.
  for (const auto& [id, e] : *s.Entities) {
    e->CalleeIDs = idsOf(e->Callees, *e);
    e->CallerIDs = idsOf(e->Callers, *e);
  }
}

// Keyed by the file's full path; a second call with the same key replaces the record.
inline void addFile(records::ProjectStore& s, const std::string& key, const std::string& summary,
                    double coverage = 0) {
  auto f = std::make_shared<records::FileSummary>();
  f->Summary = summary;
  f->Coverage = coverage;
  (*s.FileSummaries)[key] = f;
}

// Keyed by the folder's full path, which for the root is the store root itself; any record under
// that key is replaced.
inline void addFolder(records::ProjectStore& s, const std::string& key,
                      const std::string& summary) {
  auto f = std::make_shared<records::FolderSummary>();
  f->Summary = summary;
  (*s.FolderSummaries)[key] = f;
}

// A small documented project with Go and C++ code, rooted at "/home/dev/shop" as a run
// started with that root records it. The C++ operators need escaping in page names; "Run"
// exists twice; vec.h has a file record without a summary; "cmd" has a folder record without
// a summary.
inline records::ProjectStore sampleStore() {
  // Ends in a slash so file paths can be joined with +; the store root and the root folder key are
  // given without it.
  const std::string r = "/home/dev/shop/";
  records::ProjectStore s = records::NewProjectStore("/home/dev/shop");
  const std::string cache = r + "pkg/cache/cache.go";
  const std::string vecCpp = r + "src/vec.cpp";
  const std::string vecH = r + "src/vec.h";
  // Repeats and names with no entity (main.init, sync.Mutex.Lock) exercise the deduplication in
  // linkNames and the external lists.
  addEntity(s, {1,
                "Cache.Get",
                "function",
                cache,
                "func (c *Cache) Get(key string) (string, bool)",
                "Get returns the cached value for key.",
                "Get looks a key up.",
                {"Run", "main.init", "Run"},
                {"lookup", "sync.Mutex.Lock", "lookup"}});
  addEntity(s, {2,
                "Cache",
                "type",
                cache,
                "type Cache struct",
                std::nullopt,
                "Cache is a map guarded by a mutex.",
                {"Cache.Get"},
                {"sync.Mutex.Lock"}});
  // A refined summary of only spaces, next to a real phase-one summary.
  addEntity(s, {3,
                "lookup",
                "function",
                cache,
                "func (c *Cache) lookup(key string) string",
                "   ",
                "lookup reads the map.",
                {"Cache.Get"},
                {}});
  // The one entity with neither summary, which is why DocumentedEntities is 9 of 10.
  addEntity(s, {4,
                "Run",
                "function",
                r + "cmd/main.go",
                "func Run() error",
                std::nullopt,
                std::nullopt,
                {},
                {"Cache.Get", "fmt.Println"}});
  addEntity(
      s,
      {5, "Vec", "class", vecH, "class Vec", "A small vector.", std::nullopt, {}, {"operator[]"}});
  addEntity(s, {6,
                "operator/",
                "function",
                vecCpp,
                "Vec operator/(const Vec& v, double s)",
                "Divides every element.",
                std::nullopt,
                {"normalize"},
                {"operator[]"}});
  addEntity(s, {7,
                "operator[]",
                "function",
                vecH,
                "double& operator[](size_t i)",
                "Element access.",
                std::nullopt,
                {"normalize", "operator/"},
                {}});
  addEntity(s, {8,
                "operator|",
                "function",
                vecCpp,
                "Vec operator|(const Vec& a, const Vec& b)",
                "Concatenates.",
                std::nullopt,
                {},
                {}});
  addEntity(s, {9,
                "normalize",
                "function",
                vecCpp,
                "Vec normalize(const Vec& v)",
                "Scales v to length one.",
                std::nullopt,
                {},
                {"operator/", "operator[]", "operator|", "std::sqrt"}});
  // The second Run, in another file; names "Run" in cache.go resolve to entity 4 instead, because
  // its path sorts first.
  addEntity(s, {10,
                "Run",
                "function",
                r + "cmd/tool/main.go",
                "func Run()",
                "Runs the tool.",
                std::nullopt,
                {},
                {"Cache.Get"}});

  addFile(s, cache, "The cache package.", 87.5);
  addFile(s, r + "cmd/main.go", "Command entry.", 0);
  addFile(s, r + "cmd/tool/main.go", "The tool.", 33.333);
  addFile(s, vecCpp, "Vector arithmetic.", 100);
  addFile(s, vecH, "", 95);
  // A file record with no entity in it.
  addFile(s, r + "doc.go", "Package documentation.", 100);

  addFolder(s, "/home/dev/shop", "The shop project.");
  addFolder(s, r + "src", "C++ vector code.");
  addFolder(s, r + "pkg/cache", "Caching.");
  addFolder(s, r + "cmd", "");

  s.Analysis.OverallSummary = "Shop caches prices and does vector maths.";
  // TotalFiles matches the six file records above and TotalEntities the ten entities.
  s.Analysis.TotalFiles = 6;
  s.Analysis.TotalEntities = 10;
  s.Analysis.DocumentedEntities = 9;
  // Runs last, after every entity is added, because each name is resolved over the whole store.
  linkNames(s);
  return s;
}

} // namespace kestrum::vault::testing
