/*
 * Recursive-descent parser over the lexer's tokens that builds the Node tree. parseList reads
 * nodes until Eof, {{end}} or {{else}}, and reports which Stop ended it. This lets parseIf,
 * parseRange and finishControl judge that stop, while parseRoot accepts only Eof. Each action is
 * one command of operands, where each operand is a term with an optional chain of fields. Every
 * fault throws ParseFailure, including an Error token reached by next(), and parseNodes turns it
 * into "template: NAME:LINE: MESSAGE".
 */
#include "templating/parser.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "base/quote.h"
#include "templating/lexer.h"
#include "templating/template.h"

namespace kestrum::templating {

namespace {

// Thrown inside the parser only; parseNodes turns it into an Error.
struct ParseFailure {
  int line;
  std::string message;
};

// How a token is named in messages: "EOF", "<if>", "<.>", or the quoted source text (cut after ten
// characters).
std::string describe(const Token& t) {
  switch (t.kind) {
  case TokenKind::Eof:
    return "EOF";
  case TokenKind::Error:
    // An Error token's text is already the message.
    return t.text;
  case TokenKind::Keyword:
  case TokenKind::Dot:
    return "<" + t.text + ">";
  default:
    break;
  }
  std::string_view text = t.text;
  // Counting decoded runes keeps a multi-byte character whole. For example, "abcdefghijkl" becomes
  // the quoted "abcdefghij" followed by "...".
  std::size_t cut = 0;
  int runes = 0;
  while (cut < text.size() && runes < 10) {
    cut += base::decodeRune(text.substr(cut)).size;
    ++runes;
  }
  if (cut < text.size()) return base::goQuote(text.substr(0, cut)) + "...";
  return base::goQuote(text);
}

class Parser {
public:
  Parser(std::vector<Token> tokens, const FunctionTable& funcs)
      : tokens_(std::move(tokens)), funcs_(funcs) {}

  std::vector<Node> parseRoot() {
    // The top level starts at depth 0, so the first if or range is at depth 1.
    auto [nodes, stop] = parseList(0);
    if (stop.kind == Stop::End) fail(stop.line, "unexpected {{end}}");
    // Both Else and ElseIf at the top level are reported as "unexpected {{else}}".
    if (stop.kind != Stop::Eof) fail(stop.line, "unexpected {{else}}");
    return std::move(nodes);
  }

private:
  // What ended a list of nodes.
  struct Stop {
    enum Kind { Eof, End, Else, ElseIf } kind;
    int line;
  };

  [[noreturn]] static void fail(int line, std::string message) {
    throw ParseFailure{line, std::move(message)};
  }
  [[noreturn]] static void unexpected(const Token& t, std::string_view context) {
    fail(t.line, fmt::format("unexpected {} in {}", describe(t), context));
  }

  // The token list ends with Eof or Error; reading past the end keeps returning that.
  const Token& peek() const { return tokens_[std::min(index_, tokens_.size() - 1)]; }
  // The next token; a lexical error is reported when the parser reaches it.
  const Token& next() {
    const Token& t = peek();
    // The lexer's error is raised only when the parser consumes it, so earlier parse faults win.
    if (t.kind == TokenKind::Error) fail(t.line, t.text);
    ++index_;
    return t;
  }
  // Undoes the last next(). Index arithmetic stays consistent past the end because peek clamps.
  void backup() { --index_; }
  void skipSpace() {
    while (peek().kind == TokenKind::Space)
      ++index_;
  }
  const Token& nextNonSpace() {
    skipSpace();
    return next();
  }

  std::pair<std::vector<Node>, Stop> parseList(int depth) {
    std::vector<Node> nodes;
    while (true) {
      const Token& t = next();
      switch (t.kind) {
      case TokenKind::Text:
        nodes.emplace_back();
        nodes.back().text = t.text;
        break;
      case TokenKind::Comment:
        // Comments leave no node.
        break;
      case TokenKind::LeftDelim:
        // Only {{end}} and {{else}} yield a Stop, which ends the list being read.
        if (auto stop = parseAction(depth, nodes)) return {std::move(nodes), *stop};
        break;
      case TokenKind::Eof:
        return {std::move(nodes), Stop{Stop::Eof, t.line}};
      default:
        unexpected(t, "input");
      }
    }
  }

