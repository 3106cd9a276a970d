// A directory walk in lexical order that follows no symbolic link below its root.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/error.h"

namespace kestrum::pipeline {

// Called once per visited path. `isDirectory` is false for a symbolic link below the root,
// whatever it points to; a root that is a link to a directory is walked as that directory. `error`
// is set when the path could not be examined (then isDirectory is false) or when it is a directory
// that could not be read (its contents are not visited).
using WalkVisitor = std::function<void(const std::string& path, bool isDirectory,
                                       const std::optional<Error>& error)>;

// Whether the walk enters a directory below the root (called after the directory's visit).
using DescendTest = std::function<bool(const std::string& path)>;

// Visits `root` (as given) and everything below it, each directory's entries in byte order of
// their names, each path the root joined with the names below it and cleaned. With
// `descend`, a directory below the root for which it returns false is visited but not
// entered.
void walkDirectory(const std::string& root, const WalkVisitor& visit,
                   const DescendTest& descend = nullptr);

// The path with every link resolved, or the cleaned path when it cannot be resolved: one name
// for a file however the walks reached it.
std::string resolvedPath(const std::string& path);

} // namespace kestrum::pipeline
