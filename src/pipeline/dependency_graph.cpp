#include "pipeline/dependency_graph.h"

#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <unordered_map>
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

// The three look-up tables over entity names, built in list order. Each distinct Name has a
// slot number and the tables give slots, so the caller lists need no further look-up.
struct NameTables {
  std::unordered_map<std::string_view, size_t> slotOfName;
  std::vector<const std::string*> nameOfSlot;
  // Within one file the last entity with a short name wins.
  std::unordered_map<FileShortKey, size_t, FileShortKeyHash> perFile;
  // Across the project the first entity with a short name wins.
  std::unordered_map<std::string_view, size_t> global;
};

constexpr size_t kNoSlot = static_cast<size_t>(-1);

NameTables buildNameTables(const std::vector<EntityPtr>& entities) {
  NameTables t;
  t.slotOfName.reserve(entities.size());
  t.perFile.reserve(entities.size());
  t.global.reserve(entities.size());
  for (const EntityPtr& e : entities) {
    const auto [it, added] = t.slotOfName.emplace(e->Name, t.nameOfSlot.size());
    if (added) t.nameOfSlot.push_back(&e->Name);
    const std::string_view shortOfName = shortName(e->Name);
    t.perFile.insert_or_assign(FileShortKey{e->Metadata.Filepath, shortOfName}, it->second);
    t.global.emplace(shortOfName, it->second);
  }
  return t;
}

// The slot of the entity name a raw callee text stands for, or kNoSlot for a call outside
// the project.
size_t resolveCallee(const NameTables& t, const EntityData& caller, const std::string& callee) {
  if (auto it = t.slotOfName.find(callee); it != t.slotOfName.end()) return it->second;
  const std::string_view shortOfCallee = shortName(callee);
  if (auto it = t.perFile.find(FileShortKey{caller.Metadata.Filepath, shortOfCallee});
      it != t.perFile.end()) {
    return it->second;
  }
  if (auto it = t.global.find(shortOfCallee); it != t.global.end()) return it->second;
  return kNoSlot;
}

// `calleeSlots` holds the slot of every call entry, entities in list order and calls in
// order. Callers are grouped per slot by counting, which keeps the order of discovery.
void fillCallers(const std::vector<EntityPtr>& entities, const NameTables& t,
                 const std::vector<size_t>& calleeSlots) {
  std::vector<size_t> start(t.nameOfSlot.size() + 1, 0);
  for (size_t slot : calleeSlots) {
    if (slot != kNoSlot) ++start[slot + 1];
  }
  for (size_t i = 0; i + 1 < start.size(); ++i)
    start[i + 1] += start[i];
  std::vector<const std::string*> callers(start.back());
  std::vector<size_t> fill(start.begin(), start.end() - 1);
  size_t k = 0;
  for (const EntityPtr& e : entities) {
    for (size_t n = 0; n < e->Callees.size(); ++n, ++k) {
      if (calleeSlots[k] != kNoSlot) callers[fill[calleeSlots[k]]++] = &e->Name;
    }
  }
  for (const EntityPtr& e : entities) {
    const size_t slot = t.slotOfName.at(e->Name);
    std::vector<std::string> list;
    list.reserve(start[slot + 1] - start[slot]);
    for (size_t i = start[slot]; i < start[slot + 1]; ++i)
      list.push_back(*callers[i]);
    e->Callers = std::move(list);
  }
}

} // namespace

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
  std::vector<size_t> calleeSlots;
  for (const EntityPtr& e : entities) {
    for (std::string& callee : e->Callees) {
      const size_t slot = resolveCallee(tables, *e, callee);
      if (slot != kNoSlot) callee = *tables.nameOfSlot[slot];
      calleeSlots.push_back(slot);
    }
  }
  fillCallers(entities, tables, calleeSlots);
}

std::vector<EntityPtr> TopologicalSort(const std::vector<EntityPtr>& entities) {
  const size_t n = entities.size();
  // Positions in the input stand in for IDs: the same graph when IDs are unique, and every
  // entity still placed exactly once when they are not.
  std::unordered_map<std::string_view, size_t> firstByName;
  firstByName.reserve(n);
  for (size_t i = 0; i < n; ++i)
    firstByName.emplace(entities[i]->Name, i);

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
  for (size_t t : edgeTarget)
    ++depStart[t + 1];
  for (size_t i = 0; i < n; ++i)
    depStart[i + 1] += depStart[i];
  std::vector<size_t> dependents(edgeTarget.size());
  std::vector<size_t> fill(depStart.begin(), depStart.end() - 1);
  for (size_t i = 0; i < n; ++i) {
    for (size_t k = edgeStart[i]; k < edgeStart[i + 1]; ++k)
      dependents[fill[edgeTarget[k]]++] = i;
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
    base::logWarn(
        "Cycles detected in dependency graph; adding remaining entities in arbitrary order");
    for (size_t i = 0; i < n; ++i) {
      if (!placed[i]) result.push_back(entities[i]);
    }
  }
  return result;
}

} // namespace kestrum::pipeline
