#include "analysis/macro_mask.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <vector>

namespace kestrum::analysis {
namespace {

// The longest argument list of an annotation macro that is passed over.
constexpr size_t kMaxMacroArgs = 4096;

struct Token {
  uint32_t begin = 0;
  uint32_t end = 0;
  uint32_t line = 0;
  bool identifier = false;
};

enum class DirectiveKind : uint8_t { kIf, kElse, kEndif, kOther };

struct Directive {
  uint32_t begin = 0;
  uint32_t end = 0;
  DirectiveKind kind = DirectiveKind::kOther;
  size_t nextToken = 0; // index of the first code token after the directive
};

bool isIdentStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isIdentChar(char c) { return isIdentStart(c) || (c >= '0' && c <= '9'); }

DirectiveKind directiveKind(std::string_view word) {
  if (word == "if" || word == "ifdef" || word == "ifndef") return DirectiveKind::kIf;
  if (word == "else" || word == "elif" || word == "elifdef" || word == "elifndef") {
    return DirectiveKind::kElse;
  }
  if (word == "endif") return DirectiveKind::kEndif;
  return DirectiveKind::kOther;
}

// Splits the text into code tokens (identifiers, numbers, single punctuation characters) and
// preprocessor directive lines; comments and literals are passed over.
class Lexer {
public:
  explicit Lexer(std::string_view text) : s_(text) {}

  void run() {
    bool lineStart = true;
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == '\n') {
        ++line_;
        ++i_;
        lineStart = true;
        continue;
      }
      if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
        ++i_;
        continue;
      }
      if (c == '#' && lineStart) {
        directive();
        continue;
      }
      lineStart = false;
      if (c == '/' && next() == '/') {
        while (i_ < s_.size() && s_[i_] != '\n')
          ++i_;
      } else if (c == '/' && next() == '*') {
        blockComment();
      } else if (c == '"' || c == '\'') {
        quoted(c);
      } else if (isIdentStart(c)) {
        identifier();
      } else if (c >= '0' && c <= '9') {
        number();
      } else {
        push(i_, i_ + 1, false);
        ++i_;
      }
    }
  }

  std::vector<Token> tokens;
  std::vector<Directive> directives;

private:
  char next() const { return i_ + 1 < s_.size() ? s_[i_ + 1] : '\0'; }

  void push(size_t begin, size_t end, bool identifier) {
    tokens.push_back(Token{uint32_t(begin), uint32_t(end), line_, identifier});
  }

  void blockComment() {
    i_ += 2;
    while (i_ < s_.size() && !(s_[i_] == '*' && next() == '/')) {
      if (s_[i_] == '\n') ++line_;
      ++i_;
    }
    i_ = std::min(s_.size(), i_ + 2);
  }

  void quoted(char quote) {
    ++i_;
    while (i_ < s_.size() && s_[i_] != quote && s_[i_] != '\n') {
      i_ += s_[i_] == '\\' ? 2 : 1;
    }
    if (i_ < s_.size() && s_[i_] == quote) ++i_;
  }

  // R"delim( ... )delim"
  void rawString() {
    const size_t open = s_.find('(', i_);
    if (open == std::string_view::npos || open - i_ > 17) {
      quoted('"');
      return;
    }
    std::string close = ")";
    close.append(s_.substr(i_ + 1, open - i_ - 1));
    close.push_back('"');
    const size_t end = s_.find(close, open);
    const size_t stop = end == std::string_view::npos ? s_.size() : end + close.size();
    for (size_t k = i_; k < stop; ++k) {
      if (s_[k] == '\n') ++line_;
    }
    i_ = stop;
  }

  void identifier() {
    const size_t begin = i_;
    while (i_ < s_.size() && isIdentChar(s_[i_]))
      ++i_;
    const std::string_view word = s_.substr(begin, i_ - begin);
    if (i_ < s_.size() && s_[i_] == '"' && word.ends_with('R') &&
        (word == "R" || word == "LR" || word == "uR" || word == "UR" || word == "u8R")) {
      rawString();
      return;
    }
    push(begin, i_, true);
  }

  // A pp-number, digit separators included, so 1'000 opens no character literal.
  void number() {
    const size_t begin = i_;
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (isIdentChar(c) || c == '.' || c == '\'') {
        ++i_;
      } else if ((c == '+' || c == '-') && i_ > begin &&
                 (s_[i_ - 1] == 'e' || s_[i_ - 1] == 'E' || s_[i_ - 1] == 'p' ||
                  s_[i_ - 1] == 'P')) {
        ++i_;
      } else {
        break;
      }
    }
    push(begin, i_, false);
  }

  void directive() {
    Directive d;
    d.begin = uint32_t(i_);
    size_t k = i_ + 1;
    while (k < s_.size() && (s_[k] == ' ' || s_[k] == '\t'))
      ++k;
    const size_t wordBegin = k;
    while (k < s_.size() && isIdentChar(s_[k]))
      ++k;
    d.kind = directiveKind(s_.substr(wordBegin, k - wordBegin));
    // The directive runs to the first line break not escaped by a backslash.
    while (k < s_.size()) {
      if (s_[k] == '\n') {
        size_t back = k;
        while (back > i_ && (s_[back - 1] == '\r'))
          --back;
        if (back == i_ || s_[back - 1] != '\\') break;
        ++line_;
      } else if (s_[k] == '/' && k + 1 < s_.size() && s_[k + 1] == '*') {
        const size_t close = s_.find("*/", k + 2);
        const size_t stop = close == std::string_view::npos ? s_.size() : close + 2;
        for (size_t m = k; m < stop; ++m) {
          if (s_[m] == '\n') ++line_;
        }
        k = stop;
        continue;
      }
      ++k;
    }
    d.end = uint32_t(k);
    d.nextToken = tokens.size();
    directives.push_back(d);
    i_ = k;
  }

  std::string_view s_;
  size_t i_ = 0;
  uint32_t line_ = 0;
};

