/*
 * Turns template text into a flat token list. lexText copies text up to each "{{", then either
 * lexComment takes the whole comment action or lexInsideAction calls lexActionItem until "}}". Two
 * cursors bound the token being built: start_ marks its first byte and pos_ the scan point. emit
 * copies that slice and moves start_, keeping startLine_ as the line of start_. An error pushes an
 * Error token and returns false, which stops run; otherwise an Eof token ends the list.
 */
#include "templating/lexer.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "base/quote.h"

namespace kestrum::templating {

namespace {

constexpr std::string_view kLeftDelim = "{{";
constexpr std::string_view kRightDelim = "}}";
constexpr std::string_view kLeftComment = "/*";
constexpr std::string_view kRightComment = "*/";

// Words that become Keyword tokens rather than Identifier tokens; "true" and "false" are tested
// before this list and become Literals. Which keywords are accepted is left to the parser.
constexpr std::array<std::string_view, 11> kKeywords = {"block", "break",    "continue", "define",
                                                        "else",  "end",      "if",       "nil",
                                                        "range", "template", "with"};

// Go's text/template would trim white space around "{{- " and " -}}"; this engine copies all
// text unchanged, so it refuses them rather than print something else.
constexpr const char* kNoTrimMarkers = "trim markers (\"{{- \" and \" -}}\") are not supported";

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
// Letters, digits and '_'; bytes of multi-byte UTF-8 sequences count as letters.
bool isAlphaNumeric(char c) {
  // The unsigned copy is needed because char may be signed, which would make bytes of 0x80 and
  // above negative.
  const auto u = static_cast<unsigned char>(c);
  return c == '_' || isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || u >= 0x80;
}

// "U+0023 '#'", as Go's %#U prints a rune.
std::string describeRune(std::string_view at) {
  const auto [rune, size] = base::decodeRune(at);
  std::string out = fmt::format("U+{:04X}", static_cast<unsigned>(rune));
  // Runes that isPrintableRune rejects show only their code point, with no quoted character.
  if (base::isPrintableRune(rune)) out += fmt::format(" '{}'", at.substr(0, size));
  return out;
}

class Lexer {
public:
  Lexer(std::string_view name, std::string_view input) : name_(name), in_(input) {}

  // lexText returns true after each finished comment or action, so scanning resumes with text. It
  // returns false at Eof or on the first error.
  std::vector<Token> run() {
    while (lexText()) {
    }
    // The token vector is moved out, so a Lexer serves a single run.
    return std::move(tokens_);
  }

private:
  bool atEnd() const { return pos_ >= in_.size(); }
  char peekAt(std::size_t offset) const {
    return pos_ + offset < in_.size() ? in_[pos_ + offset] : '\0';
  }
  bool startsWith(std::string_view s) const { return in_.substr(pos_).starts_with(s); }

  // Emits the input from start_ to pos_ as one token and advances start_ past it.
  void emit(TokenKind kind) {
    tokens_.push_back({kind, std::string(in_.substr(start_, pos_ - start_)), start_, startLine_});
    advanceStart();
  }
  void advanceStart() {
    startLine_ +=
        static_cast<int>(std::count(in_.begin() + static_cast<std::ptrdiff_t>(start_),
                                    in_.begin() + static_cast<std::ptrdiff_t>(pos_), '\n'));
    start_ = pos_;
  }
  int lineAt(std::size_t pos) const {
    // Rescans from the start of the input. It is used only on error paths, where the failing
    // position lies inside an unfinished token.
    return 1 + static_cast<int>(
                   std::count(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(pos), '\n'));
  }
  // Ends the token stream with an error.
  bool fail(std::string message, int line) {
    // The position stored is start_, while the line passed in may belong to a later position.
    tokens_.push_back({TokenKind::Error, std::move(message), start_, line});
    return false;
  }

