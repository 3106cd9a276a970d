/*
 * Opens a spill file beside the store file and moves the store's large texts into it, leaving the
 * records their small fields in memory. A null spill file leaves every text where it is.
 */
#include "pipeline/spill.h"

#include <filesystem>
#include <string>
#include <vector>

#include "base/heap.h"
#include "base/log.h"

namespace kestrum::pipeline {
namespace {

void spillText(records::Text& t, const std::shared_ptr<base::SpillFile>& spill) {
  // `spilledTo` consumes the text and its result is assigned back in place.
  t = std::move(t).spilledTo(spill);
}

void spillInteractions(std::vector<records::Interaction>& list,
                       const std::shared_ptr<base::SpillFile>& spill) {
  for (records::Interaction& i : list) {
    spillText(i.Prompt, spill);
    spillText(i.Response, spill);
    spillText(i.Reasoning, spill);
  }
}

} // namespace

std::shared_ptr<base::SpillFile> openSpill(const store::Manager& storeManager) {
  std::string dir = std::filesystem::path(storeManager.FilePath()).parent_path().string();
  // A store path with no directory part has an empty parent, so the current directory is used.
  if (dir.empty()) dir = ".";
  auto spill = base::SpillFile::open(dir);
  // Failing to open is logged only at debug level, and the null result makes spillStore do
  // nothing.
  if (!spill.ok()) {
    base::logDebug("Large texts kept in memory", {{"err", spill.error()}});
    return nullptr;
  }
  return *spill;
}

void spillStore(records::ProjectStore& store, const std::shared_ptr<base::SpillFile>& spill) {
  if (!spill) return;
  if (store.Entities) {
    for (auto& [id, e] : *store.Entities) {
      // Null entries are skipped in every table.
      if (!e) continue;
      spillText(e->Body, spill);
      spillInteractions(e->Interactions, spill);
    }
  }
  if (store.FileSummaries) {
    for (auto& [path, f] : *store.FileSummaries)
      if (f) spillInteractions(f->Interactions, spill);
  }
  if (store.FolderSummaries) {
    for (auto& [path, f] : *store.FolderSummaries)
      if (f) spillInteractions(f->Interactions, spill);
  }
  if (store.FileAmbient) {
    for (auto& [path, text] : *store.FileAmbient)
      spillText(text, spill);
  }
  // The texts' memory goes back to the system rather than waiting in the heap.
  base::releaseFreeMemory();
}

} // namespace kestrum::pipeline
