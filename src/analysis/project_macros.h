// What a project's own object-like macros stand for, learnt from the #define lines of its
// C and C++ files, for the few meanings the grammar depends on: opening or closing
// namespaces (fmt's FMT_BEGIN_NAMESPACE is `namespace fmt { inline namespace v11 {`),
// and expanding to attributes or to nothing (LEVELDB_EXPORT). The macro mask
// (macro_mask.h) writes these meanings into the text it hands to the grammar.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kestrum::analysis {

// One #define of an object-like macro, as far as it matters here.
struct MacroDefinition {
  enum class Kind : uint8_t {
    kVanishes, // nothing, or attribute and export tokens only
    kOpens,    // one or more `[inline] namespace a {` (or `extern "C" {`, `export {`)
    kCloses,   // `}` only
    kAlias,    // attribute tokens and the names of other macros
    kOther,    // anything else: never applied
  };
  Kind kind = Kind::kOther;
  // kOpens: the names of the namespaces opened that are not inline, outermost first (a
  // compiler leaves inline namespaces out of qualified names). kAlias: the macros named.
  std::vector<std::string> names;
  int braces = 0; // kCloses: how many

  auto operator<=>(const MacroDefinition&) const = default;
};

// What a macro means once every definition of it in the project is known.
struct MacroMeaning {
  enum class Kind : uint8_t { kVanishes, kOpens, kCloses };
  Kind kind = Kind::kVanishes;
  std::vector<std::string> names; // kOpens: the named namespaces, outermost first
  int braces = 0;                 // kCloses: the most any definition closes
};

using MacroDefinitions = std::map<std::string, std::set<MacroDefinition>>;

// The #defines of object-like macros named in capitals (digits and underscores allowed) in
// one file's text, by name (a name defined in several
// branches of a conditional has several).
MacroDefinitions macroDefinitions(std::string_view text);

// The project's macros with a meaning the mask applies, fixed once made. The meanings depend
// only on the set of definitions, never on the order in which files were read. A name whose
// definitions disagree (FMT_CONSTEXPR: nothing in one branch, `constexpr` in another) has no
// meaning; definitions that all vanish, or that open the same named namespaces (inline ones
// aside) or nothing, or that close braces or nothing, agree. An alias means what the macros
// it names mean when they all vanish.
class ProjectMacros {
public:
  ProjectMacros() = default;
  // From the definitions of each file, in any order.
  explicit ProjectMacros(const std::vector<MacroDefinitions>& files);

  // The meaning of a name, or null.
  const MacroMeaning* find(std::string_view name) const;
  bool empty() const { return meanings_.empty(); }
  // The meanings of the macros the text names, as text: it differs whenever one of them
  // does. Folded into the content hash of a parsed file, so that the file is parsed again
  // when a macro it uses changes in another file, and only then.
  std::string digestFor(std::string_view text) const;

private:
  std::map<std::string, MacroMeaning, std::less<>> meanings_;
};

} // namespace kestrum::analysis
