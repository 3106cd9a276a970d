#include "pipeline/dependency_graph.h"

#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/hash.h"
#include "base/log.h"
#include "pipeline/call_resolution.h"

namespace kestrum::pipeline {
namespace {

using records::EntityData;
using records::EntityPtr;

// Callers are kept per slot: one for each distinct Name within one directory (within one file
// for Python, whose modules are files), so that overloads and variants of one function share
// their callers while a function of the same name in another package, program or module
// does not.
struct NameSlots {
  std::vector<size_t> slotOfEntity;
  size_t count = 0;
};

// An entity's Name and directory, viewed in place.
using SlotKey = std::pair<std::string_view, std::string_view>;

struct SlotKeyHash {
  size_t operator()(const SlotKey& k) const { return base::hashTexts({k.first, k.second}); }
};

SlotKey slotKey(const EntityData& e) {
  const std::string_view path = e.Metadata.Filepath;
  if (callRulesOf(e) == analysis::CallRules::kPythonModules) return {e.Name, path};
  const size_t cut = path.rfind('/');
  return {e.Name, path.substr(0, cut == std::string_view::npos ? 0 : cut)};
}

NameSlots buildNameSlots(const std::vector<EntityPtr>& entities) {
  NameSlots t;
  std::unordered_map<SlotKey, size_t, SlotKeyHash> slotOfKey;
  slotOfKey.reserve(entities.size());
  t.slotOfEntity.reserve(entities.size());
  for (const EntityPtr& e : entities) {
    const auto [it, added] = slotOfKey.emplace(slotKey(*e), t.count);
    if (added) ++t.count;
    t.slotOfEntity.push_back(it->second);
  }
  return t;
}

constexpr size_t kNoSlot = static_cast<size_t>(-1);

// `calleeSlots` holds the slot of every call entry, entities in list order and calls in
// order. Callers are grouped per slot by counting, which keeps the order of discovery; a
// caller is listed once per callee.
void fillCallers(const std::vector<EntityPtr>& entities, const NameSlots& t,
                 const std::vector<size_t>& calleeSlots) {
  std::vector<size_t> start(t.count + 1, 0);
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
  for (size_t n = 0; n < entities.size(); ++n) {
    const EntityPtr& e = entities[n];
    const size_t slot = t.slotOfEntity[n];
    std::vector<std::string> list;
    std::unordered_set<std::string_view> seen;
    for (size_t i = start[slot]; i < start[slot + 1]; ++i) {
      if (seen.insert(*callers[i]).second) list.push_back(*callers[i]);
    }
    e->Callers = std::move(list);
  }
}

// Rewrites the callees of one entity to entity Names, each callee once, in first-call order,
// and appends the slot of each to `calleeSlots`.
void resolveCallees(const std::vector<EntityPtr>& entities, const CallResolver& resolver,
                    const NameSlots& t, size_t index, std::vector<size_t>& calleeSlots) {
  EntityData& e = *entities[index];
  std::vector<std::string> resolved;
  std::unordered_set<std::string> seen;
  for (std::string& callee : e.Callees) {
    const int target = resolver.resolve(index, callee);
    std::string text = target < 0 ? std::move(callee) : entities[size_t(target)]->Name;
    if (!seen.insert(text).second) continue;
    calleeSlots.push_back(target < 0 ? kNoSlot : t.slotOfEntity[size_t(target)]);
    resolved.push_back(std::move(text));
  }
  e.Callees = std::move(resolved);
}

} // namespace

std::string_view shortName(std::string_view name) {
  const size_t cut = name.find_last_of(".:");
  if (cut != std::string_view::npos) name.remove_prefix(cut + 1);
  if (name.size() >= 2 && name.ends_with("()")) name.remove_suffix(2);
  return name;
}

void ResolveDependencies(const std::vector<EntityPtr>& entities,
                         const std::map<std::string, records::Text>* ambient) {
  const NameSlots slots = buildNameSlots(entities);
  std::vector<size_t> calleeSlots;
  {
    // The resolver's indexes go before the callers are built, so the two never take memory
    // at once. Resolution reads only Names, paths and types, never Callees, so rewriting in
    // place gives the same lists as building new ones.
    const CallResolver resolver(entities, ambient);
    for (size_t i = 0; i < entities.size(); ++i)
      resolveCallees(entities, resolver, slots, i, calleeSlots);
  }
  fillCallers(entities, slots, calleeSlots);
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
