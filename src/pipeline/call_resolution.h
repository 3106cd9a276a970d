// Which project entity a call names: the nearest function with that name, as the compiler's
// own look-up would find it where the name alone can tell.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "store/records.h"

namespace kestrum::pipeline {

// The forms in which extraction records a call: "f" (plain), "ns::C::f" (qualified),
// "pkg.F" (Go, into an imported package) and ".m" (a method on a receiver).
class CallResolver {
public:
  // `entities` and the ambient texts (path -> text, for the #include lines; may be null)
  // must outlive the resolver.
  CallResolver(const std::vector<store::EntityPtr>& entities,
               const std::map<std::string, std::string>* ambient);

  // The index of the entity whose Name the call stands for, or -1 when the call names no
  // project function or the name leaves a doubt. In order: an exact qualified name; then
  // among the functions the call form allows, those in the caller's file, in its
  // directory (a Go package), for C and C++ in a header the file includes or in a scope
  // enclosing the caller; then the single one in the project. A step that finds functions
  // of more than one name decides: the call is left unresolved. A Go call of an exported
  // method on a receiver of unknown type (".Write") is never resolved.
  int resolve(size_t caller, std::string_view callee) const;

private:
  struct Facts {
    std::string_view dir;
    std::string_view base;  // file name without directories
    std::string_view scope; // C++: the Name before its last "::"
    bool function = false;
    bool method = false;
    bool go = false;
    bool c = false; // C or C++
  };

  int decide(size_t caller, const std::vector<size_t>& candidates) const;
  int unique(size_t caller, const std::vector<size_t>& found) const;

  const std::vector<store::EntityPtr>& entities_;
  std::vector<Facts> facts_;
  std::unordered_map<std::string_view, std::vector<size_t>> byShortName_;
  std::unordered_map<std::string_view, std::vector<size_t>> byName_;
  std::unordered_map<std::string_view, std::unordered_set<std::string>> includes_;
};

} // namespace kestrum::pipeline
