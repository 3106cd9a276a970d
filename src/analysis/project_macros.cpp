#include "analysis/project_macros.h"

#include <algorithm>
#include <optional>

namespace kestrum::analysis {
namespace {

using Kind = MacroDefinition::Kind;

bool isIdentStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isIdentChar(char c) { return isIdentStart(c) || (c >= '0' && c <= '9'); }
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

// The end of the literal opened by the quote at `i`, on the same line.
size_t skipQuoted(std::string_view s, size_t i) {
  const char quote = s[i++];
  while (i < s.size() && s[i] != quote && s[i] != '\n')
    i += s[i] == '\\' ? 2 : 1;
  return std::min(s.size(), i + 1);
}

// The end of the raw string literal whose `"` is at `i` (R"delim( ... )delim").
size_t skipRaw(std::string_view s, size_t i) {
  const size_t open = s.find('(', i);
  if (open == std::string_view::npos || open - i > 17) return skipQuoted(s, i);
  std::string close = ")";
  close.append(s.substr(i + 1, open - i - 1));
  close.push_back('"');
  const size_t end = s.find(close, open);
  return end == std::string_view::npos ? s.size() : end + close.size();
}

// A directive's text from `i` (on the `#`) to its unescaped line break; `i` is left there.
std::string_view directiveAt(std::string_view s, size_t& i) {
  const size_t begin = i;
  while (i < s.size()) {
    if (s[i] == '/' && i + 1 < s.size() && s[i + 1] == '*') {
      const size_t close = s.find("*/", i + 2);
      i = close == std::string_view::npos ? s.size() : close + 2;
      continue;
    }
    if (s[i] == '\n') {
      size_t back = i;
      while (back > begin && s[back - 1] == '\r')
        --back;
      if (s[back - 1] != '\\') break;
    }
    ++i;
  }
  return s.substr(begin, i - begin);
}

// The tokens of a macro body: identifiers, literals, and single punctuation characters.
// Comments and escaped line breaks are passed over.
std::vector<std::string_view> bodyTokens(std::string_view body) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < body.size()) {
    const char c = body[i];
    if (isBlank(c) || c == '\n' || c == '\\') {
      ++i;
    } else if (c == '/' && i + 1 < body.size() && body[i + 1] == '/') {
      break;
    } else if (c == '/' && i + 1 < body.size() && body[i + 1] == '*') {
      const size_t close = body.find("*/", i + 2);
      i = close == std::string_view::npos ? body.size() : close + 2;
    } else if (c == '"' || c == '\'') {
      const size_t end = skipQuoted(body, i);
      out.push_back(body.substr(i, end - i));
      i = end;
    } else if (isIdentChar(c)) {
      const size_t begin = i;
      while (i < body.size() && isIdentChar(body[i]))
        ++i;
      out.push_back(body.substr(begin, i - begin));
    } else {
      out.push_back(body.substr(i++, 1));
    }
  }
  return out;
}

bool isMacroLike(std::string_view word) {
  return !word.empty() &&
         std::none_of(word.begin(), word.end(), [](char c) { return c >= 'a' && c <= 'z'; }) &&
         isIdentStart(word[0]);
}

// `[inline] namespace a::b {`, `extern "C" {`, a module's `export {`, one or more: the named
// namespaces opened, or false when the tokens are something else.
bool readOpeners(const std::vector<std::string_view>& t, std::vector<std::string>& names) {
  size_t k = 0;
  while (k < t.size()) {
    if (t[k] == "extern" && k + 2 < t.size() && t[k + 1].starts_with('"') && t[k + 2] == "{") {
      k += 3;
      continue;
    }
    if (t[k] == "export" && k + 1 < t.size() && t[k + 1] == "{") {
      k += 2;
      continue;
    }
    const bool inlined = t[k] == "inline";
    if (inlined) ++k;
    if (k + 2 >= t.size() || t[k] != "namespace" || !isIdentStart(t[k + 1][0])) return false;
    ++k;
    for (;;) {
      const bool innerInline = k < t.size() && t[k] == "inline";
      if (innerInline) ++k;
      if (k >= t.size() || !isIdentStart(t[k][0])) return false;
      if (!inlined && !innerInline) names.emplace_back(t[k]);
      ++k;
      if (k + 1 < t.size() && t[k] == ":" && t[k + 1] == ":") {
        k += 2;
        continue;
      }
      break;
    }
    if (k >= t.size() || t[k] != "{") return false;
    ++k;
  }
  return true;
}