class Masker {
public:
  Masker(std::string_view text, const ProjectMacros* macros, bool namespaces)
      : text_(text), out_(text), macros_(macros), namespaces_(namespaces) {
    Lexer lexer(text);
    lexer.run();
    tokens_ = std::move(lexer.tokens);
    directives_ = std::move(lexer.directives);
    dead_.assign(tokens_.size(), false);
  }

  std::string run() {
    if (macros_ != nullptr && !macros_->empty()) projectMacros();
    // Lone macro lines first: a conditional right after one begins at a declaration
    // boundary, not in the middle of the macro's "declaration".
    for (size_t t = 0; t < tokens_.size(); ++t) {
      if (macroAt(t)) loneLine(t);
    }
    conditionals();
    macroCallsAtNamespaceScope();
    macroCallsWithTypeArguments();
    headerNamesInConditions();
    commentsInContinuedDirectives();
    for (size_t t = 0; t < tokens_.size(); ++t) {
      if (dead_[t] || !tokens_[t].identifier) continue;
      const std::string_view word = text(t);
      if (word == "class" || word == "struct" || word == "union") {
        classKeyMacros(t);
      } else if (word == "template") {
        templateParameterMacros(t);
      } else if (word == "extern") {
        explicitInstantiation(t);
      } else if (word == "if") {
        conditionMacro(t);
      } else if (word == "unsigned" || word == "signed" || word == "long" || word == "short") {
        functionalCast(t);
      } else if (isMacroLike(word) && !loneLine(t) && !tryBlock(t) && !leadingSpecifiers(t) &&
                 !constructorSpecifiers(t)) {
        parameterAnnotation(t);
      }
    }
    for (size_t t = 0; t < tokens_.size(); ++t) {
      if (!dead_[t] && text(t) == ")") trailingAnnotations(t);
    }
    return std::move(out_);
  }

private:
  std::string_view text(size_t t) const {
    return text_.substr(tokens_[t].begin, tokens_[t].end - tokens_[t].begin);
  }
  bool is(size_t t, std::string_view word) const {
    return t < tokens_.size() && !dead_[t] && text(t) == word;
  }

  static bool isMacroLike(std::string_view word) {
    if (word.size() < 2) return false;
    bool letter = false;
    for (char c : word) {
      if (c >= 'A' && c <= 'Z') {
        letter = true;
      } else if (!(c == '_' || (c >= '0' && c <= '9'))) {
        return false;
      }
    }
    return letter;
  }
  static constexpr size_t kNone = size_t(-1);

  // The nearest token before `t` that is not masked, or kNone.
  size_t prevLive(size_t t) const {
    while (t > 0) {
      --t;
      if (!dead_[t]) return t;
    }
    return kNone;
  }

  bool macroAt(size_t t) const {
    return t < tokens_.size() && !dead_[t] && tokens_[t].identifier && isMacroLike(text(t));
  }

