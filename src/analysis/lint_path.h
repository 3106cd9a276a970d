// The path under which a linter finding is filed.
#pragma once

#include <string>
#include <string_view>

namespace kestrum::analysis {

// `root` and the file name a linter reported, joined with "/" and cleaned; made relative to
// `workingDir` when the two can be related lexically (both absolute or both relative),
// otherwise left as joined. With the root "." this is the path discovery records
// ("pkg/util.go"); with an absolute root it is relative to the working directory.
std::string lintFilePath(std::string_view root, std::string_view reported,
                         std::string_view workingDir);

// The process's working directory, or "" when it cannot be read.
std::string currentWorkingDir();

} // namespace kestrum::analysis