  // Text up to the next "{{"; false when the input is done.
  bool lexText() {
    const std::size_t next = in_.find(kLeftDelim, pos_);
    pos_ = next == std::string_view::npos ? in_.size() : next;
    // Adjacent actions such as "{{a}}{{b}}" have no text between them, so no empty Text token is
    // made.
    if (pos_ > start_) emit(TokenKind::Text);
    if (atEnd()) {
      // After the emit above, startLine_ is the line at the end of the input.
      tokens_.push_back({TokenKind::Eof, "", pos_, startLine_});
      return false;
    }
    pos_ += kLeftDelim.size();
    // Only "{{-" followed by a blank is a trim marker, so "{{-3}}" still lexes, with "-3" read as
    // a number.
    if (peekAt(0) == '-' && isSpace(peekAt(1))) return fail(kNoTrimMarkers, startLine_);
    if (startsWith(kLeftComment)) return lexComment();
    emit(TokenKind::LeftDelim);
    // Recorded so that errors found on later lines can name the line where the action opened.
    actionLine_ = startLine_;
    parenDepth_ = 0;
    return lexInsideAction();
  }

  // A comment must close with "*/" right before "}}".
  bool lexComment() {
    const std::size_t close = in_.find(kRightComment, pos_ + kLeftComment.size());
    if (close == std::string_view::npos) return fail("unclosed comment", startLine_);
    pos_ = close + kRightComment.size();
    if (!startsWith(kRightDelim)) return fail("comment ends before closing delimiter", startLine_);
    pos_ += kRightDelim.size();
    emit(TokenKind::Comment);
    return true;
  }

  // An error inside an action names the line where the action began when that differs.
  bool failInAction(std::string_view message) {
    const int line = lineAt(pos_);
    if (line != actionLine_) {
      return fail(fmt::format("{} in action started at {}:{}", message, name_, actionLine_), line);
    }
    return fail(std::string(message), line);
  }

  bool lexInsideAction() {
    while (true) {
      // Testing "}}" before anything else on each pass keeps lexActionItem's precondition true.
      if (startsWith(kRightDelim)) {
        // A "(" still open at "}}" is reported here. An extra ")" leaves parenDepth_ negative and
        // passes.
        if (parenDepth_ > 0) return failInAction("unclosed left paren");
        pos_ += kRightDelim.size();
        emit(TokenKind::RightDelim);
        return true;
      }
      if (atEnd()) {
        const int line = lineAt(pos_);
        if (line != actionLine_) {
          return fail(fmt::format("unclosed action started at {}:{}", name_, actionLine_), line);
        }
        return fail("unclosed action", line);
      }
      if (!lexActionItem()) return false;
    }
  }

  // One token inside an action. REQUIRES: not at the end, not at "}}".
  bool lexActionItem() {
    const char c = in_[pos_];
    if (isSpace(c)) {
      while (!atEnd() && isSpace(in_[pos_]))
        ++pos_;
      // The right trim marker is recognized only after blanks, matching the left marker's "{{- ".
      if (startsWith("-}}")) return fail(kNoTrimMarkers, lineAt(pos_));
      emit(TokenKind::Space);
    } else if (c == '|') {
      ++pos_;
      emit(TokenKind::Pipe);
    } else if (c == '"' || c == '`' || c == '\'') {
      return lexQuoted(c);
    } else if (c == '$') {
      // Variables such as "$x" become Literal tokens, so the parser can reject them by name.
      ++pos_;
      while (!atEnd() && isAlphaNumeric(in_[pos_]))
        ++pos_;
      emit(TokenKind::Literal);
    } else if (c == ':' && peekAt(1) == '=') {
      pos_ += 2;
      emit(TokenKind::Literal);
    } else if (c == '=' || c == ',') {
      ++pos_;
      emit(TokenKind::Literal);
    } else if (c == '.' && pos_ + 1 < in_.size() && !isDigit(in_[pos_ + 1])) {
      return lexField();
    } else if (c == '.' || c == '+' || c == '-' || isDigit(c)) {
      lexNumber();
    } else if (isAlphaNumeric(c)) {
      return lexWord();
    } else if (c == '(') {
      ++pos_;
      ++parenDepth_;
      emit(TokenKind::LeftParen);
    } else if (c == ')') {
      --parenDepth_; // an unmatched one is the parser's to report
      ++pos_;
      emit(TokenKind::RightParen);
    } else if (static_cast<unsigned char>(c) < 0x80 &&
               base::isPrintableRune(static_cast<char32_t>(c))) {
      ++pos_;
      emit(TokenKind::Char);
    } else {
      return failInAction("unrecognized character in action: " + describeRune(in_.substr(pos_)));
    }
    return true;
  }

