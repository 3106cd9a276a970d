// Page and folder names that every file system and Obsidian accept, and their allocation so
// that no two entries of one vault directory collide, not even on a case-insensitive system.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace kestrum::vault {

// Longest name element (in bytes) before ".md" or a " (N)" suffix is added; longer names are
// shortened. Leaves room under the 255-byte limit of common file systems.
inline constexpr size_t kMaxNameBytes = 120;

// A name element valid on Linux, Windows and macOS and inside an Obsidian link: each character
// of "\ / : * ? \" < > | # ^ [ ] %", each control character, a leading "." (Obsidian hides dot
// files) and trailing dots and spaces become "%" and two upper-case hexadecimal digits; a
// Windows device name (CON, NUL, COM1, …, with or without extension) gets its first character
// escaped; an empty name becomes "(unnamed)". A result longer
// than kMaxNameBytes keeps a prefix and ends with "~" and eight hexadecimal digits of the
// SHA-256 of the name, so distinct long names stay apart.
std::string safeName(std::string_view name);

// The name with the letters of every script in one case ("Φ" and "φ", "Ä" and "ä", "ς" and
// "σ" alike), as case-insensitive file systems compare names: the form two names are
// compared in. Bytes that are no UTF-8 are kept as they are.
std::string foldCase(std::string_view name);

// Hands out the entries of the vault's directories. Directories are found again by an identity
// (the same source folder always gives the same vault folder); files are always new entries.
// A wanted name already taken in its directory (compared by foldCase) gets " (2)", " (3)", …
// before the extension. Results depend only on the order of the calls.
class NameAllocator {
public:
  // Reserves `name` in `dir` (for fixed entries such as the top-level folders).
  void reserve(const std::string& dir, const std::string& name);
  // The path of the sub-directory of `dir` for `identity`, allocating it as `wanted` (already
  // safe) the first time.
  std::string directory(const std::string& dir, const std::string& identity,
                        const std::string& wanted);
  // A new file path in `dir` named `wanted` (already safe) followed by `extension`.
  std::string file(const std::string& dir, const std::string& wanted, std::string_view extension);

private:
  std::string claim(const std::string& dir, const std::string& wanted, std::string_view extension);
  std::map<std::string, std::set<std::string>> taken_; // directory → folded names
  std::map<std::pair<std::string, std::string>, std::string> dirs_;
};

} // namespace kestrum::vault