  // After "{{": appends the action to `nodes`, or returns the {{end}} / {{else}} that stops
  // the current list.
  std::optional<Stop> parseAction(int depth, std::vector<Node>& nodes) {
    skipSpace();
    const Token& t = peek();
    // "nil" is left to the pipeline path, where parseTerm rejects it as an unsupported operand.
    if (t.kind == TokenKind::Keyword && t.text != "nil") {
      next();
      if (t.text == "end") {
        expectRightDelim("end");
        return Stop{Stop::End, t.line};
      }
      if (t.text == "else") {
        skipSpace();
        if (peek().kind == TokenKind::Keyword && peek().text == "if") {
          next();
          // The condition after "else if" is still unread. parseIf reads it on its next loop pass.
          return Stop{Stop::ElseIf, t.line};
        }
        expectRightDelim("else");
        return Stop{Stop::Else, t.line};
      }
      if (t.text == "if") {
        nodes.push_back(parseIf(t, depth + 1));
      } else if (t.text == "range") {
        nodes.push_back(parseRange(t, depth + 1));
      } else {
        // The doubled braces are format escapes. For example, {{with .X}} gives "{{with}} is not
        // supported".
        fail(t.line, fmt::format("{{{{{}}}}} is not supported", t.text));
      }
      return std::nullopt;
    }
    Node action;
    action.kind = Node::Kind::Action;
    action.pipe = pipeline("command", TokenKind::RightDelim, depth);
    nodes.push_back(std::move(action));
    return std::nullopt;
  }

  void expectRightDelim(std::string_view context) {
    const Token& t = nextNonSpace();
    if (t.kind != TokenKind::RightDelim) unexpected(t, context);
  }

  static void checkDepth(const Token& at, int depth) {
    // depth counts open ifs, ranges and parentheses. With kMaxNesting at 100, a 101st level fails.
    if (depth > kMaxNesting) {
      fail(at.line, fmt::format("nesting deeper than {} levels", kMaxNesting));
    }
  }

  Node parseIf(const Token& keyword, int depth) {
    checkDepth(keyword, depth);
    Node node;
    node.kind = Node::Kind::If;
    while (true) {
      Branch branch;
      branch.pipe = pipeline("if", TokenKind::RightDelim, depth);
      // For example, {{if a}}x{{else if b}}y{{else}}z{{end}} gives two branches and an else list
      // holding z.
      auto [body, stop] = parseList(depth);
      branch.body = std::move(body);
      node.branches.push_back(std::move(branch));
      if (stop.kind == Stop::ElseIf) continue;
      finishControl(node, stop, depth);
      return node;
    }
  }

  Node parseRange(const Token& keyword, int depth) {
    checkDepth(keyword, depth);
    Node node;
    node.kind = Node::Kind::Range;
    Branch branch;
    branch.pipe = pipeline("range", TokenKind::RightDelim, depth);
    auto [body, stop] = parseList(depth);
    branch.body = std::move(body);
    node.branches.push_back(std::move(branch));
    // A range has no else-if form, so {{range .L}}{{else if .X}} fails here.
    if (stop.kind == Stop::ElseIf) fail(stop.line, "unexpected <if> in input");
    finishControl(node, stop, depth);
    return node;
  }

  // After the body of an if or range: the optional {{else}} part, then {{end}}.
  void finishControl(Node& node, Stop stop, int depth) {
    if (stop.kind == Stop::Else) {
      auto [elseList, last] = parseList(depth);
      node.elseList = std::move(elseList);
      stop = last;
      // A second {{else}} after the else list is rejected.
      if (stop.kind == Stop::Else || stop.kind == Stop::ElseIf) {
        fail(stop.line, "expected end; found {{else}}");
      }
    }
    // An End stop needs no action. An Eof stop, whether in the body or in the else list, means
    // {{end}} is missing.
    if (stop.kind == Stop::Eof) fail(stop.line, "unexpected EOF");
  }

  // Literals and nil count as operand starts so that parseTerm can name them in its message rather
  // than giving a bare "unexpected".
  static bool startsOperand(const Token& t) {
    switch (t.kind) {
    case TokenKind::Dot:
    case TokenKind::Field:
    case TokenKind::Identifier:
    case TokenKind::LeftParen:
    case TokenKind::Literal:
      return true;
    case TokenKind::Keyword:
      return t.text == "nil";
    default:
      return false;
    }
  }

  // A pipeline is one command here; `end` is the token that closes it.
  Command pipeline(std::string_view context, TokenKind end, int depth) {
    std::optional<Command> command;
    while (true) {
      const Token& t = nextNonSpace();
      if (t.kind == end) {
        // For example, "{{}}" gives "missing value for command" and "{{if}}" gives "missing value
        // for if".
        if (!command) fail(t.line, fmt::format("missing value for {}", context));
        return std::move(*command);
      }
      if (!command && startsOperand(t)) {
        backup();
        command = parseCommand(depth);
        continue;
      }
      // After one command, a "|" or any token other than `end` is an error. A ")" inside {{ }} is
      // an example.
      if (t.kind == TokenKind::Pipe) fail(t.line, "pipelines with \"|\" are not supported");
      unexpected(t, context);
    }
  }

