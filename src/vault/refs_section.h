// The caller and callee lists of an entity page.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "records/records.h"
#include "vault/vault_plan.h"

namespace kestrum::vault {

// Entity name → link target of its page, and entity name → EntityType, as one entity page sees
// them (VaultPlan::resolve).
using LinkTable = std::map<std::string, std::string>;
using TypeTable = std::map<std::string, std::string>;

struct RefNames {
  std::vector<std::string> linked;   // names with a page, first occurrence order
  std::vector<std::string> external; // names without one, first occurrence order
};

// Splits `names` by whether the link table has them, dropping repeats.
RefNames partitionRefs(const std::vector<std::string>& names, const LinkTable& links);

// "- [[TARGET|LABEL]]" per linked name, then, when there are external names, a blank line,
// "### External TITLE" and "- LABEL" per external name. A label is the name with "()" added
// for a function, written by linkLabel so that no name can end or open a link.
std::string addRefsSection(std::string_view title, const std::vector<std::string>& linked,
                           const std::vector<std::string>& external, const LinkTable& links,
                           const TypeTable& types);

// "## TITLE\n", a link per entity of `ids` (each once, in order, labelled by its Name), then
// as external names those of `names` that no linked entity bears: a call linked by ID goes to
// the page of the entity it was resolved to, and a name without one links nowhere.
std::string refsSection(std::string_view title, const std::vector<std::string>& names,
                        const std::vector<int64_t>& ids, const VaultPlan& plan);

} // namespace kestrum::vault
