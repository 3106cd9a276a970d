#include "llm/warnings.h"

#include <string>

namespace kestrum::llm {

namespace {

constexpr std::string_view kPrefix = "WARNING:";

// A warning line's parts are trimmed of blanks, tabs and carriage returns only.
std::string trimBlanks(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r";
  const size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return "";
  const size_t last = s.find_last_not_of(kSpace);
  return std::string(s.substr(first, last - first + 1));
}

} // namespace

std::vector<records::Warning> ParseWarnings(std::string_view reply) {
  std::vector<records::Warning> out;
  size_t pos = 0;
  while (pos <= reply.size()) {
    size_t end = reply.find('\n', pos);
    if (end == std::string_view::npos) end = reply.size();
    const std::string_view line = reply.substr(pos, end - pos);
    pos = end + 1;
    if (line.substr(0, kPrefix.size()) != kPrefix) continue;
    // The word before the first colon is the prefix; type and message follow the next two.
    const std::string_view rest = line.substr(kPrefix.size());
    const size_t colon = rest.find(':');
    if (colon == std::string_view::npos) continue;
    records::Warning w;
    w.Type = trimBlanks(rest.substr(0, colon));
    w.Message = trimBlanks(rest.substr(colon + 1));
    out.push_back(std::move(w));
  }
  return out;
}

} // namespace kestrum::llm