  void blank(size_t begin, size_t end) {
    for (size_t k = begin; k < end && k < out_.size(); ++k) {
      if (out_[k] != '\n') out_[k] = ' ';
    }
  }
  void blankTokens(size_t first, size_t last) { // [first, last)
    if (first >= last) return;
    blank(tokens_[first].begin, tokens_[last - 1].end);
    for (size_t t = first; t < last; ++t)
      dead_[t] = true;
  }

  // With `t` on "(": the index after the matching ")", or `t` when there is none close by.
  size_t skipArguments(size_t t) const {
    if (!is(t, "(")) return t;
    int depth = 0;
    for (size_t k = t; k < tokens_.size(); ++k) {
      if (tokens_[k].begin - tokens_[t].begin > kMaxMacroArgs) return t;
      const std::string_view w = text(k);
      if (w == ";" || w == "{" || w == "}") return t;
      if (w == "(") ++depth;
      if (w == ")" && --depth == 0) return k + 1;
    }
    return t;
  }

  // A macro-like name alone on its line, with or without an argument list on the same line,
  // at a place where a declaration may begin (FMT_BEGIN_NAMESPACE, FMT_PRAGMA_CLANG(...)).
  bool loneLine(size_t t) {
    const uint32_t line = tokens_[t].line;
    size_t last = t;
    if (is(t + 1, "(") && tokens_[t + 1].line == line) {
      const size_t after = skipArguments(t + 1);
      if (after == t + 1 || tokens_[after - 1].line != line) return false;
      last = after - 1;
    }
    if (const size_t p = prevLive(t); p != kNone) {
      const std::string_view prev = text(p);
      if (tokens_[p].line == line || !(prev == ";" || prev == "{" || prev == "}")) {
        return false;
      }
    }
    if (last + 1 < tokens_.size()) {
      if (tokens_[last + 1].line == line) return false;
      const std::string_view next = text(last + 1);
      if (next == ";" || next == "(" || next == "," || next == "=" || next == ")" || next == "." ||
          (last != t && next == "{")) {
        return false;
      }
    }
    blankTokens(t, last + 1);
    return true;
  }

  static bool isDeclarationKeyword(std::string_view w) {
    static constexpr std::string_view kWords[] = {
        "static", "inline", "constexpr", "consteval", "constinit", "virtual",  "explicit", "extern",
        "friend", "void",   "bool",      "char",      "short",     "int",      "long",     "float",
        "double", "auto",   "unsigned",  "signed",    "const",     "typename", "template", "struct",
        "class",  "union",  "enum",      "namespace", "typedef",   "using"};
    for (std::string_view k : kWords) {
      if (w == k) return true;
    }
    return false;
  }

  // FMT_CONSTEXPR auto f(), FMT_NORETURN FMT_API void g(), FMT_CONSTEXPR20 ~buffer(),
  // FMT_NO_UNIQUE_ADDRESS Allocator alloc_: macros with an underscore directly before a
  // declaration keyword, a destructor, or a type name followed by a declared name.
  bool leadingSpecifiers(size_t t) {
    const size_t k = skipSpecifierMacros(t);
    if (k == t || k + 1 >= tokens_.size()) return false;
    const bool before = isDeclarationKeyword(text(k)) || is(k, "~") ||
                        (tokens_[k].identifier && tokens_[k + 1].identifier && !dead_[k + 1] &&
                         !isMacroLike(text(k + 1)));
    if (!before) return false;
    blankTokens(t, k);
    return true;
  }

  // Past the macros with an underscore from `t` on, each with its argument list if any
  // (FMT_CONSTEXPR20, FMT_VISIBILITY("hidden")).
  size_t skipSpecifierMacros(size_t t) const {
    size_t k = t;
    while (macroAt(k) && text(k).find('_') != std::string_view::npos)
      k = skipArguments(k + 1);
    return k;
  }

  // Whether a member or namespace-level declaration may begin at `t`: after a statement or
  // brace, an access label, a template parameter list or a declaration keyword.
  bool declarationStart(size_t t) const {
    const size_t p = prevLive(t);
    if (p == kNone) return true;
    const std::string_view prev = text(p);
    if (prev == ";" || prev == "{" || prev == "}" || prev == ">") return true;
    if (prev == ":") {
      const size_t label = prevLive(p);
      return label != kNone &&
             (text(label) == "public" || text(label) == "private" || text(label) == "protected");
    }
    return tokens_[p].identifier && isDeclarationKeyword(prev);
  }

