/*
 * Builds the caller and callee lists of an entity page. refsSection links each known entity ID
 * once to its planned page. It then passes the names that no linked entity bears to addRefsSection
 * as external names, after partitionRefs with an empty link table drops their repeats.
 */
#include "vault/refs_section.h"

#include <set>

#include "vault/vault_paths.h"

namespace kestrum::vault {
namespace {

std::string labelOf(const std::string& name, const TypeTable& types) {
  auto it = types.find(name);
  // Only a name that the table types as "function" gets "()"; a name missing from the table keeps
  // its bare form.
  return it != types.end() && it->second == "function" ? name + "()" : name;
}

} // namespace

RefNames partitionRefs(const std::vector<std::string>& names, const LinkTable& links) {
  RefNames out;
  std::set<std::string_view> seen;
  for (const std::string& name : names) {
    // The views point into `names`, which outlives the set, so only the first occurrence of each
    // name is kept.
    if (!seen.insert(name).second) continue;
    (links.contains(name) ? out.linked : out.external).push_back(name);
  }
  return out;
}

std::string addRefsSection(std::string_view title, const std::vector<std::string>& linked,
                           const std::vector<std::string>& external, const LinkTable& links,
                           const TypeTable& types) {
  std::string out;
  for (const std::string& name : linked) {
    // at() requires every linked name to be in `links`; a missing one throws std::out_of_range.
    out += "- [[" + links.at(name) + "|" + linkLabel(labelOf(name, types)) + "]]\n";
  }
  if (!external.empty()) {
    out += "\n### External " + std::string(title) + "\n";
    for (const std::string& name : external)
      out += "- " + linkLabel(labelOf(name, types)) + "\n";
  }
  return out;
}

std::string refsSection(std::string_view title, const std::vector<std::string>& names,
                        const std::vector<int64_t>& ids, const VaultPlan& plan) {
  std::string out = "## " + std::string(title) + "\n";
  std::set<int64_t> seen;
  std::set<std::string_view> linkedNames;
  for (int64_t id : ids) {
    const records::EntityData* target = plan.entity(id);
    if (!target || !seen.insert(id).second) continue;
    linkedNames.insert(target->Name);
    // A one-entry table lets labelOf add "()" when the target is a function; external names are
    // labelled with an empty table and never get it.
    const TypeTable types{{target->Name, target->EntityType}};
    out +=
        "- [[" + plan.entityPages.at(id) + "|" + linkLabel(labelOf(target->Name, types)) + "]]\n";
  }
  std::vector<std::string> external;
  for (const std::string& name : names) {
    if (!linkedNames.contains(name)) external.push_back(name);
  }
  return out + addRefsSection(title, {}, partitionRefs(external, {}).external, {}, {});
}

} // namespace kestrum::vault
