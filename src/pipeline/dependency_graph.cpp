#include "pipeline/dependency_graph.h"

#include <algorithm>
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

bool isFunction(const EntityData& e) { return e.EntityType.empty() || e.EntityType == "function"; }

// An entity's file and Name, viewed in place.
using FileName = std::pair<std::string_view, std::string_view>;

struct FileNameHash {
  size_t operator()(const FileName& k) const { return base::hashTexts({k.first, k.second}); }
};

// The entities a call resolved to entity `t` links: `t` and the other entities of its Name
// and type in its file (overloads of one function), in list order.
class Overloads {
public:
  explicit Overloads(const std::vector<EntityPtr>& entities) : entities_(entities) {
    for (size_t i = 0; i < entities.size(); ++i) {
      const EntityData& e = *entities[i];
      groups_[{e.Metadata.Filepath, e.Name}].push_back(i);
    }
  }

  template <typename Fn> void forEach(size_t t, Fn&& fn) const {
    const EntityData& target = *entities_[t];
    for (size_t i : groups_.at({target.Metadata.Filepath, target.Name})) {
      if (i == t || entities_[i]->EntityType == target.EntityType) fn(i);
    }
  }

private:
  const std::vector<EntityPtr>& entities_;
  std::unordered_map<FileName, std::vector<size_t>, FileNameHash> groups_;
};

// Sets every entity's CallerIDs from the CalleeIDs of all (each caller once, in discovery
// order) and Callers to their Names (each Name once). Entities sharing an ID share callers.
void fillCallers(const std::vector<EntityPtr>& entities) {
  // The first entity of each ID, in list order, stands for all entities found at its
  // position; only an ID borne by several can reach one callee twice (each entity's CalleeIDs
  // are distinct), so only those are looked for in the list before being added.
  std::unordered_map<int64_t, size_t> first;
  std::unordered_set<int64_t> repeated;
  first.reserve(entities.size());
  for (size_t i = 0; i < entities.size(); ++i) {
    if (!first.try_emplace(entities[i]->ID, i).second) repeated.insert(entities[i]->ID);
  }
  std::unordered_map<int64_t, std::vector<int64_t>> callersOf;
  for (const EntityPtr& e : entities) {
    const bool shared = repeated.count(e->ID) != 0;
    for (int64_t callee : e->CalleeIDs) {
      std::vector<int64_t>& list = callersOf[callee];
      if (!shared || std::find(list.begin(), list.end(), e->ID) == list.end()) {
        list.push_back(e->ID);
      }
    }
  }
  for (const EntityPtr& e : entities) {
    auto it = callersOf.find(e->ID);
    e->CallerIDs = it == callersOf.end() ? std::vector<int64_t>{} : it->second;
    std::vector<std::string> names;
    std::unordered_set<std::string_view> seen;
    for (int64_t id : e->CallerIDs) {
      const std::string& name = entities[first.at(id)]->Name;
      if (seen.insert(name).second) names.push_back(name);
    }
    e->Callers = std::move(names);
  }
}

// Adds the IDs that a call resolved to entity `t` links to `ids`, each ID once.
void linkTarget(const std::vector<EntityPtr>& entities, const Overloads& overloads, size_t t,
                std::vector<int64_t>& ids, std::unordered_set<int64_t>& seen) {
  overloads.forEach(t, [&](size_t i) {
    if (seen.insert(entities[i]->ID).second) ids.push_back(entities[i]->ID);
  });
}

// Rewrites the callees of one entity to entity Names, each callee once, in first-call order,
// and links the entities they were resolved to.
void resolveCallees(const std::vector<EntityPtr>& entities, const CallResolver& resolver,
                    const Overloads& overloads, size_t index) {
  EntityData& e = *entities[index];
  std::vector<std::string> resolved;
  std::unordered_set<std::string> seen;
  std::vector<int64_t> ids;
  std::unordered_set<int64_t> seenIDs;
  for (std::string& callee : e.Callees) {
    const int target = resolver.resolve(index, callee);
    if (target >= 0) linkTarget(entities, overloads, size_t(target), ids, seenIDs);
    std::string text = target < 0 ? std::move(callee) : entities[size_t(target)]->Name;
    if (seen.insert(text).second) resolved.push_back(std::move(text));
  }
  e.Callees = std::move(resolved);
  e.CalleeIDs = std::move(ids);
}

