// Source paths relative to the project root, and texts made safe for wiki links.
#pragma once

#include <string>
#include <string_view>

namespace kestrum::vault {

// A source path relative to the project root: "unknown" for an empty path, the lexical
// relative path when there is one (it starts with ".." for a path outside the root),
// otherwise the path with a leading root text cut off, otherwise the path unchanged.
std::string vaultRelativePath(std::string_view root, std::string_view path);

// The inverse of the "%" escapes of safeName (page_names.h) for a name that was not shortened.
std::string unescapeName(std::string_view escaped);

// A wiki-link label as a reader should see it: "[", "]" and "|", which would end or split the
// link, become their full-width forms "［", "］" and "｜"; control characters become spaces.
std::string linkLabel(std::string_view text);

// Text from the model (or a source file) as a page shows it: control characters other than
// tab and newline (NUL, ESC, carriage return, DEL, the C1 range) are left out. A reader's
// terminal or editor would otherwise act on them, and a NUL ends the page for some tools.
std::string pageText(std::string_view text);

// Whether a cleaned vault-relative path stays inside the vault directory ("." is the vault
// directory itself).
bool insideVault(std::string_view cleaned);

} // namespace kestrum::vault
