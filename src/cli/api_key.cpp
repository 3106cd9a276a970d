#include "cli/api_key.h"

#include <cstdio>
#include <cstring>

#include "analysis/lint_process.h"
#include "base/secrets.h"

namespace kestrum::cli {

bool acceptApiKey(const std::string& key) {
  if (!base::keyFitsHeader(key)) {
    std::fputs("error: the API key contains a line break (CR or LF); it cannot be sent in a "
               "request header\n",
               stderr);
    return false;
  }
  base::registerSecret(key);
  analysis::hideFromChildren("OPENAI_API_KEY", key);
  return true;
}

void hideFlagValues(std::span<char*> argMemory, const base::FlagSet& flags,
                    std::initializer_list<std::string_view> names) {
  for (const std::string_view name : names) {
    for (const base::FlagSet::ValueSpot& spot : flags.valueSpots(name)) {
      if (spot.arg >= argMemory.size() || argMemory[spot.arg] == nullptr) continue;
      char* arg = argMemory[spot.arg];
      const size_t length = std::strlen(arg);
      // The bytes are overwritten, not the pointer changed: the kernel shows the memory.
      if (spot.offset < length) std::memset(arg + spot.offset, 'x', length - spot.offset);
    }
  }
}

} // namespace kestrum::cli
