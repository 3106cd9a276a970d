#include "cli/regen_command.h"

#include "cli/api_key.h"
#include "cli/context_probe.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "analysis/parser.h"
#include "base/flags.h"
#include "base/log.h"
#include "base/secrets.h"
#include "base/strings.h"
#include "llm/client.h"
#include "llm/config.h"
#include "llm/endpoint_list.h"
#include "pipeline/documenter.h"
#include "pipeline/fitted_query.h"
#include "pipeline/interrupt.h"
#include "pipeline/regenerate.h"
#include "store/manager.h"
#include "store/store_lock.h"

namespace kestrum::cli {
namespace {

// A regeneration sends one long request; each exchange may take up to ten minutes.
constexpr int64_t kRegenTimeoutSeconds = 600;

struct RegenOptions {
  int64_t id = 0;
  int64_t stage = 2;
  std::string database;
  std::string url;
  std::string apiKey;
  std::string model;
  int64_t parallel = 4;
};

void defineFlags(base::FlagSet& flags, RegenOptions& o) {
  flags.int64Var(&o.id, "id", 0, "Entity ID to regenerate");
  flags.intVar(&o.stage, "stage", 2, "Stage to regenerate (2=kestrum, 3=refine)");
  flags.stringVar(&o.database, "database", "kestrum.bin", "Path to the binary store file");
  flags.stringVar(&o.url, "url", "", "OpenAI /v1/ Compatible API base URL (required)");
  flags.stringVar(&o.apiKey, "api-key", "",
                  "OpenAI /v1/ Compatible API key (or OPENAI_API_KEY env)");
  flags.stringVar(&o.model, "model", "", "Model name");
  flags.intVar(&o.parallel, "parallel", 4, "Parallel requests");
}

// The required flags; on a miss writes the message and the usage listing and returns false.
bool checkRequired(const base::FlagSet& flags, const RegenOptions& o) {
  const char* missing = nullptr;
  if (o.id == 0) {
    missing = "Error: -id is required\n";
  } else if (o.url.empty()) {
    missing = "Error: -url is required (OpenAI /v1/ compatible endpoint)\n";
  }
  if (missing == nullptr) return true;
  std::fputs(missing, stderr);
  flags.printUsage();
  return false;
}

void settleEnvironment(RegenOptions& o) {
  if (o.apiKey.empty()) {
    const char* key = std::getenv("OPENAI_API_KEY");
    if (key != nullptr) o.apiKey = key;
  }
  o.model = llm::settleModelName(o.model);
}

std::vector<std::shared_ptr<llm::Client>> makeClients(const RegenOptions& o) {
  std::vector<std::shared_ptr<llm::Client>> clients;
  for (const auto& url : llm::splitEndpoints(o.url)) {
    clients.push_back(std::make_shared<llm::Client>(url, o.apiKey, kRegenTimeoutSeconds));
    clients.back()->Model = o.model;
  }
  return clients;
}

// Regenerates and saves, as one unit of work: an interrupt lets it finish (for a bounded
// time) or abandons it whole, so a stored answer is never left unsaved. A store that cannot be
// saved fails the command: the new summary would otherwise be lost while the exit status
// claimed success.
int regenerate(pipeline::Documenter& d, const RegenOptions& o) {
  std::printf("Regenerating entity %lld stage %lld...\n", static_cast<long long>(o.id),
              static_cast<long long>(o.stage));
  std::fflush(stdout);
  {
    pipeline::WorkGuard unit;
    if (Status s = pipeline::RegenKestrumSingle(d, o.id, o.stage); !s.ok()) {
      base::logPlainLine(fmt::format("Regeneration failed: {}", s.error().message()));
      return 1;
    }
    if (Status s = pipeline::CommitToStore(d); !s.ok()) {
      base::logError("failed to commit store", {{"error", s.error()}});
      return 1;
    }
  }
  std::puts("Regeneration complete.");
  return 0;
}

} // namespace

int runRegen(const std::vector<std::string>& args, std::span<char*> argMemory) {
  RegenOptions o;
  base::FlagSet flags("regen");
  defineFlags(flags, o);
  const Status parsed = flags.parse(args);
  hideFlagValues(argMemory, flags, {"api-key"});
  if (!parsed.ok()) {
    base::logError("Failed to parse arguments", {{"error", parsed.error()}});
    return 1;
  }
  if (!checkRequired(flags, o)) return 1;
  settleEnvironment(o);
  if (!acceptApiKey(o.apiKey)) return 2;
  base::registerUrlSecrets(o.url);
  auto cfg = std::make_shared<const llm::Config>(llm::Default());
  auto manager = store::Manager::NewManager(o.database);
  if (!manager.ok()) {
    base::logPlainLine(fmt::format("Invalid store path: {}", manager.error().message()));
    return 1;
  }
  // Held until the command ends: no other kestrum process writes this store meanwhile.
  const auto lock = store::StoreLock::Acquire(*manager, store::StoreLock::Mode::kExclusive);
  if (!lock.ok()) {
    base::logPlainLine(fmt::format("error: {}", lock.error().message()));
    return 1;
  }
  auto d =
      pipeline::New({"."}, std::make_shared<const store::Manager>(std::move(manager).value()),
                    std::make_shared<const analysis::Parser>(), makeClients(o), cfg, o.parallel);
  if (d->inaccessibleStore) {
    base::logPlainLine(fmt::format("Store could not be read: {}", d->inaccessibleStore->message()));
    return 1;
  }
  // KESTRUM_CONTEXT_TOKENS when set, else what an earlier run kept in the store; otherwise a
  // refusal for size teaches it. No probe requests: one exchange does not warrant them.
  d->context->setContextTokens(
      settleContextTokens(o.url, o.apiKey, kRegenTimeoutSeconds, /*probe=*/false));
  pipeline::adoptStoredContext(*d);
  pipeline::watchForStop(d.get(), pipeline::StopPolicy::kRegenerate);
  const int status = regenerate(*d, o);
  pipeline::watchForStop(nullptr);
  return status;
}

} // namespace kestrum::cli
