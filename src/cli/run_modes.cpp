#include "cli/run_modes.h"

#include <cstdio>

#include "base/log.h"
#include "llm/client.h"
#include "pipeline/run_outcome.h"
#include "vault/archive_file.h"
#include "vault/export_archive.h"
#include "vault/export_target.h"

namespace kestrum::cli {
namespace {

// Earlier versions wrote the vault into a scratch directory of this name followed by "." and
// six characters before packing it; the pages now go straight into the archive.
constexpr const char* kVaultDir = "obsidian_vault_export_tmp";

Status checkExport(const pipeline::Documenter& d, const std::string& zipPath) {
  if (Status s = vault::refuseStoreAsArchive(zipPath, d.storeManager->FilePath()); !s.ok()) {
    return s;
  }
  // A store file that exists but cannot be read would otherwise export as an empty vault.
  if (d.unreadableStore) return Status(*d.unreadableStore);
  // Refused before anything is written: renaming the archive over a device, a pipe or a
  // link would replace it with a plain file.
  return vault::checkArchiveTarget(zipPath);
}

// Writes the vault's pages straight into the archive, which replaces the target only when
// whole; an export killed at any moment leaves no scratch space behind.
int exportVault(pipeline::Documenter& d, const std::string& zipPath) {
  base::logInfo("Exporting to Obsidian ZIP", {{"path", zipPath}});
  if (Status s = checkExport(d, zipPath); !s.ok()) {
    base::logError("Obsidian export failed", {{"error", s.error()}});
    return 1;
  }
  // What exports killed before they finished left behind; those still running keep theirs
  // locked.
  vault::removeStaleScratchDirs(kVaultDir);
  vault::removeStaleArchiveFiles(zipPath);
  const vault::VaultPages pages(*d.store);
  auto entries = vault::vaultEntries(pages, kVaultDir);
  if (!entries.ok()) {
    base::logError("Obsidian export failed", {{"error", entries.error()}});
    return 1;
  }
  // Every entry carries the store's time, so the same store gives the same archive bytes.
  const std::string& storePath = d.storeManager->FilePath();
  Status s = vault::ZipEntries(*entries, zipPath, {vault::modificationTime(storePath)});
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
    // A refused key ends the run after a phase whose answers are kept: a failed last commit is
    // tried once more.
    if (s.error().code() == ErrorCode::kAuthentication) storeSaved(d);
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
