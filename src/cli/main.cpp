// The program entry: "version", "regen", or the documentation run.
#include <csignal>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "base/heap.h"
#include "cli/regen_command.h"
#include "cli/run_doc.h"
#include "cli/stop_signals.h"
#include "cli/version.h"

int main(int argc, char** argv) {
  // A write beyond the file-size limit must fail with an error the program reports and
  // recovers from (the old store file stays), not end the process with a signal.
  std::signal(SIGXFSZ, SIG_IGN);
  kestrum::base::limitThreadCaches();
  kestrum::cli::installStopSignals();
  const std::vector<std::string> args(argv + 1, argv + argc);
  const std::span<char*> argMemory(argv + (argc > 0 ? 1 : 0), args.size());
  if (!args.empty() && args[0] == "regen") {
    return kestrum::cli::runRegen(std::vector<std::string>(args.begin() + 1, args.end()),
                                  argMemory.subspan(1));
  }
  if (!args.empty() && args[0] == "version") {
    std::printf("kestrum (%s)\n", kestrum::cli::kVersion);
    return 0;
  }
  return kestrum::cli::runDoc(argc > 0 ? argv[0] : "kestrum", args, argMemory);
}