// With t[k] on an opening bracket: the index after its match, or 0 without one.
size_t skipBalanced(const std::vector<std::string_view>& t, size_t k) {
  int depth = 0;
  for (; k < t.size(); ++k) {
    if (t[k] == "(" || t[k] == "[") ++depth;
    if ((t[k] == ")" || t[k] == "]") && --depth == 0) return k + 1;
  }
  return 0;
}

// __attribute__((...)), __declspec(...), [[...]], a module's `export` and the names of other
// macros: the names, or false when the tokens hold anything else.
bool readAttributes(const std::vector<std::string_view>& t, std::vector<std::string>& refs) {
  size_t k = 0;
  while (k < t.size()) {
    if ((t[k] == "__attribute__" || t[k] == "__declspec") && k + 1 < t.size() && t[k + 1] == "(") {
      k = skipBalanced(t, k + 1);
    } else if (t[k] == "[" && k + 1 < t.size() && t[k + 1] == "[") {
      k = skipBalanced(t, k);
    } else if (t[k] == "export") {
      ++k;
    } else if (isMacroLike(t[k]) && !(k + 1 < t.size() && t[k + 1] == "(")) {
      refs.emplace_back(t[k++]);
    } else {
      return false;
    }
    if (k == 0) return false;
  }
  return true;
}

MacroDefinition classify(const std::vector<std::string_view>& t) {
  MacroDefinition d;
  if (t.empty()) {
    d.kind = Kind::kVanishes;
  } else if (std::all_of(t.begin(), t.end(), [](std::string_view w) { return w == "}"; })) {
    d.kind = Kind::kCloses;
    d.braces = int(t.size());
  } else if (readOpeners(t, d.names)) {
    d.kind = Kind::kOpens;
  } else if (d.names.clear(); readAttributes(t, d.names)) {
    d.kind = d.names.empty() ? Kind::kVanishes : Kind::kAlias;
  } else {
    d.names.clear();
  }
  return d;
}

// From `#define NAME body`: the name and the definition; nothing for another directive or a
// function-like macro.
void readDefine(std::string_view directive, MacroDefinitions& out) {
  size_t k = 1;
  while (k < directive.size() && isBlank(directive[k]))
    ++k;
  if (directive.substr(k, 6) != "define") return;
  k += 6;
  const size_t nameBegin = k;
  while (k < directive.size() && isBlank(directive[k]))
    ++k;
  if (k == nameBegin || k >= directive.size() || !isIdentStart(directive[k])) return;
  const size_t begin = k;
  while (k < directive.size() && isIdentChar(directive[k]))
    ++k;
  if (k < directive.size() && directive[k] == '(') return;
  // Lower-case names are left alone: `#define inline` for an old compiler is no reason to
  // take every `inline` out.
  const std::string_view name = directive.substr(begin, k - begin);
  if (!isMacroLike(name)) return;
  out[std::string(name)].insert(classify(bodyTokens(directive.substr(k))));
}

// Whether every definition of the name vanishes, given the names known to vanish.
bool vanishes(const std::set<MacroDefinition>& defs, const std::set<std::string>& vanishing) {
  return std::all_of(defs.begin(), defs.end(), [&](const MacroDefinition& d) {
    if (d.kind == Kind::kVanishes) return true;
    return d.kind == Kind::kAlias && std::all_of(d.names.begin(), d.names.end(),
                                                 [&](auto& n) { return vanishing.count(n) != 0; });
  });
}

