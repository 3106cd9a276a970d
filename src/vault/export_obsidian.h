// Writes a stored project as an Obsidian vault: Markdown pages joined by wiki links.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "records/records.h"
#include "vault/vault_plan.h"

namespace kestrum::vault {

// One page of the vault: its path inside the vault and how to make its text.
struct VaultPage {
  std::string path;
  // The error context when the page's directory cannot be made; empty for a page that lies
  // directly in the vault directory.
  std::string_view dirContext;
  std::function<std::string()> text;
};

// Every page of a store's vault, planned once; a page's text is made when it is asked for,
// so the pages of a large store are never all in memory. Lives as long as the store.
class VaultPages {
public:
  explicit VaultPages(const records::ProjectStore& store);
  const std::vector<VaultPage>& pages() const { return pages_; }

private:
  std::unique_ptr<const VaultPlan> plan_; // on the heap: the page texts point into it
  std::vector<VaultPage> pages_;
};

// Refuses a page path that would lie outside the vault, whatever the store holds: "refusing
// to write VAULT/PATH: outside the vault directory".
Status checkInsideVault(const std::string& vault, const std::string& page);

// Empties `vaultDir` (creating it with its parents) and writes into it the project page
// "Project_Kestrumation.md", a page per entity under "Entities/", a page per source file (with
// entities or a file record) under "Files/" and a page per folder under "Folders/", planned
// by planVault: every entity has its own page and every name is valid on Linux, Windows and
// macOS. The store is only read; the same store always gives the same bytes. The first
// failure ends the export, leaving the pages written so far.
Status ExportObsidian(const records::ProjectStore& store, const std::string& vaultDir);

} // namespace kestrum::vault
