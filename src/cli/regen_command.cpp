#include "cli/regen_command.h"

#include <cstdio>

namespace kestrum::cli {

// The single-entity regeneration is not part of this build yet.
int runRegen(const std::vector<std::string>& args) {
  std::fputs("error: the regen command is not available in this build\n", stderr);
  return 1;
}

}  // namespace kestrum::cli
