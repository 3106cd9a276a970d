// A directory walk in lexical order that follows no symbolic link below its root.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/error.h"

namespace kestrum::pipeline {

// Called once per visited path. `isDirectory` is false for a symbolic link below the root,
// whatever it points to; a root that is a link to a directory is walked as that directory. `error` is set when the path could not be examined (then isDirectory is false)
// or when it is a directory that could not be read (its contents are not visited).
using WalkVisitor =
    std::function<void(const std::string& path, bool isDirectory, const std::optional<Error>& error)>;

// Visits `root` (as given) and everything below it, each directory's entries in byte order of
// their names, each path the root joined with the names below it and cleaned.
void walkDirectory(const std::string& root, const WalkVisitor& visit);

}  // namespace kestrum::pipeline