  // FMT_CONSTEXPR20 buffer(grow_fun g) noexcept : ..., constexpr FMT_INLINE value(int x) {}:
  // macros before a constructor's name, which the grammar would take for its return type
  // and then fail at the initializer list.
  bool constructorSpecifiers(size_t t) {
    const size_t k = skipSpecifierMacros(t);
    if (k == t || k >= tokens_.size() || dead_[k] || !tokens_[k].identifier ||
        isMacroLike(text(k)) || isDeclarationKeyword(text(k)) || !is(k + 1, "(") ||
        !declarationStart(t)) {
      return false;
    }
    size_t end = skipArguments(k + 1);
    if (end == k + 1) return false;
    while (end < tokens_.size() && !dead_[end] && (isQualifier(text(end)) || macroAt(end)))
      end = skipArguments(end + 1);
    if (!(is(end, ":") || is(end, "{") || is(end, ";") || is(end, "="))) return false;
    blankTokens(t, k);
    return true;
  }

  // With `t` on "{": the index of the matching "}", or kNone.
  size_t matchingBrace(size_t t) const {
    int depth = 0;
    for (size_t k = t; k < tokens_.size(); ++k) {
      if (dead_[k]) continue;
      const std::string_view w = text(k);
      if (w == "{") ++depth;
      if (w == "}" && --depth == 0) return k;
    }
    return kNone;
  }

  // FMT_TRY { ... } FMT_CATCH(...) { ... }: macros standing for try and catch, which the
  // grammar would read as an expression followed by a stray block. The try macro is a
  // statement of its own before a block; the catch macro, with its arguments, follows that
  // block's end and comes before another block.
  bool tryBlock(size_t t) {
    if (text(t).find('_') == std::string_view::npos || !is(t + 1, "{")) return false;
    const size_t p = prevLive(t);
    if (p != kNone && !(text(p) == ";" || text(p) == "{" || text(p) == "}")) return false;
    const size_t close = matchingBrace(t + 1);
    if (close == kNone) return false;
    blankTokens(t, t + 1);
    const size_t handler = close + 1;
    if (!macroAt(handler)) return true;
    const size_t end = skipArguments(handler + 1);
    if (end > handler + 1 && is(end, "{")) blankTokens(handler, end);
    return true;
  }

  // extern template auto f<char>(locale_ref) -> char;: an explicit instantiation
  // declaration, which the grammar cannot read with a trailing return type and which
  // defines nothing. It is blanked up to its semicolon.
  void explicitInstantiation(size_t t) {
    if (!is(t + 1, "template") || is(t + 2, "<")) return;
    for (size_t k = t + 2; k < tokens_.size(); ++k) {
      if (dead_[k]) continue;
      const std::string_view w = text(k);
      if (w == "{" || w == "}") return;
      if (w == ";") {
        blankTokens(t, k);
        return;
      }
    }
  }

  // unsigned(id) < unsigned(n), long(x): the grammar has no functional cast to a type of
  // several keywords and reads a template argument list instead. In an expression (after
  // an operator, a bracket or `return`) the keywords are blanked, leaving a parenthesised
  // expression; a function pointer declarator (unsigned (*f)(int)) stays.
  void functionalCast(size_t t) {
    size_t k = t;
    while (
        k < tokens_.size() && !dead_[k] &&
        (text(k) == "unsigned" || text(k) == "signed" || text(k) == "long" || text(k) == "short"))
      ++k;
    if (!is(k, "(") || k + 1 >= tokens_.size()) return;
    const std::string_view inside = text(k + 1);
    if (inside == "*" || inside == "&" || inside == ")" || inside == "^") return;
    const size_t p = prevLive(t);
    if (p == kNone || (tokens_[p].identifier && text(p) != "return")) return;
    const std::string_view prev = text(p);
    if (prev == ";" || prev == "{" || prev == "}" || prev == ">") return;
    blankTokens(t, k);
  }

  // if FMT_CONSTEXPR20 (cond): a macro standing for `constexpr` after `if`.
  void conditionMacro(size_t t) {
    size_t k = t + 1;
    while (macroAt(k))
      ++k;
    if (k > t + 1 && is(k, "(")) blankTokens(t + 1, k);
  }

