// The chat server's key, once settled from -api-key or OPENAI_API_KEY.
#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "base/flags.h"

namespace kestrum::cli {

// A key holding CR or LF would add header lines to every request: that writes an error on
// standard error and returns false (the caller exits with status 2). Otherwise the key is
// masked in every log record and every reply from now on and kept out of every child's
// environment.
bool acceptApiKey(const std::string& key);

// Overwrites the values `flags` parsed for the named flags in the process's own argument
// memory: every user of the machine can read a command line (ps, /proc/PID/cmdline) for as
// long as the process runs. `argMemory[i]` must be the process's storage of the i-th argument
// the FlagSet parsed.
void hideFlagValues(std::span<char*> argMemory, const base::FlagSet& flags,
                    std::initializer_list<std::string_view> names);

} // namespace kestrum::cli
