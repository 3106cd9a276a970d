// Where the pages of a project live inside the vault, and how names become page file names
// and link targets. Every path here is relative to the vault directory and uses "/".
#pragma once

#include <string>
#include <string_view>

#include "store/records.h"

namespace kestrum::vault {

// A source path relative to the project root: "unknown" for an empty path, the lexical
// relative path when there is one (it starts with ".." for a path outside the root),
// otherwise the path with a leading root text cut off, otherwise the path unchanged.
std::string vaultRelativePath(std::string_view root, std::string_view path);

// The reversible escape of an entity name into a page file name and link target: each of
// "/", "[", "]", "|", "#", "^" and "%" becomes "%" and two upper-case hexadecimal digits,
// and the names "." and ".." become "%2E" and "%2E%2E". Other names stay as they are.
std::string escapeName(std::string_view name);
// The inverse of escapeName.
std::string unescapeName(std::string_view escaped);

// escapeName for every element of a slash-separated path except "." and "..", which keep
// their lexical meaning; "/" stays the separator.
std::string escapePathElements(std::string_view path);

// A wiki-link label: the text itself, or escapeName of it when it holds a character that
// would end or split the link ("[", "]", "|").
std::string linkLabel(std::string_view text);

// Whether a cleaned vault-relative path stays inside the vault directory ("." is the vault
// directory itself).
bool insideVault(std::string_view cleaned);

// The page paths for one project root. Link targets are the page paths themselves.
class VaultLayout {
public:
  explicit VaultLayout(std::string projectRoot) : root_(std::move(projectRoot)) {}

  // "Entities/R": the directory of the pages of the entities of source file `filepath`.
  std::string entityDir(std::string_view filepath) const;
  // "Entities/R/NAME.md".
  std::string entityPage(const store::EntityData& entity) const;
  // "Files/R.md" for the file summary keyed `filepath`.
  std::string filePage(std::string_view filepath) const;
  // "Folders/R.md" for the folder summary keyed `folder`.
  std::string folderPage(std::string_view folder) const;

private:
  std::string escapedRel(std::string_view path) const;
  std::string root_;
};

} // namespace kestrum::vault