  // value(unsigned char x FMT_BUILTIN): a macro after a parameter's name, before the
  // next parameter or the end of the list. The name must follow a type (an identifier or
  // * or &), so a parameter named in capitals (size_t MAX_LEN) stays.
  bool parameterAnnotation(size_t t) {
    if (text(t).find('_') == std::string_view::npos || !(is(t + 1, ")") || is(t + 1, ","))) {
      return false;
    }
    const size_t name = prevLive(t);
    if (name == kNone || !tokens_[name].identifier || isMacroLike(text(name)) ||
        isDeclarationKeyword(text(name))) {
      return false;
    }
    const size_t type = prevLive(name);
    if (type == kNone) return false;
    const std::string_view typeText = text(type);
    if (!(tokens_[type].identifier || typeText == "*" || typeText == "&")) return false;
    blankTokens(t, t + 1);
    return true;
  }

  // template <typename T, FMT_ENABLE_IF(sizeof(T) > 4)>: the comparison inside a macro's
  // arguments would close the parameter list, so the arguments are blanked.
  void templateParameterMacros(size_t t) {
    if (!is(t + 1, "<")) return;
    int angle = 0;
    for (size_t k = t + 1; k < tokens_.size(); ++k) {
      const std::string_view w = text(k);
      if (w == "{" || w == ";" || w == "}") return;
      if (w == "<") ++angle;
      if (w == ">" && --angle == 0) return;
      if (w == "(") {
        const size_t end = skipArguments(k);
        if (end == k) return;
        if (macroAt(k - 1) && end - k > 2) blankTokens(k + 1, end - 1);
        k = end - 1;
      }
    }
  }

  // class LEVELDB_EXPORT Cache : ..., struct GTEST_API_ X {, class FMT_API(x) Y final {
  void classKeyMacros(size_t t) {
    size_t k = t + 1;
    const size_t first = k;
    while (macroAt(k))
      k = skipArguments(k + 1);
    if (k == first || k >= tokens_.size() || !tokens_[k].identifier) return;
    const size_t after = k + 1;
    if (!(is(after, "{") || is(after, ":") || is(after, "final") || is(after, "<"))) return;
    blankTokens(first, k);
  }

  static bool isQualifier(std::string_view w) {
    return w == "const" || w == "volatile" || w == "override" || w == "final" || w == "noexcept" ||
           w == "&" || w == "mutable" || w == "throw";
  }

  // void Reset() LOCKS_EXCLUDED(mu_) {, f() const EXCLUSIVE_LOCKS_REQUIRED(m);,
  // g(int a) RAPIDHASH_NOEXCEPT {
  void trailingAnnotations(size_t t) {
    std::vector<std::pair<size_t, size_t>> macros;
    size_t k = t + 1;
    for (;;) {
      if (k < tokens_.size() && !dead_[k] && isQualifier(text(k))) {
        k = skipArguments(k + 1);
      } else if (macroAt(k)) {
        const size_t end = skipArguments(k + 1);
        macros.emplace_back(k, end);
        k = end;
      } else {
        break;
      }
    }
    if (macros.empty() || k >= tokens_.size()) return;
    const bool ends =
        is(k, "{") || is(k, ";") || is(k, ":") || is(k, "=") || (is(k, "-") && is(k + 1, ">"));
    if (!ends) return;
    for (const auto& [begin, end] : macros)
      blankTokens(begin, end);
  }

  // Preprocessor conditionals the grammar cannot hold: the directives and all branches
  // but the first are blanked.
  void conditionals() {
    struct Open {
      size_t ifIndex;
      std::vector<size_t> branches; // directive indices of if, elif/else, endif
    };
    std::vector<Open> stack;
    for (size_t d = 0; d < directives_.size(); ++d) {
      switch (directives_[d].kind) {
      case DirectiveKind::kIf:
        stack.push_back(Open{d, {d}});
        break;
      case DirectiveKind::kElse:
        if (!stack.empty()) stack.back().branches.push_back(d);
        break;
      case DirectiveKind::kEndif:
        if (!stack.empty()) {
          stack.back().branches.push_back(d);
          if (needsMask(stack.back().branches)) mask(stack.back().branches);
          stack.pop_back();
        }
        break;
      case DirectiveKind::kOther:
        break;
      }
    }
  }

