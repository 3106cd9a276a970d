// Which project entity a call names: the nearest function with that name, as the compiler's
// own look-up would find it where the name alone can tell.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "analysis/languages/registry.h"
#include "analysis/receiver_types.h"
#include "records/records.h"

namespace kestrum::pipeline {

// The call rules of the entity's language; an entity of a store that recorded none is taken
// by its path's extension, and as C or C++ when that tells nothing.
analysis::CallRules callRulesOf(const records::EntityData& e);

// The forms in which extraction records a call: "f" (plain), "ns::C::f" (qualified, also a
// C++ member call on a receiver of declared type C), "::f" (a C++ function of the global
// namespace), "pkg.F" (Go, into an imported package; Python, into an imported module), "T.m"
// (Go: a method of type T of the caller's package), "pkg.T.m" (Go: another package's
// type), "F().m" (Go: a method of what function F of the caller's package returns), "x.m" and
// "x->m" (C++: a method on field x of the caller's class) and ".m" (a method on a receiver
// of unknown type). A call names only functions of languages with the caller's call rules
// (languages/registry.h).
class CallResolver {
public:
  // `entities` and the ambient texts (path -> text, for the #include lines; may be null)
  // must outlive the resolver.
  CallResolver(const std::vector<records::EntityPtr>& entities,
               const std::map<std::string, records::Text>* ambient);

  // The index of the entity whose Name the call stands for, or -1 when the call names no
  // project function or the name leaves a doubt. In order: an exact qualified name (but a
  // Python name is looked for from the caller's own module outwards); then
  // among the functions the call form allows, those in the caller's file, in its
  // directory (a Go package), for C and C++ in a header the file includes or in a scope
  // enclosing the caller; then the single one in the project. A step that finds functions
  // of more than one name decides: the call is left unresolved. A Go call of an exported
  // method on a receiver of unknown type (".Write") is never resolved; a C++ one only when
  // the method's name is the project's own and no standard container or string member.
  // A member of a type that has none of that name is looked for in the types it derives
  // from (C++) or embeds (Go).
  int resolve(size_t caller, std::string_view callee) const;

private:
  struct Facts {
    std::string_view dir;
    std::string_view base;  // file name without directories
    std::string_view scope; // C++: the Name before its last "::"
    uint32_t file = 0;      // place numbers (see Places)
    uint32_t dirPlace = 0;
    bool function = false;
    bool method = false;
    analysis::CallRules rules = analysis::CallRules::kCIncludes;
    bool go = false;
    bool c = false; // C or C++
  };
  // What one call may name: the call's form and the caller it comes from.
  struct Call {
    const Facts& from;
    std::string_view callee;
    bool receiver = false;
    bool qualified = false;
    size_t dot = std::string_view::npos;
  };
  // Numbers for the paths, directories, file names and scopes of the entities, so that a
  // function is filed under (short name, place) without building a key per function.
  using Places = std::unordered_map<std::string_view, uint32_t>;
  // (place, function index) pairs, sorted: the functions of one short name at one place are
  // a contiguous run, in entity order.
  using ByPlace = std::vector<std::pair<uint32_t, size_t>>;
  // The functions sharing one short name, in entity order, and by each kind of place.
  struct Bucket {
    std::vector<size_t> all;
    ByPlace byFile, byDir, byBase, byScope;
  };

  bool allows(const Call& call, size_t target) const;
  bool allowsPython(const Call& call, size_t target) const;
  // The functions the call allows at any of `places` in `byPlace`, in entity order.
  void gather(const ByPlace& byPlace, const std::vector<uint32_t>& places, const Call& call,
              std::vector<size_t>& found) const;
  int decide(size_t caller, const Call& call, const Bucket& bucket) const;
  int unique(size_t caller, const std::vector<size_t>& found) const;
  int uniqueInProject(const Call& call, const Bucket& bucket) const;
  int resolvePlain(size_t caller, std::string_view callee) const;
  int resolveAt(size_t caller, std::string_view callee, int depth) const;
  int resolveCpp(size_t caller, std::string_view callee, int depth) const;
  int resolveGo(size_t caller, std::string_view callee, int depth) const;
  // The shape of type entity `index`, read from its body once.
  const analysis::TypeShape& shapeOf(size_t index) const;
  // The project's class or struct the C++ type name `type` names from the caller, or -1.
  int classNamed(size_t caller, std::string_view type) const;
  // The method `method` of class `cls` or of a class it derives from, or -1.
  int memberOf(size_t caller, size_t cls, std::string_view method, int depth) const;
  // Go: the entity of `name` among the caller's package's types (or functions), or -1.
  int goTypeNamed(size_t caller, std::string_view name) const;
  int goFunctionNamed(size_t caller, std::string_view name) const;

  const std::vector<records::EntityPtr>& entities_;
  std::vector<Facts> facts_;
  std::unordered_map<std::string_view, Bucket> byShortName_;
  std::unordered_map<std::string_view, size_t> firstByName_; // a function's Name -> its first
  Places files_, dirs_, bases_, scopes_;
  // Path -> the place numbers of the file names its #include lines name (those of entities).
  std::unordered_map<std::string_view, std::vector<uint32_t>> includes_;
  // Classes and structs (C++) and types (Go) by the last component of their Name.
  std::unordered_map<std::string_view, std::vector<size_t>> typesByShortName_;
  mutable std::mutex shapesLock_;
  mutable std::unordered_map<size_t, analysis::TypeShape> shapes_;
};

} // namespace kestrum::pipeline
