// Lexical operations on slash-separated paths, with the results Go's path/filepath package
// gives on Unix. Nothing here touches the file system.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kestrum::base {

// The shortest equivalent path: repeated "/" collapsed, "." elements dropped, "name/.."
// pairs removed, ".." at the start of an absolute path dropped. "" becomes ".".
std::string cleanPath(std::string_view path);

// The non-empty elements joined with "/" and cleaned; "" when every element is empty.
std::string joinPath(std::initializer_list<std::string_view> elements);
std::string joinPath(const std::vector<std::string>& elements);

// Everything before the last "/", cleaned ("." when there is no "/"). dirPart("a/b") is "a",
// dirPart("/a") is "/", dirPart("a/b/") is "a/b".
std::string dirPart(std::string_view path);

// The last element, trailing slashes ignored: basePart("a/b/") is "b"; "" gives "." and a
// path of only slashes gives "/".
std::string basePart(std::string_view path);

// The extension of the last element, from its last "." on ("" when it has none).
std::string extPart(std::string_view path);

bool isAbsPath(std::string_view path);

// A path that, joined to `base`, gives `target` lexically (filepath.Rel). Both are cleaned
// first; equal paths give ".". Fails with "Rel: can't make TARGET relative to BASE" (the
// texts as given) when exactly one of them is absolute or when `base` would have to climb
// out of a ".." element.
Result<std::string> relPath(std::string_view base, std::string_view target);

// Whether `path` is `dir` itself or lies below it, judged lexically on the cleaned texts
// (no symbolic links are followed): isWithinPath("out", "out/a/../b") holds,
// isWithinPath("out", "out/../x") and isWithinPath("out", "/out/a") do not.
bool isWithinPath(std::string_view dir, std::string_view path);

} // namespace kestrum::base