// The meaning of a name that does not vanish, if its definitions agree on one.
std::optional<MacroMeaning> agreedMeaning(const std::set<MacroDefinition>& defs) {
  std::optional<MacroMeaning> meaning;
  for (const MacroDefinition& d : defs) {
    if (d.kind == Kind::kVanishes) continue;
    MacroMeaning m;
    if (d.kind == Kind::kOpens) {
      m.kind = MacroMeaning::Kind::kOpens;
      m.names = d.names;
    } else if (d.kind == Kind::kCloses) {
      m.kind = MacroMeaning::Kind::kCloses;
      m.braces = d.braces;
    } else {
      return std::nullopt;
    }
    if (!meaning) {
      meaning = std::move(m);
    } else if (meaning->kind != m.kind || meaning->names != m.names) {
      return std::nullopt;
    } else {
      meaning->braces = std::max(meaning->braces, m.braces);
    }
  }
  return meaning;
}

} // namespace

MacroDefinitions macroDefinitions(std::string_view text) {
  MacroDefinitions out;
  bool lineStart = true;
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '\n') {
      lineStart = true;
      ++i;
    } else if (isBlank(c)) {
      ++i;
    } else if (c == '#' && lineStart) {
      readDefine(directiveAt(text, i), out);
    } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
      i = text.find('\n', i);
      if (i == std::string_view::npos) i = text.size();
    } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
      const size_t close = text.find("*/", i + 2);
      i = close == std::string_view::npos ? text.size() : close + 2;
    } else if (c == '"' && i > 0 && text[i - 1] == 'R') {
      lineStart = false;
      i = skipRaw(text, i);
    } else if (c == '"' || (c == '\'' && !(i > 0 && isIdentChar(text[i - 1])))) {
      lineStart = false;
      i = skipQuoted(text, i);
    } else {
      lineStart = false;
      ++i;
    }
  }
  return out;
}

ProjectMacros::ProjectMacros(const std::vector<MacroDefinitions>& files) {
  MacroDefinitions all;
  for (const MacroDefinitions& file : files) {
    for (const auto& [name, defs] : file)
      all[name].insert(defs.begin(), defs.end());
  }
  // Aliases vanish once all they name does; each round settles at least one more name.
  std::set<std::string> vanishing;
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [name, defs] : all) {
      if (vanishing.count(name) == 0 && vanishes(defs, vanishing)) {
        vanishing.insert(name);
        grew = true;
      }
    }
  }
  for (const auto& [name, defs] : all) {
    if (vanishing.count(name) != 0) {
      meanings_[name] = MacroMeaning{};
    } else if (std::optional<MacroMeaning> m = agreedMeaning(defs)) {
      meanings_[name] = std::move(*m);
    }
  }
}

const MacroMeaning* ProjectMacros::find(std::string_view name) const {
  const auto it = meanings_.find(name);
  return it == meanings_.end() ? nullptr : &it->second;
}

std::string ProjectMacros::digestFor(std::string_view text) const {
  std::set<std::string_view> used;
  for (size_t i = 0; i < text.size();) {
    if (!isIdentStart(text[i]) || (i > 0 && isIdentChar(text[i - 1]))) {
      ++i;
      continue;
    }
    const size_t begin = i;
    while (i < text.size() && isIdentChar(text[i]))
      ++i;
    const std::string_view word = text.substr(begin, i - begin);
    if (isMacroLike(word) && meanings_.count(word) != 0) used.insert(word);
  }
  std::string out;
  for (std::string_view name : used) {
    const MacroMeaning& m = meanings_.find(name)->second;
    out += name;
    out += ' ';
    out += std::to_string(int(m.kind));
    for (const std::string& n : m.names)
      out += ' ' + n;
    out += ' ' + std::to_string(m.braces) + '\n';
  }
  return out;
}

} // namespace kestrum::analysis
