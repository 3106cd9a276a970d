#include "cli/run_doc.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "analysis/parser.h"
#include "base/duration.h"
#include "base/flags.h"
#include "base/log.h"
#include "base/quote.h"
#include "base/secrets.h"
#include "base/strings.h"
#include "cli/api_key.h"
#include "cli/context_probe.h"
#include "cli/cpu_profile.h"
#include "cli/doc_flags.h"
#include "cli/endpoint_bounds.h"
#include "cli/help_text.h"
#include "cli/run_modes.h"
#include "cli/slot_probe.h"
#include "cli/version.h"
#include "llm/client.h"
#include "llm/config.h"
#include "llm/endpoint_list.h"
#include "pipeline/documenter.h"
#include "pipeline/fitted_query.h"
#include "pipeline/interrupt.h"
#include "store/store_lock.h"

namespace kestrum::cli {
namespace {

constexpr const char* kDefaultStore = "kestrum.bin";

std::optional<int> logLevelOf(const std::string& name) {
  if (name == "debug") return static_cast<int>(base::LogLevel::kDebug);
  if (name == "info") return static_cast<int>(base::LogLevel::kInfo);
  if (name == "warn") return static_cast<int>(base::LogLevel::kWarn);
  if (name == "error") return static_cast<int>(base::LogLevel::kError);
  if (name == "none") return base::kLogLevelNone;
  return std::nullopt;
}

// Threads and in-flight requests per count: a value far above this only exhausts the
// process table or floods the server, whether typed by the user or reported by /slots.
constexpr int64_t kMaxCount = kMaxRequestWorkers;

// A value that must lie in [1, kMaxCount]; anything outside is replaced with a warning that
// names the value used.
int64_t withinBounds(const char* option, int64_t value) {
  if (value < 1) {
    base::logWarn("Option value below 1; using 1", {{"option", option}, {"value", value}});
    return 1;
  }
  if (value > kMaxCount) {
    base::logWarn("Option value too large; capped",
                  {{"option", option}, {"value", value}, {"using", kMaxCount}});
    return kMaxCount;
  }
  return value;
}

// Whether the run asks a model (a dry run renders the prompts it would send).
bool asksModel(const DocOptions& o) { return !o.analysisOnly && o.exportPath.empty(); }

// Each endpoint's probe, in order, when the run asks a model at a URL; else none.
std::vector<SlotProbe> probeRun(const DocOptions& o, const std::vector<std::string>& endpoints) {
  if (!asksModel(o) || o.url.empty()) return {};
  return probeEndpoints(endpoints, o.apiKey, o.timeout);
}

// Whether an endpoint refused the key outright: no request of the run could succeed, so it
// ends before anything is made. A dry run sends nothing and only says so.
bool refusesCredentials(const DocOptions& o, const std::vector<SlotProbe>& probes) {
  for (const SlotProbe& probe : probes) {
    if (!probe.credentialsRefused) continue;
    if (o.dryRun) {
      base::logWarn("LLM endpoint refused the credentials (check -k/--api-key or "
                    "OPENAI_API_KEY)",
                    {{"url", probe.url}, {"error", *probe.credentialsRefused}});
      continue;
    }
    base::logError("LLM endpoint refused the credentials (check -k/--api-key or "
                   "OPENAI_API_KEY); nothing is asked",
                   {{"url", probe.url}, {"error", *probe.credentialsRefused}});
    return true;
  }
  return false;
}

// The request limit of each endpoint: the option for every one, or each one's own slot
// probe (1 where it fails), or 1. An option above the slots an endpoint reports is kept,
// with a warning: the requests beyond them wait in the server's queue.
std::vector<int64_t> settleSlots(const DocOptions& o, const std::vector<std::string>& endpoints,
                                 const std::vector<SlotProbe>& probes) {
  if (o.parallel == -1 && !probes.empty()) {
    std::vector<int64_t> slots;
    for (const SlotProbe& probe : probes) {
      if (probe.slots >= 1) {
        base::logInfo("Auto-detected LLM slots",
                      {{"url", probe.url}, {"slots", probe.slots}, {"source", probe.source}});
        slots.push_back(withinBounds("parallel", probe.slots));
      } else if (probe.refusedStatus != 0) {
        base::logWarn("LLM server refused the slot probe's credentials; defaulting to serial "
                      "mode. Use -p N to set manually.",
                      {{"url", probe.url}, {"status", probe.refusedStatus}});
        slots.push_back(1);
      } else {
        base::logWarn(
            "Failed to detect LLM slots (only supported by llama-server/llama.cpp). Defaulting "
            "to serial mode. Use -p N to set manually.",
            {{"url", probe.url}});
        slots.push_back(1);
      }
    }
    return slots;
  }
  int64_t each = o.parallel;
  // An export or an analysis asks no model: nothing to say about parallel requests.
  if (each == -1 && asksModel(o)) {
    base::logWarn(
        "Parallelism auto-detect skipped (no LLM endpoint); defaulting to serial mode. Use -p N "
        "to set manually.");
  }
  if (each == -1) each = 1;
  each = withinBounds("parallel", each);
  for (const SlotProbe& probe : probes) {
    if (probe.slots >= 1 && each > probe.slots) {
      base::logWarn("More parallel requests than the LLM server has slots; the extra requests "
                    "wait in its queue",
                    {{"url", probe.url}, {"parallel", each}, {"slots", probe.slots}});
    }
  }
  return std::vector<int64_t>(endpoints.size(), each);
}

// The slots each endpoint's server reports, in order (0: unknown).
std::vector<int64_t> reportedSlots(const std::vector<SlotProbe>& probes, size_t endpoints) {
  std::vector<int64_t> slots(endpoints, 0);
  for (size_t i = 0; i < probes.size() && i < endpoints; ++i)
    slots[i] = std::max<int64_t>(0, probes[i].slots);
  return slots;
}

// "outputs/kestrum.bin" unless a store path was given; creates "outputs" for it.
std::optional<std::string> settleStorePath(const DocOptions& o, const base::FlagSet& flags) {
  if (flags.wasSet("database") || flags.wasSet("db") || o.database != kDefaultStore) {
    return o.database;
  }
  const std::string path = std::string("outputs/") + kDefaultStore;
  struct stat st {};
  if (::mkdir("outputs", 0755) != 0 &&
      !(errno == EEXIST && ::stat("outputs", &st) == 0 && S_ISDIR(st.st_mode))) {
    const int err = errno == EEXIST ? ENOTDIR : errno;
    base::logError("Failed to create outputs directory",
                   {{"error", std::string("mkdir outputs: ") + std::strerror(err)}});
    return std::nullopt;
  }
  base::logInfo("Using default store path", {{"path", path}});
  return path;
}

// One client per endpoint. Connections beyond the slots a server reports are not kept for
// reuse: a request waiting in its queue needs none afterwards, and an idle kept-alive
// connection holds one of the server's HTTP threads.
std::vector<std::shared_ptr<llm::Client>> makeClients(const DocOptions& o,
                                                      const std::vector<std::string>& endpoints,
                                                      const std::vector<int64_t>& serverSlots) {
  std::vector<std::shared_ptr<llm::Client>> clients;
  for (size_t i = 0; i < endpoints.size(); ++i) {
    llm::HttpClientOptions http;
    http.timeout = std::chrono::seconds(o.timeout > 0 ? o.timeout : 0);
    http.maxReplyBytes = llm::maxReplyBytesFromEnv();
    if (i < serverSlots.size() && serverSlots[i] > 0) {
      http.maxIdleConnections = static_cast<size_t>(serverSlots[i]);
    }
    clients.push_back(std::make_shared<llm::Client>(endpoints[i], o.apiKey,
                                                    std::make_shared<llm::HttpClient>(http)));
    clients.back()->Model = o.model;
  }
  return clients;
}

// The first root that does not exist or is not a directory, as the error to print.
std::optional<std::string> badRoot(const std::vector<std::string>& roots) {
  for (const auto& root : roots) {
    struct stat st {};
    if (::stat(root.c_str(), &st) != 0) {
      return fmt::format("error: root {} does not exist", base::goQuote(root));
    }
    if (!S_ISDIR(st.st_mode)) {
      return fmt::format("error: root {} is not a directory", base::goQuote(root));
    }
  }
  return std::nullopt;
}

} // namespace

int runDoc(const std::string& program, const std::vector<std::string>& args,
           std::span<char*> argMemory) {
  const auto started = std::chrono::steady_clock::now();
  base::FlagSet flags(program);
  DocOptions o;
  registerDocFlags(flags, o);
  const Status parsed = flags.parse(args);
  hideFlagValues(argMemory, flags, {"api-key", "k"});
  if (!parsed.ok()) return 2;
  const std::optional<int> level = logLevelOf(o.logLevel);
  if (!level) {
    std::fprintf(stderr, "Invalid log level: %s (valid: none, debug, info, warn, error)\n",
                 o.logLevel.c_str());
    return 1;
  }
  base::installTextLogger(*level);
  base::logDebug(
      "Configuration loaded",
      {{"root", o.root}, {"dryRun", o.dryRun}, {"logLevel", o.logLevel}, {"parallel", o.parallel}});
  if (o.profile) {
    Status s = startCPUProfile();
    if (!s.ok()) {
      base::logInfo(s.error().message());
      return 1;
    }
  }
  if (o.version || o.versionShort) {
    std::printf("kestrum (%s)\n", kVersion);
    return 0;
  }
  if (o.apiKey.empty()) {
    const char* env = std::getenv("OPENAI_API_KEY");
    o.apiKey = env == nullptr ? "" : env;
  }
  if (!acceptApiKey(o.apiKey)) return 2;
  base::registerUrlSecrets(o.url);
  if (o.dryRun) base::logInfo("Dry run enabled: prompts will be validated but not sent to LLM");
  if (o.help || o.helpLong) {
    std::fputs(kHelpText, stdout);
    return 0;
  }
  if (o.url.empty() && !o.analysisOnly && o.exportPath.empty() && !o.dryRun) {
    std::fputs("error: -u, --url is required (OpenAI /v1/ compatible endpoint); omit it only with "
               "--analysis-only, --export, or --dry-run\n",
               stderr);
    flags.printUsage();
    return 2;
  }
  if (o.timeout < 0) {
    std::fprintf(stderr,
                 "error: -to, --timeout must be 0 (no limit) or a number of seconds, not %lld\n",
                 static_cast<long long>(o.timeout));
    return 2;
  }
  // Refused before anything is made: an empty path would put the lock and the linters' files
  // in the working directory and fail only when the store is saved.
  if (o.database.empty()) {
    std::fputs("error: -db, --database must not be empty\n", stderr);
    flags.printUsage();
    return 2;
  }
  RunSettings run;
  run.roots = base::splitString(o.root, ",");
  // A mistyped root would otherwise document nothing and overwrite the stored project with it.
  if (o.exportPath.empty()) {
    if (const std::optional<std::string> bad = badRoot(run.roots)) {
      std::fprintf(stderr, "%s\n", bad->c_str());
      return 2;
    }
  }
  if (!o.exclude.empty()) run.excludes = base::splitString(o.exclude, ",");
  std::vector<std::string> endpoints = distinctEndpoints(llm::splitEndpoints(o.url));
  // Every run that asks a model probes its endpoints once, before anything is made: for the
  // slots (compared with an explicit -p), the context, and whether the key is taken.
  std::vector<SlotProbe> probes = probeRun(o, endpoints);
  if (refusesCredentials(o, probes)) return 1;
  std::vector<int64_t> slots = settleSlots(o, endpoints, probes);
  boundPool(endpoints, slots, requestWorkerLimit(raiseDescriptorLimit()));
  // Endpoints the bounds left out of the pool count no more.
  if (probes.size() > endpoints.size()) probes.resize(endpoints.size());
  const std::vector<int64_t> serverSlots = reportedSlots(probes, endpoints.size());
  // The first endpoint is the home of the project phase's request.
  run.parallel = slots.empty() ? 1 : slots.front();
  run.workers = withinBounds("workers", o.workers);
  o.model = llm::settleModelName(o.model);
  const std::optional<std::string> storePath = settleStorePath(o, flags);
  if (!storePath) return 1;
  struct stat st {};
  if (!o.exportPath.empty() && ::stat(storePath->c_str(), &st) != 0) {
    std::fprintf(stderr,
                 "error: store %s not found; run kestrum first or pass -db to point at the store\n",
                 base::goQuote(*storePath).c_str());
    return 1;
  }
  auto cfg = std::make_shared<const llm::Config>(llm::Default());
  auto manager = store::Manager::NewManager(*storePath);
  if (!manager.ok()) {
    base::logError("Invalid store path", {{"error", manager.error()}});
    return 1;
  }
  // Held until the process ends: one writer per store, readers (an export) side by side.
  const auto lock =
      store::StoreLock::Acquire(*manager, o.exportPath.empty() ? store::StoreLock::Mode::kExclusive
                                                               : store::StoreLock::Mode::kShared);
  if (!lock.ok()) {
    std::fprintf(stderr, "error: %s\n", lock.error().message().c_str());
    return 1;
  }
  auto d =
      pipeline::New(run.roots, std::make_shared<const store::Manager>(std::move(manager).value()),
                    std::make_shared<const analysis::Parser>(),
                    makeClients(o, endpoints, serverSlots), cfg, run.parallel);
  if (d->inaccessibleStore) {
    base::logError("Store could not be read",
                   {{"path", *storePath}, {"error", *d->inaccessibleStore}});
    return 1;
  }
  pipeline::setEndpointSlots(*d, slots);
  d->DiscoveryThreads = run.workers;
  d->Verbose = o.logLevel == "debug";
  d->DryRun = o.dryRun;
  // The servers' own figure stands against refusals that name none.
  if (const RunContext context = settleContext(probes); context.reportedByServers) {
    d->context->setServerContextTokens(context.tokens);
  } else {
    d->context->setContextTokens(context.tokens);
  }
  pipeline::adoptStoredContext(*d);
  d->ExcludeDirs = run.excludes;
  d->ExcludeGitignore = o.excludeGitignore;
  // An export writes nothing to the store: a stop has nothing to save there and ends it at
  // once, its unfinished archive going with the process.
  if (o.exportPath.empty()) {
    pipeline::watchForStop(d.get(), o.analysisOnly ? pipeline::StopPolicy::kAnalysis
                                                   : pipeline::StopPolicy::kDocument);
  }
  const int status = runMode(*d, o, run);
  pipeline::mainFinished();
  pipeline::watchForStop(nullptr);
  if (status != 0 && status != kExitItemsFailed) return status;
  stopCPUProfile();
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::steady_clock::now() - started);
  std::printf("\nTotal Process Wall Time: %s\n", base::compactDuration(elapsed).c_str());
  return status;
}

} // namespace kestrum::cli
