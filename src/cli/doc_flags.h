// The flags of the documentation run. Every option has a long and a short name bound to the
// same variable, so the last one given wins.
#pragma once

#include <cstdint>
#include <string>

#include "base/flags.h"

namespace kestrum::cli {

struct DocOptions {
  std::string root = ".";
  std::string exclude;
  bool excludeGitignore = false;
  std::string database = "kestrum.bin";
  std::string url;
  std::string apiKey;
  std::string model;
  int64_t parallel = -1;
  int64_t workers = 0;
  std::string exportPath;
  bool analysisOnly = false;
  std::string logLevel = "info";
  bool dryRun = false;
  int64_t startPhase = 0;
  int64_t timeout = 600;
  bool help = false;
  bool helpLong = false;
  bool version = false;
  bool versionShort = false;
  bool profile = false;
};

// Half the logical CPUs available to the process, rounded down.
int64_t defaultWorkers();

// Registers every flag on `flags`, bound to `opts`, with its default.
// REQUIRES: `opts` outlives `flags`.
void registerDocFlags(base::FlagSet& flags, DocOptions& opts);

} // namespace kestrum::cli
