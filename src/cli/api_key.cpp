#include "cli/api_key.h"

#include <cstdio>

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

} // namespace kestrum::cli
