// Reads arbitrary bytes as an ignore file (and its first line as an exclude entry), then asks
// the resulting filter about fixed paths and about paths made from the input itself.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "analysis/file_filter.h"
#include "fuzz_input.h"

using namespace kestrum;

namespace {

const std::vector<std::string> kPaths = {
    "main.go",          "pkg/cache.go",        "a/b/c/d.cpp",
    ".git/config",      "vendor/x/y.c",        "src/",
    "build/out/gen.h",  "./docs/readme.md",    "../up/file.cc",
    "dir/sub/",         "\xff\xfe/bad\x80.go", "a//b/./c/../d.hpp",
    "/abs/path/lib.cu", "name with space.h",   "x.c"};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::MemoryFile file;
  const std::string_view text = fuzz::asText(data, size);
  analysis::GitignoreLoad load = analysis::LoadGitignore(file.fill(text));
  for (const analysis::GitignorePattern& p : load.patterns)
    fuzz::require(p.regex != nullptr);

  const std::string firstLine(text.substr(0, text.find('\n')));
  // The translation alone must accept any text.
  (void)analysis::patternToRegex(firstLine);
  analysis::Filter filter = analysis::NewFilter({firstLine, "vendor"}, std::move(load.patterns));

  std::vector<std::string> paths = kPaths;
  paths.push_back(firstLine);
  paths.push_back(firstLine + "/x.go");
  for (const std::string& path : paths) {
    const bool excluded = filter.isExcluded(path);
    const bool included = filter.IsIncluded(path, false);
    // An excluded file is never included, and a directory never is.
    fuzz::require(!(excluded && included));
    fuzz::require(!filter.IsIncluded(path, true));
    (void)filter.IsSupported(path);
  }
  return 0;
}
