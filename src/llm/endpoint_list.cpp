/*
 * Splits the option on commas and trims each piece, keeping empty pieces in their places.
 */
#include "llm/endpoint_list.h"

#include "base/strings.h"

namespace kestrum::llm {

std::vector<std::string> splitEndpoints(std::string_view option) {
  std::vector<std::string> out;
  for (const auto& piece : base::splitString(option, ","))
    out.emplace_back(base::trimSpace(piece));
  return out;
}

} // namespace kestrum::llm
