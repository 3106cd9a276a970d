/*
 * Builds a finding's filing path: root and reported name are joined, then expressed relative to
 * the working directory when relPath succeeds, otherwise kept joined.
 */
#include "analysis/lint_path.h"

#include <unistd.h>

#include <climits>

#include "base/path.h"

namespace kestrum::analysis {

std::string lintFilePath(std::string_view root, std::string_view reported,
                         std::string_view workingDir) {
  std::string joined = base::joinPath({root, reported});
  if (workingDir.empty()) return joined;
  Result<std::string> rel = base::relPath(workingDir, joined);
  return rel.ok() ? std::move(rel).value() : joined;
}

std::string currentWorkingDir() {
  char buf[PATH_MAX];
  // On a getcwd failure the "" returned makes lintFilePath keep paths joined.
  return getcwd(buf, sizeof buf) != nullptr ? std::string(buf) : std::string();
}

} // namespace kestrum::analysis
