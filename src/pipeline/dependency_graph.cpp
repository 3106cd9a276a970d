#include "pipeline/dependency_graph.h"

#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/log.h"

namespace kestrum::pipeline {
namespace {

using store::EntityData;
using store::EntityPtr;

// (file path, short name) as one hash key; both views point into entity records that
// outlive the tables.
struct FileShortKey {
  std::string_view file;
  std::string_view shortName;
  bool operator==(const FileShortKey&) const = default;
};

struct FileShortKeyHash {
  size_t operator()(const FileShortKey& k) const {
    const size_t a = std::hash<std::string_view>{}(k.file);
    const size_t b = std::hash<std::string_view>{}(k.shortName);
    return a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
  }
};

// The three look-up tables over entity names, built in list order.
struct NameTables {
  std::unordered_set<std::string_view> fullNames;
  // Within one file the last entity with a short name wins.
  std::unordered_map<FileShortKey, const EntityData*, FileShortKeyHash> perFile;
  // Across the project the first entity with a short name wins.
  std::unordered_map<std::string_view, const EntityData*> global;
};

NameTables buildNameTables(const std::vector<EntityPtr>& entities) {
  NameTables t;
  t.fullNames.reserve(entities.size());
  t.perFile.reserve(entities.size());
  t.global.reserve(entities.size());
  for (const EntityPtr& e : entities) {
    const std::string_view shortOfName = shortName(e->Name);
    t.fullNames.insert(e->Name);
    t.perFile.insert_or_assign(FileShortKey{e->Metadata.Filepath, shortOfName}, e.get());
    t.global.emplace(shortOfName, e.get());
  }
  return t;
}

// The entity name a raw callee text stands for, or null when it stays as it is.
const std::string* resolveCallee(const NameTables& t, const EntityData& caller,
                                 const std::string& callee) {
  if (t.fullNames.contains(callee)) return nullptr;
  const std::string_view shortOfCallee = shortName(callee);
  if (auto it = t.perFile.find(FileShortKey{caller.Metadata.Filepath, shortOfCallee});
      it != t.perFile.end()) {
    return &it->second->Name;
  }
  if (auto it = t.global.find(shortOfCallee); it != t.global.end()) return &it->second->Name;
  return nullptr;
}

void fillCallers(const std::vector<EntityPtr>& entities, const NameTables& t) {
  // Only texts that are some entity's Name are ever looked up, so only those are kept.
  std::unordered_map<std::string_view, std::vector<const std::string*>> callersOf;
  callersOf.reserve(entities.size());
  for (const EntityPtr& e : entities) {
    for (const std::string& callee : e->Callees) {
      if (t.fullNames.contains(callee)) callersOf[callee].push_back(&e->Name);
    }
  }
  for (const EntityPtr& e : entities) {
    std::vector<std::string> callers;
    if (auto it = callersOf.find(e->Name); it != callersOf.end()) {
      callers.reserve(it->second.size());
      for (const std::string* name : it->second) callers.push_back(*name);
    }
    e->Callers = std::move(callers);
  }
}

}  // namespace

std::string_view shortName(std::string_view name) {
  const size_t cut = name.find_last_of(".:");
  if (cut != std::string_view::npos) name.remove_prefix(cut + 1);
  if (name.size() >= 2 && name.ends_with("()")) name.remove_suffix(2);
  return name;
}

void ResolveDependencies(const std::vector<EntityPtr>& entities) {
  const NameTables tables = buildNameTables(entities);
  // Each entry is rewritten on its own, from tables over Names only, so rewriting in place
  // gives the same list as building a new one.
  for (const EntityPtr& e : entities) {
    for (std::string& callee : e->Callees) {
      if (const std::string* target = resolveCallee(tables, *e, callee)) callee = *target;
    }
  }
  fillCallers(entities, tables);
}

std::vector<EntityPtr> TopologicalSort(const std::vector<EntityPtr>& entities) {
  const size_t n = entities.size();
  // Positions in the input stand in for IDs: the same graph when IDs are unique, and every
  // entity still placed exactly once when they are not.
  std::unordered_map<std::string_view, size_t> firstByName;
  firstByName.reserve(n);
  for (size_t i = 0; i < n; ++i) firstByName.emplace(entities[i]->Name, i);

  // Edges callee -> caller, gathered per caller in list order, then regrouped per callee
  // (counting sort), which keeps each callee's dependents in list-then-call order.
  std::vector<size_t> edgeStart(n + 1, 0);
  std::vector<size_t> edgeTarget;
  std::vector<size_t> inDegree(n, 0);
  for (size_t i = 0; i < n; ++i) {
    edgeStart[i] = edgeTarget.size();
    for (const std::string& callee : entities[i]->Callees) {
      if (auto it = firstByName.find(callee); it != firstByName.end()) {
        edgeTarget.push_back(it->second);
        ++inDegree[i];
      }
    }
  }
  edgeStart[n] = edgeTarget.size();
  std::vector<size_t> depStart(n + 1, 0);
  for (size_t t : edgeTarget) ++depStart[t + 1];
  for (size_t i = 0; i < n; ++i) depStart[i + 1] += depStart[i];
  std::vector<size_t> dependents(edgeTarget.size());
  std::vector<size_t> fill(depStart.begin(), depStart.end() - 1);
  for (size_t i = 0; i < n; ++i) {
    for (size_t k = edgeStart[i]; k < edgeStart[i + 1]; ++k) dependents[fill[edgeTarget[k]]++] = i;
  }

  std::vector<EntityPtr> result;
  result.reserve(n);
  std::vector<bool> placed(n, false);
  std::deque<size_t> queue;
  for (size_t i = 0; i < n; ++i) {
    if (inDegree[i] == 0) queue.push_back(i);
  }
  while (!queue.empty()) {
    const size_t id = queue.front();
    queue.pop_front();
    result.push_back(entities[id]);
    placed[id] = true;
    for (size_t k = depStart[id]; k < depStart[id + 1]; ++k) {
      if (--inDegree[dependents[k]] == 0) queue.push_back(dependents[k]);
    }
  }
  if (result.size() < n) {
    base::logWarn("Cycles detected in dependency graph; adding remaining entities in arbitrary order");
    for (size_t i = 0; i < n; ++i) {
      if (!placed[i]) result.push_back(entities[i]);
    }
  }
  return result;
}

}  // namespace kestrum::pipeline
