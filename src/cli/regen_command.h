// The regeneration command ("kestrum regen ..."): redoes one entity's summary in a store.
#pragma once

#include <string>
#include <vector>

namespace kestrum::cli {

// Runs with the arguments after "regen" and returns the exit status.
int runRegen(const std::vector<std::string>& args);

} // namespace kestrum::cli
