// The chat server's key, once settled from -api-key or OPENAI_API_KEY.
#pragma once

#include <string>

namespace kestrum::cli {

// A key holding CR or LF would add header lines to every request: that writes an error on
// standard error and returns false (the caller exits with status 2). Otherwise the key is
// masked in every log record from now on and kept out of every child's environment.
bool acceptApiKey(const std::string& key);

} // namespace kestrum::cli
