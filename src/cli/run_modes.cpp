#include "cli/run_modes.h"

#include <cstdio>
#include <filesystem>

#include "base/log.h"
#include "llm/client.h"
#include "pipeline/run_outcome.h"
#include "vault/export_obsidian.h"
#include "vault/export_target.h"
#include "vault/zip_vault.h"

namespace kestrum::cli {
namespace {

constexpr const char* kVaultDir = "obsidian_vault_export_tmp";

void removeScratch(const std::string& dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (ec) {
    base::logWarn("Failed to remove temp vault directory",
                  {{"error", "unlinkat " + dir + ": " + ec.message()}});
  }
}

// Writes the vault into a directory of its own (concurrent exports never share one), packs it
// and removes the directory, whether or not the export succeeded.
int exportVault(pipeline::Documenter& d, const std::string& zipPath) {
  base::logInfo("Exporting to Obsidian ZIP", {{"path", zipPath}});
  const std::string& storePath = d.storeManager->FilePath();
  Status s = vault::refuseStoreAsArchive(zipPath, storePath);
  // A store file that exists but cannot be read would otherwise export as an empty vault.
  if (s.ok() && d.unreadableStore) s = Status(*d.unreadableStore);
  auto dir = s.ok() ? vault::makeScratchDir(kVaultDir) : Result<std::string>(s.error());
  if (!dir.ok()) {
    base::logError("Obsidian export failed", {{"error", dir.error()}});
    return 1;
  }
  s = vault::ExportObsidian(*d.store, *dir);
  if (!s.ok()) {
    base::logError("Obsidian export failed", {{"error", s.error()}});
    removeScratch(*dir);
    return 1;
  }
  // Every entry carries the store's time, so the same store gives the same archive bytes.
  s = vault::ZipObsidianVault(*dir, zipPath, {vault::modificationTime(storePath)});
  removeScratch(*dir);
  if (!s.ok()) {
    base::logError("Obsidian ZIP failed", {{"error", s.error()}});
    return 1;
  }
  base::logInfo("Obsidian ZIP export complete", {{"path", zipPath}});
  return 0;
}

int analyze(pipeline::Documenter& d, const RunSettings& run) {
  base::logInfo("Starting analysis (LLM disabled)", {{"roots", run.roots}});
  Status s = pipeline::AnalyzeProject(d);
  if (!s.ok()) {
    base::logError("Analysis failed", {{"error", s.error()}});
    return 1;
  }
  d.PrintTimingReport();
  base::logInfo("Analysis complete");
  return 0;
}

// A commit that failed at the end of the run is tried once more: the answers since the last
// good commit exist only in memory.
bool storeSaved(pipeline::Documenter& d) {
  bool failed = false;
  {
    pipeline::Documenter::Lock lock(d);
    failed = d.lastSaveFailed;
  }
  if (!failed) return true;
  // The phases are over: connections kept for reuse only hold descriptors the save may need.
  for (const auto& client : d.llm) {
    if (client && client->HTTPClient) client->HTTPClient->closeIdle();
  }
  Status saved = pipeline::CommitToStore(d);
  if (saved.ok()) return true;
  base::logError("Store could not be saved",
                 {{"path", d.storeManager->FilePath()}, {"error", saved.error()}});
  return false;
}

int document(pipeline::Documenter& d, const DocOptions& o, const RunSettings& run) {
  base::logInfo("Starting documentation process", {{"roots", run.roots}});
  Status s = pipeline::DocumentProject(d, o.startPhase);
  if (!s.ok()) {
    base::logError("Documentation failed", {{"error", s.error()}});
    std::printf("%s\n", pipeline::outcomeLine(d).c_str());
    return 1;
  }
  d.PrintTimingReport();
  std::printf("%s\n", pipeline::outcomeLine(d).c_str());
  std::fflush(stdout);
  if (!storeSaved(d)) return 1;
  if (const int64_t failed = pipeline::failedItems(d); failed > 0) {
    base::logWarn("Documentation incomplete; the same command asks the failed items again",
                  {{"failed", failed}});
    return kExitItemsFailed;
  }
  base::logInfo("Documentation complete");
  return 0;
}

} // namespace

int runMode(pipeline::Documenter& d, const DocOptions& o, const RunSettings& run) {
  if (!o.exportPath.empty()) return exportVault(d, o.exportPath);
  if (o.analysisOnly) return analyze(d, run);
  return document(d, o, run);
}

} // namespace kestrum::cli