  bool needsMask(const std::vector<size_t>& branches) const {
    const size_t start = directives_[branches.front()].nextToken;
    if (const size_t p = prevLive(start); p != kNone) {
      const std::string_view prev = text(p);
      const size_t label = prevLive(p);
      const bool boundary =
          prev == ";" || prev == "{" || prev == "}" ||
          (prev == ":" && label != kNone &&
           (text(label) == "public" || text(label) == "private" || text(label) == "protected"));
      if (!boundary) return true;
    }
    for (size_t b = 0; b + 1 < branches.size(); ++b) {
      int braces = 0, parens = 0;
      for (size_t t = directives_[branches[b]].nextToken;
           t < directives_[branches[b + 1]].nextToken; ++t) {
        const std::string_view w = text(t);
        braces += (w == "{") - (w == "}");
        parens += (w == "(") - (w == ")");
      }
      if (braces != 0 || parens != 0) return true;
      if (endsInTheMiddle(directives_[branches[b]].nextToken,
                          directives_[branches[b + 1]].nextToken)) {
        return true;
      }
    }
    return false;
  }

  // Whether the last token in [first, last) leaves a declaration or an expression open, so
  // that the code after the conditional continues it (`res =` or `static int` before #endif,
  // then the call assigned or the function declared).
  bool endsInTheMiddle(size_t first, size_t last) const {
    for (size_t t = last; t > first;) {
      --t;
      if (dead_[t]) continue;
      const std::string_view w = text(t);
      return !(w == ";" || w == "{" || w == "}" || w == ":");
    }
    return false;
  }

  // #if __has_include(<x.h>): the grammar reads the condition as an expression, where a
  // header name in angle brackets is an error. The brackets and the name are blanked.
  void headerNamesInConditions() {
    for (const Directive& d : directives_) {
      if (d.kind == DirectiveKind::kOther || d.kind == DirectiveKind::kEndif) continue;
      for (size_t k = d.begin; k + 1 < d.end; ++k) {
        if (text_[k] != '(' || text_[k + 1] != '<') continue;
        const size_t close = text_.find('>', k + 1);
        if (close == std::string_view::npos || close >= d.end) break;
        blank(k + 1, close + 1);
        k = close;
      }
    }
  }

  // #define M(x) ... /* note */ \ : the grammar ends a directive at a block comment
  // followed by a continued line, and reads the rest of the macro body as code. Block
  // comments inside a directive of several lines are blanked (the directive's text as
  // ambient text still comes from the file as it is).
  void commentsInContinuedDirectives() {
    for (const Directive& d : directives_) {
      const std::string_view body = text_.substr(d.begin, d.end - d.begin);
      if (body.find('\n') == std::string_view::npos) continue;
      for (size_t k = body.find("/*"); k != std::string_view::npos; k = body.find("/*", k)) {
        const size_t close = body.find("*/", k + 2);
        const size_t stop = close == std::string_view::npos ? body.size() : close + 2;
        blank(d.begin + k, d.begin + stop);
        k = stop;
      }
    }
  }

  void mask(const std::vector<size_t>& branches) {
    for (size_t d : branches)
      blank(directives_[d].begin, directives_[d].end);
    if (branches.size() < 3) return;
    const Directive& second = directives_[branches[1]];
    const Directive& last = directives_[branches.back()];
    blank(second.end, last.begin);
    for (size_t t = second.nextToken; t < last.nextToken; ++t)
      dead_[t] = true;
  }

  // For each token, whether it stands at namespace scope: every brace around it was opened
  // by `namespace ... {` or `extern "C" {` (the literal is no token).
  std::vector<bool> namespaceScope() const {
    std::vector<bool> out(tokens_.size(), false);
    std::vector<bool> braces; // per open brace: whether it opened a namespace
    size_t others = 0;        // open braces that did not
    for (size_t t = 0; t < tokens_.size(); ++t) {
      if (dead_[t]) continue;
      out[t] = others == 0;
      const std::string_view w = text(t);
      if (w == "{") {
        bool ns = false;
        size_t p = prevLive(t);
        for (int n = 0; n < 16 && p != kNone && (tokens_[p].identifier || text(p) == ":"); ++n) {
          const std::string_view word = text(p);
          if (word == "namespace" || word == "extern") ns = true;
          if (ns || word == "class" || word == "struct" || word == "union" || word == "enum") break;
          p = prevLive(p);
        }
        braces.push_back(ns);
        others += ns ? 0 : 1;
      } else if (w == "}" && !braces.empty()) {
        others -= braces.back() ? 0 : 1;
        braces.pop_back();
      }
    }
    return out;
  }

