// The ignore files that git applies to a directory inside a repository besides the directory's
// own: the .gitignore files of the directories above it up to the repository's top, and the
// repository's info/exclude file.
#pragma once

#include <string>
#include <vector>

#include "analysis/file_filter.h"

namespace kestrum::analysis {

// The patterns of every ignore file that lies above `top` within its git repository, in
// git's order of precedence, lowest first: info/exclude, then the .gitignore files from the
// repository's top down to `top`'s parent. Each pattern's `prefix` is `top`'s path below the
// ignore file's directory. Nothing when `top` is in no repository. Files that are missing or
// cannot be read are skipped; so are lines that cannot be read.
std::vector<GitignorePattern> LoadEnclosingIgnores(const std::string& top);

} // namespace kestrum::analysis
