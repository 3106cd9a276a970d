// C++ (and CUDA and HIP sources, and every ".h" header): parsed with its macros masked,
// walked by the shared walk with names qualified by their scopes, linted by cppcheck.
#include "analysis/languages/c_family.h"
#include "analysis/languages/registry.h"

extern "C" const TSLanguage* tree_sitter_cpp();

namespace kestrum::analysis {
namespace {

// ".hip" is C++ when a file is handed over, but the scan does not look for it.
constexpr Extension kExtensions[] = {{".h"},  {".cc"},  {".cpp"}, {".cxx"},
                                     {".cu"}, {".cuh"}, {".hpp"}, {".hip", false}};
// A namespace is an entity of its own kind, so that calls are not credited to it.
constexpr std::string_view kEntityTypes[] = {"function", "struct", "class", "union", "namespace"};
constexpr WalkRules kRules{.cFamily = true, .scopedNames = true};

} // namespace

extern constinit const Language kCppLanguage =
    cFamilyLanguage("cpp", "C++", kExtensions, tree_sitter_cpp, kEntityTypes, &kRules);

} // namespace kestrum::analysis
