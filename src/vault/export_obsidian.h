// Writes a stored project as an Obsidian vault: Markdown pages joined by wiki links.
#pragma once

#include <string>

#include "base/error.h"
#include "store/records.h"

namespace kestrum::vault {

// Empties `vaultDir` (creating it with its parents) and writes into it the project page
// "Project_Kestrumation.md", a page per entity under "Entities/", a page per file summary
// with text under "Files/" and a page per folder summary with text under "Folders/". The
// store is only read. Walks go by entity ID and by table key, so the same store always
// gives the same bytes. The first failure ends the export, leaving the pages written so far;
// a page or directory that would lie outside `vaultDir` is refused with an error naming it.
Status ExportObsidian(const store::ProjectStore& store, const std::string& vaultDir);

} // namespace kestrum::vault
