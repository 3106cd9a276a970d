// The program entry: "version", "regen", or the documentation run.
#include <cstdio>
#include <string>
#include <vector>

#include "cli/regen_command.h"
#include "cli/run_doc.h"
#include "cli/version.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "regen") {
    return kestrum::cli::runRegen(std::vector<std::string>(args.begin() + 1, args.end()));
  }
  if (!args.empty() && args[0] == "version") {
    std::printf("kestrum (%s)\n", kestrum::cli::kVersion);
    return 0;
  }
  return kestrum::cli::runDoc(argc > 0 ? argv[0] : "kestrum", args);
}