  // Whether what stands between the parentheses at tokens `open` and `close` could be read
  // as a parameter list: names, commas, `::`, `*` and `&` only, no literal (FOO(a, b) at
  // namespace scope reads as a declaration).
  bool plainArguments(size_t open, size_t close) const {
    const std::string_view inside =
        text_.substr(tokens_[open].end, tokens_[close].begin - tokens_[open].end);
    if (inside.find_first_of("\"'") != std::string_view::npos) return false;
    for (size_t k = open + 1; k < close; ++k) {
      const std::string_view w = text(k);
      if (!(tokens_[k].identifier || w == "," || w == ":" || w == "*" || w == "&")) return false;
    }
    return true;
  }

  // With `t` on "(": the index after the matching ")", or `t` when there is none. Unlike
  // skipArguments, any tokens may stand inside (lambdas, initializer lists).
  size_t matchingParen(size_t t) const {
    int depth = 0;
    for (size_t k = t; k < tokens_.size(); ++k) {
      if (dead_[k]) continue;
      const std::string_view w = text(k);
      if (w == "(") ++depth;
      if (w == ")" && --depth == 0) return k + 1;
    }
    return t;
  }

  // ABSL_FLAG(int, limit, 256 << 10, "help");, INSTANTIATE_TEST_SUITE_P(All, F, Values(1));
  // DEFINE_bool(v, false, "help") with no semicolon: a macro call (whatever its name: only a
  // macro is called there) where a declaration may begin at namespace scope, whose arguments the
  // grammar would take for a parameter list and fail at the first literal, swallowing the
  // declarations after it. The arguments are blanked, so that the call ends at its closing
  // parenthesis (and `;`); a call followed by neither `;` nor a block on its own line is blanked
  // whole, like a lone macro line.
  void macroCallsAtNamespaceScope() {
    const std::vector<bool> scope = namespaceScope();
    for (size_t t = 0; t + 1 < tokens_.size(); ++t) {
      if (!scope[t] || dead_[t] || !tokens_[t].identifier || !is(t + 1, "(")) continue;
      if (const size_t p = prevLive(t); p != kNone && !(is(p, ";") || is(p, "{") || is(p, "}"))) {
        continue;
      }
      const size_t end = matchingParen(t + 1);
      if (end == t + 1) continue;
      if (plainArguments(t + 1, end - 1)) continue;
      if (is(end, ";") || is(end, "{")) {
        blank(tokens_[t + 1].end, tokens_[end - 1].begin); // literals are no tokens
        for (size_t k = t + 2; k + 1 < end; ++k)
          dead_[k] = true;
      } else if (end < tokens_.size() && tokens_[end].line > tokens_[end - 1].line) {
        blankTokens(t, end);
      } else {
        continue;
      }
      t = end - 1;
    }
  }

  // Whether `w` names a builtin type in the grammar's eyes: a keyword of one (unsigned, long)
  // or a fixed-width integer type (int16_t), which the grammar reads as a primitive type too.
  static bool isBuiltinTypeWord(std::string_view w) {
    static constexpr std::string_view kWords[] = {
        "void",      "bool",     "char",     "short",     "int",        "long",
        "float",     "double",   "signed",   "unsigned",  "wchar_t",    "char8_t",
        "char16_t",  "char32_t", "size_t",   "ssize_t",   "intptr_t",   "uintptr_t",
        "ptrdiff_t", "int8_t",   "int16_t",  "int32_t",   "int64_t",    "uint8_t",
        "uint16_t",  "uint32_t", "uint64_t", "nullptr_t", "max_align_t"};
    return std::find(std::begin(kWords), std::end(kWords), w) != std::end(kWords);
  }

  // Whether one of the arguments between "(" at `open` and ")" at `close` is a builtin type
  // and nothing else (int16_t, unsigned short).
  bool builtinTypeArgument(size_t open, size_t close) const {
    int depth = 0;
    size_t words = 0;
    bool types = true;
    for (size_t k = open + 1; k <= close; ++k) {
      if (dead_[k]) continue;
      const std::string_view w = text(k);
      if (depth == 0 && (w == "," || k == close)) {
        if (words > 0 && types) return true;
        words = 0;
        types = true;
        continue;
      }
      if (w == "(" || w == "[" || w == "{") ++depth;
      if (w == ")" || w == "]" || w == "}") --depth;
      ++words;
      types = types && isBuiltinTypeWord(w);
    }
    return false;
  }