// The functions of each Name, in list order, for the names the resolver no longer finds.
using ByName = std::unordered_map<std::string_view, std::vector<size_t>>;

ByName functionsByName(const std::vector<EntityPtr>& entities) {
  ByName out;
  for (size_t i = 0; i < entities.size(); ++i) {
    if (isFunction(*entities[i])) out[entities[i]->Name].push_back(i);
  }
  return out;
}

// The entity a stored callee name of entity `caller` was resolved to, or -1. A function of
// that Name in the caller's own file comes first, as the nearest look-up of the call found
// it; then the resolver's answer when it is of that Name (a call into another package was
// stored as the bare Name, which the resolver no longer takes out of the caller's package);
// then the functions of that Name when they all lie in one file.
int storedTarget(const std::vector<EntityPtr>& entities, const CallResolver& resolver,
                 const ByName& byName, size_t caller, const std::string& name) {
  auto it = byName.find(name);
  if (it == byName.end()) return -1;
  const std::string& own = entities[caller]->Metadata.Filepath;
  for (size_t i : it->second) {
    if (entities[i]->Metadata.Filepath == own) return int(i);
  }
  const int t = resolver.resolve(caller, name);
  if (t >= 0 && entities[size_t(t)]->Name == name) return t;
  const std::string& firstFile = entities[it->second.front()]->Metadata.Filepath;
  for (size_t i : it->second) {
    if (entities[i]->Metadata.Filepath != firstFile) return -1;
  }
  return int(it->second.front());
}

} // namespace

bool HasCallEdges(const std::vector<EntityPtr>& entities) {
  for (const EntityPtr& e : entities) {
    if (!e->CalleeIDs.empty() || !e->CallerIDs.empty()) return true;
  }
  return false;
}

void DeriveCallEdges(const std::vector<EntityPtr>& entities,
                     const std::map<std::string, records::Text>* ambient) {
  {
    const CallResolver resolver(entities, ambient);
    const Overloads overloads(entities);
    const ByName byName = functionsByName(entities);
    for (size_t i = 0; i < entities.size(); ++i) {
      std::vector<int64_t> ids;
      std::unordered_set<int64_t> seen;
      for (const std::string& name : entities[i]->Callees) {
        const int t = storedTarget(entities, resolver, byName, i, name);
        if (t >= 0) linkTarget(entities, overloads, size_t(t), ids, seen);
      }
      entities[i]->CalleeIDs = std::move(ids);
    }
  }
  fillCallers(entities);
}

std::string_view shortName(std::string_view name) {
  const size_t cut = name.find_last_of(".:");
  if (cut != std::string_view::npos) name.remove_prefix(cut + 1);
  if (name.size() >= 2 && name.ends_with("()")) name.remove_suffix(2);
  return name;
}

void ResolveDependencies(const std::vector<EntityPtr>& entities,
                         const std::map<std::string, records::Text>* ambient) {
  {
    // The resolver's indexes go before the callers are built, so the two never take memory
    // at once. Resolution reads only Names, paths and types, never Callees, so rewriting in
    // place gives the same lists as building new ones.
    const CallResolver resolver(entities, ambient);
    const Overloads overloads(entities);
    for (size_t i = 0; i < entities.size(); ++i)
      resolveCallees(entities, resolver, overloads, i);
  }
  fillCallers(entities);
}

std::vector<EntityPtr> TopologicalSort(const std::vector<EntityPtr>& entities) {
  const size_t n = entities.size();
  // Positions in the input stand in for IDs, so that every entity is placed exactly once also
  // when IDs repeat (one entity found twice): a call to an ID is a call to each of its
  // entities.
  std::unordered_map<int64_t, std::vector<size_t>> positionsOf;
  positionsOf.reserve(n);
  for (size_t i = 0; i < n; ++i)
    positionsOf[entities[i]->ID].push_back(i);

  // Edges callee -> caller, gathered per caller in list order, then regrouped per callee
  // (counting sort), which keeps each callee's dependents in list-then-call order.
  std::vector<size_t> edgeStart(n + 1, 0);
  std::vector<size_t> edgeTarget;
  std::vector<size_t> inDegree(n, 0);
  for (size_t i = 0; i < n; ++i) {
    edgeStart[i] = edgeTarget.size();
    for (int64_t callee : entities[i]->CalleeIDs) {
      auto it = positionsOf.find(callee);
      if (it == positionsOf.end()) continue;
      for (size_t t : it->second) {
        edgeTarget.push_back(t);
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
