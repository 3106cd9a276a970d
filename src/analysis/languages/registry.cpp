/*
 * Holds the fixed table of the four languages and answers every look-up against it: by id, by a
 * path's extension, and by whether the scan admits an extension. Each look-up walks the table in
 * its listed order, so where two languages claim the same extension, the earlier one wins.
 * fileLanguageName chains the id look-up and then the path look-up.
 */
#include "analysis/languages/registry.h"

#include <algorithm>

#include "base/path.h"

namespace kestrum::analysis {

// Each defined in the file of its language.
extern const Language kCLanguage;
extern const Language kCppLanguage;
extern const Language kGoLanguage;
extern const Language kPythonLanguage;

namespace {

// This order is the one allLanguages reports, and it decides ties between languages sharing an
// extension.
constexpr const Language* kLanguages[] = {&kCLanguage, &kCppLanguage, &kGoLanguage,
                                          &kPythonLanguage};

} // namespace

std::span<const Language* const> allLanguages() { return kLanguages; }

const Language* languageNamed(std::string_view id) {
  for (const Language* language : kLanguages) {
    if (language->id == id) return language;
  }
  return nullptr;
}

const Language* languageOfPath(std::string_view path) {
  const std::string ext = base::extPart(path);
  // A path without an extension matches nothing, so an Extension with empty text never claims a
  // file here.
  if (ext.empty()) return nullptr;
  for (const Language* language : kLanguages) {
    for (const Extension& e : language->extensions) {
      if (e.text == ext) return language;
    }
  }
  return nullptr;
}

bool isScannedExtension(std::string_view ext) {
  for (const Language* language : kLanguages) {
    for (const Extension& e : language->extensions) {
      // The comparison is exact, so the caller must pass the extension already lower-cased.
      if (e.scanned && e.text == ext) return true;
    }
  }
  return false;
}

size_t longestScannedExtension() {
  // A function-local static is computed once, on the first call, and its initialisation is
  // thread-safe; the table is constant, so the value cannot go stale.
  static const size_t longest = [] {
    size_t n = 0;
    for (const Language* language : kLanguages) {
      for (const Extension& e : language->extensions) {
        if (e.scanned) n = std::max(n, e.text.size());
      }
    }
    return n;
  }();
  return longest;
}

std::string fileLanguageName(std::string_view id, std::string_view path) {
  const Language* language = languageNamed(id);
  // The id wins over the extension; an empty or unknown id falls back to the path.
  if (language == nullptr) language = languageOfPath(path);
  return std::string(language == nullptr ? std::string_view("unknown") : language->displayName);
}

} // namespace kestrum::analysis
