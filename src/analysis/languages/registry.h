// The languages kestrum parses, one entry each, every entry defined in its own file beside
// this one (c.cpp, cpp.cpp, go.cpp, python.cpp) and listed once in registry.cpp. Whatever
// depends on a file's or an entity's language (the scan's extension test, the parser's
// grammar, the walk, signatures, call look-up, the linters, the prompts) asks here.
#pragma once

#include <tree_sitter/api.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "analysis/entity_walk.h"

namespace kestrum::analysis {

// An extension a language claims, with its leading dot, matched case-sensitively when a
// file's language is decided. `scanned`: the scan's file filter admits it (matched there
// lower-cased). An extension that is not scanned (".hip") is parsed and linted as its
// language's when such a file is handed over, but a scan never finds one.
struct Extension {
  std::string_view text;
  bool scanned = true;
};

// How pipeline/call_resolution matches a call to a function of the project. A call only ever
// names a function of a language with the same rules.
enum class CallRules : uint8_t {
  // Go: a plain call stays in its package directory; "pkg.F" names a function of an imported
  // package's directory; an exported method on a receiver of unknown type is never resolved.
  kGoPackages,
  // C and C++, one family: the included headers and the enclosing "::" scopes widen the search.
  kCIncludes,
  // Python: a plain call stays in its module; "mod.f" names a module-level function of the
  // module mod (mod.py or mod/__init__.py); "C.m" names the method m of class C.
  kPythonModules,
};

// The outside program that lints a language's files, run once for all languages naming it.
enum class Linter : uint8_t { kNone, kGolangciLint, kCppcheck, kPyflakes };

// One parsed file as a language's walk receives it.
struct WalkInput {
  std::string_view content; // the file as read: bodies and ambient text
  std::string_view names;   // the file as parsed (macros masked): names and signatures
  TSNode root;              // the root of the tree parsed from `names`
  int depthLimit;           // deeper nodes are logged once each and skipped with their subtree
};

struct Language {
  std::string_view id;          // the parser's language argument and Metadata.Language
  std::string_view displayName; // how prompts name it
  std::span<const Extension> extensions;
  const TSLanguage* (*grammar)();
  // The grammar cannot read some macros, which are masked before parsing (macro_mask.h);
  // bodies and ambient text still come from the file as it is.
  bool masksMacros = false;
  // Every EntityType its walk gives.
  std::span<const std::string_view> entityTypes;
  // The walk that turns a tree into entities and ambient text. Metadata.Language and what
  // follows from the body are left to the parser.
  WalkResult (*walk)(const Language& self, const WalkInput& in);
  // For the shared walk (entity_walk.h) only: how it reads this language.
  const WalkRules* walkRules = nullptr;
  // An entity node's signature, read from the parsed text; empty when it has none.
  std::string (*signature)(std::string_view names, TSNode node);
  CallRules calls = CallRules::kCIncludes;
  Linter linter = Linter::kNone;
};

// Every language, in a fixed order.
std::span<const Language* const> allLanguages();

// The language with that id, or null.
const Language* languageNamed(std::string_view id);

// The language claiming the path's extension (base::extPart, case-sensitive), or null.
const Language* languageOfPath(std::string_view path);

// Whether the scan admits files with this extension (leading dot, lower-case).
bool isScannedExtension(std::string_view ext);

// The longest extension the scan admits, in bytes with its dot.
size_t longestScannedExtension();

// How prompts name a file's language: the display name of the language its entities were
// parsed in (`id`), else of the language its extension claims, else "unknown".
std::string fileLanguageName(std::string_view id, std::string_view path);

} // namespace kestrum::analysis
