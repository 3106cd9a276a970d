#include "cli/doc_flags.h"

#include <sched.h>

#include <thread>

namespace kestrum::cli {

int64_t defaultWorkers() {
  cpu_set_t set;
  CPU_ZERO(&set);
  int cpus = sched_getaffinity(0, sizeof(set), &set) == 0
                 ? CPU_COUNT(&set)
                 : static_cast<int>(std::thread::hardware_concurrency());
  return cpus / 2;
}

void registerDocFlags(base::FlagSet& f, DocOptions& o) {
  f.stringVar(&o.root, "root", ".", "Comma-separated list of directories to scan");
  f.stringVar(&o.root, "r", ".", "Comma-separated list of directories to scan (shorthand)");
  f.stringVar(&o.exclude, "exclude", "",
              "Comma-separated list of directories to exclude (e.g. 'tests,benchmarks')");
  f.stringVar(&o.exclude, "x", "", "Comma-separated list of directories to exclude (shorthand)");
  f.boolVar(&o.excludeGitignore, "exclude-gitignore", false,
            "Also exclude paths listed in .gitignore");
  f.boolVar(&o.excludeGitignore, "xg", false,
            "Also exclude paths listed in .gitignore (shorthand)");
  f.stringVar(&o.database, "database", "kestrum.bin", "Path to the binary store file");
  f.stringVar(&o.database, "db", "kestrum.bin", "Path to the binary store file (shorthand)");
  f.stringVar(&o.url, "url", "", "OpenAI /v1/ Compatible API base URL (required for LLM runs)");
  f.stringVar(&o.url, "u", "", "OpenAI /v1/ Compatible API base URL (shorthand)");
  f.stringVar(&o.apiKey, "api-key", "", "OpenAI /v1/ Compatible API key (or OPENAI_API_KEY env)");
  f.stringVar(&o.apiKey, "k", "", "OpenAI /v1/ Compatible API key (shorthand)");
  f.stringVar(&o.model, "model", "", "Model name (overrides KESTRUM_MODEL_NAME env var)");
  f.stringVar(&o.model, "m", "", "Model name (shorthand)");
  f.intVar(&o.parallel, "parallel", -1,
           "Number of parallel LLM requests (-1 = auto-detect, llama.cpp only)");
  f.intVar(&o.parallel, "p", -1, "Number of parallel LLM requests (shorthand)");
  const int64_t workers = defaultWorkers();
  f.intVar(&o.workers, "workers", workers,
           "Number of parallel discovery workers (default half of CPU count)");
  f.intVar(&o.workers, "w", workers, "Number of parallel discovery workers (shorthand)");
  f.stringVar(&o.exportPath, "export", "",
              "Export an existing binary store directly to an Obsidian ZIP archive");
  f.stringVar(&o.exportPath, "e", "",
              "Export an existing binary store directly to an Obsidian ZIP archive (shorthand)");
  f.boolVar(&o.analysisOnly, "analysis-only", false,
            "Run structural analysis without LLM calls (discovery, linting, metrics)");
  f.boolVar(&o.analysisOnly, "ao", false, "Run structural analysis without LLM calls (shorthand)");
  f.stringVar(&o.logLevel, "log-level", "info",
              "Logging level: none, debug, info, warn, error (default info)");
  f.stringVar(&o.logLevel, "l", "info", "Logging level (shorthand)");
  f.boolVar(&o.dryRun, "dry-run", false, "Validate prompts without calling LLM");
  f.boolVar(&o.dryRun, "dr", false, "Validate prompts without calling LLM (shorthand)");
  f.intVar(&o.startPhase, "start-phase", 0, "Start pipeline from phase N (0 = all)");
  f.intVar(&o.startPhase, "sp", 0, "Start pipeline from phase N (shorthand)");
  f.intVar(&o.timeout, "timeout", 600, "LLM request timeout in seconds (default 600)");
  f.intVar(&o.timeout, "to", 600, "LLM request timeout in seconds (shorthand)");
  f.boolVar(&o.help, "h", false, "Show help");
  f.boolVar(&o.helpLong, "help", false, "Show help");
  f.boolVar(&o.version, "version", false, "Print version information");
  f.boolVar(&o.versionShort, "v", false, "Print version information (shorthand)");
  f.boolVar(&o.profile, "profile", false, "Write CPU profile to cpu.prof");
}

} // namespace kestrum::cli
