// Splits template text into tokens: plain text, comments and the pieces of each {{action}}.
// A lexical error becomes an Error token in sequence, so the parser reports whichever fault it
// reaches first, as a reader going left to right would.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kestrum::templating {

enum class TokenKind {
  Text,       // text outside actions
  Comment,    // {{/* ... */}}
  LeftDelim,  // {{
  RightDelim, // }}
  Space,      // a run of blanks and line breaks inside an action
  Field,      // one ".Name" segment; a chain is several adjacent Field tokens
  Dot,        // "."
  Identifier, // a function name
  Keyword,    // if else end range, and the keywords this engine does not support
  LeftParen,
  RightParen,
  Pipe,    // "|"
  Literal, // strings, numbers, booleans, variables, ":=", "=", ","
  Char,    // any other printable ASCII character
  Error,   // text holds the message
  Eof,
};

struct Token {
  TokenKind kind;
  std::string text; // the source text (a Field's text includes the dot)
  std::size_t pos;  // byte offset in the template
  int line;         // 1-based line of pos
};

// Tokenizes `input`. The token list always ends with an Eof or an Error token. `name` is the
// template's name, used in messages about an action that spans lines.
std::vector<Token> lex(std::string_view name, std::string_view input);

} // namespace kestrum::templating