  Command parseCommand(int depth) {
    Command command;
    skipSpace();
    command.pos = peek().pos;
    while (true) {
      skipSpace();
      // When the token cannot start an operand, parseOperand consumes nothing, and next() below
      // reads that token instead.
      if (auto op = parseOperand(depth)) command.operands.push_back(std::move(*op));
      const Token& t = next();
      if (t.kind == TokenKind::Space) continue;
      if (t.kind == TokenKind::RightDelim || t.kind == TokenKind::RightParen ||
          t.kind == TokenKind::Pipe) {
        // The closing token is left for pipeline, which checks that it is the expected end.
        backup();
        break;
      }
      unexpected(t, "operand");
    }
    if (command.operands.empty()) fail(peek().line, "empty command");
    for (const Operand& op : command.operands) {
      // The source is rebuilt with single spaces. For example, "fn   .A" becomes "fn .A".
      if (!command.source.empty()) command.source += ' ';
      command.source += op.source;
    }
    return command;
  }

  // A term followed by any chain of fields.
  std::optional<Operand> parseOperand(int depth) {
    std::optional<Operand> op = parseTerm(depth);
    if (!op || peek().kind != TokenKind::Field) return op;
    // "{{..Name}}" lexes as Dot then Field, and it is rejected here.
    if (op->kind == Operand::Kind::Dot) fail(peek().line, "unexpected . after term \".\"");
    // pos moves to the first chained field.
    op->pos = peek().pos;
    while (peek().kind == TokenKind::Field) {
      const Token& f = next();
      // The leading dot is dropped. For example, "(fn).A.B" gets fields A and B and keeps the
      // source "(fn).A.B".
      op->fields.push_back(f.text.substr(1));
      op->source += f.text;
    }
    return op;
  }

  std::optional<Operand> parseTerm(int depth) {
    const Token& t = next();
    Operand op;
    op.pos = t.pos;
    op.basePos = t.pos;
    op.source = t.text;
    switch (t.kind) {
    case TokenKind::Identifier:
      // "not" is always accepted. Any other name must be in the function table.
      if (t.text != "not" && funcs_.find(t.text) == funcs_.end()) {
        fail(t.line, fmt::format("function \"{}\" not defined", t.text));
      }
      op.kind = Operand::Kind::Function;
      op.function = t.text;
      return op;
    case TokenKind::Dot:
      op.kind = Operand::Kind::Dot;
      return op;
    case TokenKind::Field:
      op.kind = Operand::Kind::Field;
      op.fields.push_back(t.text.substr(1));
      return op;
    case TokenKind::LeftParen: {
      // A parenthesis counts as one nesting level, like if and range.
      checkDepth(t, depth + 1);
      op.kind = Operand::Kind::Paren;
      op.inner = std::make_shared<Command>(
          pipeline("parenthesized pipeline", TokenKind::RightParen, depth + 1));
      op.source = "(" + op.inner->source + ")";
      return op;
    }
    case TokenKind::Literal:
      // A dot at the very end of the text reads as the start of a number.
      if (t.text == ".") fail(t.line, "illegal number syntax: \".\"");
      [[fallthrough]];
    case TokenKind::Keyword:
      // Any literal, or a keyword used as an operand such as "nil" or "if", fails here with a
      // message that names it.
      fail(t.line, fmt::format("unsupported operand {}: only fields, \".\", function calls and "
                               "parentheses are allowed",
                               describe(t)));
    default:
      // Not a term: the token is left for the caller to handle.
      backup();
      return std::nullopt;
    }
  }

  std::vector<Token> tokens_;
  std::size_t index_ = 0;
  // A reference to the caller's table, which outlives the parser inside parseNodes.
  const FunctionTable& funcs_;
};

} // namespace

Result<std::vector<Node>> parseNodes(std::string_view name, std::string_view text,
                                     const FunctionTable& funcs) {
  try {
    return Parser(lex(name, text), funcs).parseRoot();
  } catch (const ParseFailure& f) {
    // For example, a missing {{end}} in template p gives "template: p:3: unexpected EOF".
    return Error(fmt::format("template: {}:{}: {}", name, f.line, f.message));
  }
}

} // namespace kestrum::templating
