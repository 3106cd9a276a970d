// The documentation run: flags, checks, set-up and one of its three modes (export, analysis
// only, documentation).
#pragma once

#include <span>
#include <string>
#include <vector>

namespace kestrum::cli {

// Runs with the arguments after the program name and returns the exit status: 0 success
// (also help and version), 1 failure, 2 usage error. `program` names the flag set in the
// usage listing. `argMemory` is the process's own storage of `args` (a flag's secret value is
// overwritten there once read); empty when there is none.
int runDoc(const std::string& program, const std::vector<std::string>& args,
           std::span<char*> argMemory = {});

} // namespace kestrum::cli
