// Stable entity IDs and the carrying over of model results for unchanged entities.
//
// An entity is identified by its file, name and signature; where a file holds several
// entities alike in all three, by their order of position among them. Its line is no part of
// the identity, so lines inserted above an entity keep its ID and its paid-for summaries.
// Stored records are matched by these fields rather than through EntityIndex, so stores
// whose index keys still carry the start line are read the same way.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "base/hash.h"
#include "pipeline/discovery.h"

namespace kestrum::pipeline {
namespace {

// What the language-model phases wrote into a record.
void keepModelResults(records::EntityData& fresh, const records::EntityData& stored) {
  fresh.Phase1Summary = stored.Phase1Summary;
  fresh.Phase1Warnings = stored.Phase1Warnings;
  fresh.RefinedSummary = stored.RefinedSummary;
  fresh.RefinedWarnings = stored.RefinedWarnings;
  fresh.Interactions = stored.Interactions;
  fresh.Performance = stored.Performance;
  fresh.ModelName = stored.ModelName;
}

// The entities of one identity (file, name, signature): fresh in list order, stored in
// position order.
struct Group {
  std::vector<records::EntityPtr> fresh;
  std::vector<records::EntityPtr> stored;
};

// The identity of a record, viewed in place: no key text is built per record.
using Identity = std::tuple<std::string_view, std::string_view, std::string_view>;

Identity identityOf(const records::EntityData& e) {
  return {e.Metadata.Filepath, e.Name, e.Signature};
}

struct IdentityHash {
  size_t operator()(const Identity& id) const {
    return base::hashTexts({std::get<0>(id), std::get<1>(id), std::get<2>(id)});
  }
};

// Each group is decided on its own, so their order does not matter.
using Groups = std::unordered_map<Identity, Group, IdentityHash>;

Groups groupEntities(const records::ProjectStore& s,
                     const std::vector<records::EntityPtr>& entities) {
  Groups groups;
  groups.reserve(entities.size());
  std::unordered_set<const records::EntityData*> fresh;
  fresh.reserve(entities.size());
  for (const auto& e : entities) {
    groups[identityOf(*e)].fresh.push_back(e);
    fresh.insert(e.get());
  }
  for (const auto& [id, record] : *s.Entities) {
    if (!record || fresh.count(record.get()) != 0) continue;
    auto g = groups.find(identityOf(*record));
    if (g != groups.end()) g->second.stored.push_back(record);
  }
  for (auto& [key, g] : groups) {
    std::stable_sort(g.stored.begin(), g.stored.end(), [](const auto& a, const auto& b) {
      return std::tie(a->Metadata.StartLine, a->ID) < std::tie(b->Metadata.StartLine, b->ID);
    });
  }
  return groups;
}

// One fresh entity per position: several fresh entities at the same start line are one
// entity found twice, and share its ID (the last record wins).
std::vector<records::EntityPtr> distinctPositions(const Group& g) {
  std::vector<records::EntityPtr> out;
  std::set<int64_t> lines;
  for (const auto& e : g.fresh) {
    if (lines.insert(e->Metadata.StartLine).second) out.push_back(e);
  }
  return out;
}

// Pairs each distinct fresh entity with a stored record: first those with an unchanged body,
// then the rest in position order. Unpaired ones map to null.
std::map<const records::EntityData*, records::EntityPtr>
pairWithStored(const std::vector<records::EntityPtr>& fresh,
               const std::vector<records::EntityPtr>& stored) {
  std::map<const records::EntityData*, records::EntityPtr> pairs;
  std::vector<bool> taken(stored.size(), false);
  auto claim = [&](const records::EntityPtr& e, bool sameBody) {
    for (size_t i = 0; i < stored.size(); ++i) {
      if (taken[i] || (sameBody && stored[i]->BodyHash != e->BodyHash)) continue;
      taken[i] = true;
      pairs[e.get()] = stored[i];
      return;
    }
  };
  for (const auto& e : fresh)
    claim(e, true);
  for (const auto& e : fresh) {
    if (pairs.count(e.get()) == 0) claim(e, false);
  }
  return pairs;
}

int64_t nextFreeID(const std::map<int64_t, records::EntityPtr>& table, int64_t& candidate) {
  while (table.count(candidate) != 0)
    ++candidate;
  return candidate++;
}

} // namespace

std::string identityKey(const records::EntityData& e, int64_t ordinal) {
  std::string key = fmt::format("{}|{}|{}", e.Metadata.Filepath, e.Name, e.Signature);
  if (ordinal > 0) key += fmt::format("|#{}", ordinal);
  return key;
}

void assignEntityIDs(records::ProjectStore& s, const std::vector<records::EntityPtr>& entities) {
  if (!s.Entities) s.Entities.emplace();
  if (!s.EntityIndex) s.EntityIndex.emplace();
  auto& table = *s.Entities;
  // Per fresh entity: the entity it is a repeat of (itself when first at its position), its
  // ordinal among its group's positions and the stored record it continues (or null).
  struct Decision {
    records::EntityPtr first;
    int64_t ordinal = 0;
    records::EntityPtr stored;
  };
  std::unordered_map<const records::EntityData*, Decision> decisions;
  decisions.reserve(entities.size());
  // The groups (and their views) are gone once every decision is made.
  for (const auto& [identity, g] : groupEntities(s, entities)) {
    const std::vector<records::EntityPtr> distinct = distinctPositions(g);
    auto pairs = pairWithStored(distinct, g.stored);
    std::map<int64_t, std::pair<records::EntityPtr, int64_t>> byLine;
    for (size_t n = 0; n < distinct.size(); ++n) {
      const records::EntityPtr& e = distinct[n];
      byLine[e->Metadata.StartLine] = {e, static_cast<int64_t>(n)};
      decisions[e.get()] = Decision{e, static_cast<int64_t>(n), pairs[e.get()]};
    }
    for (const auto& e : g.fresh) {
      const auto& [first, ordinal] = byLine.at(e->Metadata.StartLine);
      if (e != first) decisions[e.get()] = Decision{first, ordinal, nullptr};
    }
  }
  std::map<std::string, int64_t> keys; // the new index entries
  std::vector<int64_t> rekeyed;
  rekeyed.reserve(entities.size());
  int64_t candidate = 1;
  for (const auto& e : entities) { // list order, so new IDs are handed out in it
    const Decision& d = decisions.at(e.get());
    if (d.first != e) {
      e->ID = d.first->ID;
      if (d.first->BodyHash == e->BodyHash) keepModelResults(*e, *d.first);
    } else if (d.stored) {
      e->ID = d.stored->ID;
      if (d.stored->BodyHash == e->BodyHash) keepModelResults(*e, *d.stored);
    } else {
      e->ID = nextFreeID(table, candidate);
    }
    table[e->ID] = e; // reserves the ID before the next one is chosen
    keys[identityKey(*e, d.ordinal)] = e->ID;
    rekeyed.push_back(e->ID);
  }
  // Older keys of these entities (with a start line, or another position) give way.
  std::sort(rekeyed.begin(), rekeyed.end());
  std::erase_if(*s.EntityIndex, [&](const auto& entry) {
    return std::binary_search(rekeyed.begin(), rekeyed.end(), entry.second);
  });
  // Moves the entries in (a key already present stays as it is), never copying the keys.
  s.EntityIndex->merge(keys);
}

} // namespace kestrum::pipeline
