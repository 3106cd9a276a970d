// The regeneration command ("kestrum regen ..."): redoes one entity's summary in a store.
#pragma once

#include <span>
#include <string>
#include <vector>

namespace kestrum::cli {

// Runs with the arguments after "regen" and returns the exit status. `argMemory` is the
// process's own storage of `args`, as for runDoc.
int runRegen(const std::vector<std::string>& args, std::span<char*> argMemory = {});

} // namespace kestrum::cli
