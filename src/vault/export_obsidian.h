// Writes a stored project as an Obsidian vault: Markdown pages joined by wiki links.
#pragma once

#include <string>

#include "base/error.h"
#include "records/records.h"

namespace kestrum::vault {

// Empties `vaultDir` (creating it with its parents) and writes into it the project page
// "Project_Kestrumation.md", a page per entity under "Entities/", a page per source file (with
// entities or a file record) under "Files/" and a page per folder under "Folders/", planned
// by planVault: every entity has its own page and every name is valid on Linux, Windows and
// macOS. The store is only read; the same store always gives the same bytes. The first
// failure ends the export, leaving the pages written so far.
Status ExportObsidian(const records::ProjectStore& store, const std::string& vaultDir);

} // namespace kestrum::vault