  // Whether the current position may end a word or field name.
  bool atTerminator() const {
    // A word must end at one of these. For example, "fo#o" fails with a bad character at '#'.
    if (atEnd() || startsWith(kRightDelim)) return true;
    const char c = in_[pos_];
    return isSpace(c) || c == '.' || c == ',' || c == '|' || c == ':' || c == ')' || c == '(';
  }

  bool badCharacter() { return failInAction("bad character " + describeRune(in_.substr(pos_))); }

  bool lexField() {
    ++pos_; // the dot
    // A lone "." before a terminator is Dot. In ".A.B", the scan stops at the second dot, which
    // gives two adjacent Field tokens.
    if (atTerminator()) {
      emit(TokenKind::Dot);
      return true;
    }
    while (!atEnd() && isAlphaNumeric(in_[pos_]))
      ++pos_;
    // For example, ".a-b" stops at '-' and fails with "bad character U+002D '-'".
    if (!atTerminator()) return badCharacter();
    emit(TokenKind::Field);
    return true;
  }

  bool lexWord() {
    while (!atEnd() && isAlphaNumeric(in_[pos_]))
      ++pos_;
    if (!atTerminator()) return badCharacter();
    // The word is read from start_ because it has not been emitted yet.
    const std::string_view word = in_.substr(start_, pos_ - start_);
    if (word == "true" || word == "false") {
      emit(TokenKind::Literal);
    } else if (std::find(kKeywords.begin(), kKeywords.end(), word) != kKeywords.end()) {
      emit(TokenKind::Keyword);
    } else {
      emit(TokenKind::Identifier);
    }
    return true;
  }

  // Numbers are not part of the supported language; they are kept whole so that the parser
  // can name them in its message.
  void lexNumber() {
    // The first character was already checked by the caller. The letters accepted in the loop let
    // exponents and hex digits stay in the token.
    ++pos_;
    while (!atEnd() && (isAlphaNumeric(in_[pos_]) || in_[pos_] == '.' || in_[pos_] == '+' ||
                        in_[pos_] == '-')) {
      ++pos_;
    }
    emit(TokenKind::Literal);
  }

  bool lexQuoted(char quote) {
    ++pos_;
    while (true) {
      // Only backquoted strings may span lines; the other quote forms end in an error at a
      // newline.
      if (atEnd() || (quote != '`' && in_[pos_] == '\n')) {
        if (quote == '"') return failInAction("unterminated quoted string");
        if (quote == '`') return failInAction("unterminated raw quoted string");
        return failInAction("unterminated character constant");
      }
      const char c = in_[pos_++];
      // A backslash skips the next byte, so \" does not close the string. A backslash before a
      // newline skips nothing, which lets the newline check report it.
      if (c == '\\' && quote != '`' && !atEnd() && in_[pos_] != '\n') {
        ++pos_;
      } else if (c == quote) {
        break;
      }
    }
    // The Literal's text includes both quotes.
    emit(TokenKind::Literal);
    return true;
  }

  std::string_view name_;
  // name_ and in_ are views, and lex finishes with them before it returns.
  std::string_view in_;
  std::size_t pos_ = 0;
  std::size_t start_ = 0;
  int startLine_ = 1;
  int actionLine_ = 1;
  // The count of "(" minus ")" in the current action, reset at each "{{".
  int parenDepth_ = 0;
  std::vector<Token> tokens_;
};

} // namespace

std::vector<Token> lex(std::string_view name, std::string_view input) {
  return Lexer(name, input).run();
}

} // namespace kestrum::templating
