// The environment a linter is started with: this process's own, less the variables that
// would hand it a secret (hideFromChildren in lint_process.h).
#pragma once

#include <string>
#include <vector>

namespace kestrum::analysis {

class ChildEnvironment {
public:
  explicit ChildEnvironment(std::vector<std::string> entries);
  // A null-terminated array of "NAME=value" texts that lives as long as this object.
  char** pointers() { return pointers_.data(); }

private:
  std::vector<std::string> entries_;
  std::vector<char*> pointers_;
};

// A snapshot of the environment now, without the hidden variables.
ChildEnvironment childEnvironment();

} // namespace kestrum::analysis