  // Whether token `t` stands in a function body: the innermost block around it (or around
  // the blocks it is nested in) opens after a parameter list or a statement's condition
  // (`) {`, `) const {`), or after else, do or try. A class or namespace body opens after a name.
  bool inFunctionBody(size_t t) const {
    int depth = 0;
    for (size_t k = t; k > 0;) {
      --k;
      if (dead_[k]) continue;
      const std::string_view w = text(k);
      if (w == "}") {
        ++depth;
      } else if (w == "{" && depth > 0) {
        --depth;
      } else if (w == "{") {
        const size_t p = prevLive(k);
        if (p == kNone) return false;
        const std::string_view before = text(p);
        if (before == ")" || before == "else" || before == "do" || before == "try" ||
            before == "const" || before == "noexcept" || before == "override") {
          return true;
        }
        if (!(before == "{" || before == ";" || before == "}")) return false;
      }
    }
    return false;
  }

  // PARSE_FOR_TYPE(int16_t, 0);, ASSERT_OCTAL(unsigned short, 177777U); as a statement of a
  // function body: a macro call given a builtin type for an argument, which the grammar cannot
  // read as an expression. It fails at the type and takes the rest of the file for one broken
  // declaration. The arguments are blanked, so that the call stays a call.
  void macroCallsWithTypeArguments() {
    for (size_t t = 0; t + 1 < tokens_.size(); ++t) {
      if (!macroAt(t) || !is(t + 1, "(")) continue;
      if (const size_t p = prevLive(t); p != kNone && !(is(p, ";") || is(p, "{") || is(p, "}"))) {
        continue;
      }
      const size_t end = matchingParen(t + 1);
      if (end == t + 1 || !is(end, ";") || !builtinTypeArgument(t + 1, end - 1) ||
          !inFunctionBody(t)) {
        continue;
      }
      blank(tokens_[t + 1].end, tokens_[end - 1].begin);
      for (size_t k = t + 2; k + 1 < end; ++k)
        dead_[k] = true;
      t = end - 1;
    }
  }

  // The room a replacement of token `t` has: the token and the blanks after it on its line.
  size_t room(size_t t) const {
    size_t end = tokens_[t].end;
    while (end < text_.size() && (text_[end] == ' ' || text_[end] == '\t'))
      ++end;
    return end - tokens_[t].begin;
  }

  // Blanks token `t` and writes `replacement` at its place, when it fits (see room).
  bool replaceToken(size_t t, std::string_view replacement) {
    blankTokens(t, t + 1);
    if (replacement.size() > room(t)) return false;
    out_.replace(tokens_[t].begin, replacement.size(), replacement);
    return true;
  }

  // The project's macros where they are used (see maskPreprocessorNoise). A closing macro
  // closes the group the latest opening macro opened in this file; without one, it closes
  // braces written in the text and stands for as many as its definition holds.
  void projectMacros() {
    std::vector<bool> groups; // per open group: whether a `{` was written for it
    for (size_t t = 0; t < tokens_.size(); ++t) {
      if (dead_[t] || !tokens_[t].identifier) continue;
      const MacroMeaning* m = macros_->find(text(t));
      if (m == nullptr) continue;
      switch (m->kind) {
      case MacroMeaning::Kind::kVanishes:
        blankTokens(t, t + 1);
        break;
      case MacroMeaning::Kind::kOpens: {
        std::string opener;
        if (namespaces_ && !m->names.empty()) {
          opener = "namespace ";
          for (size_t n = 0; n < m->names.size(); ++n)
            opener.append(n == 0 ? "" : "::").append(m->names[n]);
          opener.push_back('{');
        }
        groups.push_back(replaceToken(t, opener) && !opener.empty());
        break;
      }
      case MacroMeaning::Kind::kCloses: {
        size_t braces = size_t(m->braces);
        if (!groups.empty()) {
          braces = groups.back() ? 1 : 0;
          groups.pop_back();
        }
        replaceToken(t, std::string(braces, '}'));
        break;
      }
      }
    }
  }

  std::string_view text_;
  std::string out_;
  const ProjectMacros* macros_;
  bool namespaces_;
  std::vector<Token> tokens_;
  std::vector<Directive> directives_;
  std::vector<bool> dead_;
};

} // namespace

std::string maskPreprocessorNoise(std::string_view text, const ProjectMacros* macros,
                                  bool namespaces) {
  return Masker(text, macros, namespaces).run();
}

} // namespace kestrum::analysis
