// The caller and callee lists of an entity page.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kestrum::vault {

// Entity name → link target of its page, and entity name → EntityType. For a name shared by
// several entities, the entity with the highest ID.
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
// for a function.
std::string addRefsSection(std::string_view title, const std::vector<std::string>& linked,
                           const std::vector<std::string>& external, const LinkTable& links,
                           const TypeTable& types);

} // namespace kestrum::vault
