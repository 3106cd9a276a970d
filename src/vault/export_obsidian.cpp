/*
 * Builds the list of a store's vault pages from a plan made once, then writes those pages into a
 * directory in list order. VaultPages keeps the plan on the heap, and each page's text closure
 * holds raw pointers into that plan and into the store's analysis, so the closures must not run
 * after the VaultPages or the store is gone. ExportObsidian clears and recreates the target, then
 * for each page checks its path, makes its directory when the page has a directory context, and
 * writes its text.
 */
#include "vault/export_obsidian.h"

#include <fmt/format.h>

#include "base/path.h"
#include "vault/fs_ops.h"
#include "vault/pages.h"
#include "vault/vault_paths.h"

namespace kestrum::vault {

// The pages go in a fixed order: the project page, every entity page grouped by file in the plan's
// file order, then the file pages, then the folder pages. The export writes them in this order.
VaultPages::VaultPages(const records::ProjectStore& store)
    : plan_(std::make_unique<const VaultPlan>(planVault(store))) {
  // The closures capture this heap address rather than `this`, so it stays valid when VaultPages
  // is moved, because only the unique_ptr moves.
  const VaultPlan* plan = plan_.get();
  const records::AnalysisReport* analysis = &store.Analysis;
  pages_.push_back(
      {std::string(kProjectPage), {}, [plan, analysis] { return projectPage(*analysis, *plan); }});
  for (const auto& [path, file] : plan->files) {
    for (const records::EntityData* entity : file.entities) {
      // map::at throws std::out_of_range if the plan gave this entity no page.
      pages_.push_back({plan->entityPages.at(entity->ID), "failed to create entity dir",
                        [plan, entity] { return entityPage(*entity, *plan); }});
    }
  }
  for (const auto& [path, file] : plan->files) {
    const FilePlan* f = &file;
    pages_.push_back(
        {file.page, "failed to create file dir", [plan, f] { return filePage(*f, *plan); }});
  }
  for (const auto& [key, folder] : plan->folders) {
    const FolderKey* k = &key;
    const FolderPlan* f = &folder;
    pages_.push_back({folder.page, "failed to create folder dir",
                      [plan, k, f] { return folderPage(*k, *f, *plan); }});
  }
}

// Page names are planned so that none climbs out, but nothing may ever be written outside
// the vault, whatever the store holds.
Status checkInsideVault(const std::string& vault, const std::string& page) {
  if (insideVault(base::cleanPath(page))) return {};
  return Error(fmt::format("refusing to write {}/{}: outside the vault directory", vault, page));
}

Status ExportObsidian(const records::ProjectStore& store, const std::string& vaultDir) {
  // Clearing first means no page from an earlier export survives. A directory that does not exist
  // yet is no error for removeTree.
  if (Status s = removeTree(vaultDir); !s.ok()) {
    return Error::wrap(fmt::format("failed to clear output directory {}", vaultDir), s.error());
  }
  if (Status s = makeDirs(vaultDir); !s.ok()) {
    return Error::wrap(fmt::format("failed to create output directory {}", vaultDir), s.error());
  }
  const VaultPages pages(store);
  for (const VaultPage& page : pages.pages()) {
    // The path is checked before any directory is made, so a path that climbs out of the vault
    // creates nothing.
    if (Status s = checkInsideVault(vaultDir, page.path); !s.ok()) return s;
    if (!page.dirContext.empty()) {
      const std::string dir = base::joinPath({vaultDir, base::dirPart(page.path)});
      if (Status s = makeDirs(dir); !s.ok()) {
        return Error::wrap(fmt::format("{} {}", page.dirContext, dir), s.error());
      }
    }
    if (Status s = writeWholeFile(base::joinPath({vaultDir, page.path}), page.text()); !s.ok()) {
      return s;
    }
  }
  return {};
}

} // namespace kestrum::vault
