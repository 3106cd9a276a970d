// The parsed form of a template. Every node keeps its byte position in the template text, so
// that execution errors can say where they happened ("p:3:14"), and its source form for the
// "at <...>" part of the message.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace kestrum::templating {

struct Command;

// One operand of a command, possibly followed by a chain of fields (".A.B", "(x).A").
struct Operand {
  enum class Kind { Dot, Field, Function, Paren };
  Kind kind = Kind::Dot;
  std::string function;            // Function: its name
  std::shared_ptr<Command> inner;  // Paren: the command inside the parentheses
  std::vector<std::string> fields; // fields read in turn, after the base value
  std::size_t pos = 0;             // where errors about the whole operand point
  std::size_t basePos = 0;         // where the base (function name, dot, paren) starts
  std::string source;              // ".A.B", "deref", "(deref .X)"
};

// An operand, or a function call with arguments: "deref .X", "not (deref .X)".
struct Command {
  std::vector<Operand> operands;
  std::size_t pos = 0;
  std::string source;
};

struct Node;

// A condition (or the list a range walks) and the nodes it guards.
struct Branch {
  Command pipe;
  std::vector<Node> body;
};

struct Node {
  enum class Kind { Text, Action, If, Range };
  Kind kind = Kind::Text;
  std::string text; // Text
  Command pipe;     // Action
  // If: the "if" and each "else if" in order, so a long chain costs no nesting.
  // Range: exactly one.
  std::vector<Branch> branches;
  std::vector<Node> elseList; // If, Range: the final {{else}} part
};

} // namespace kestrum::templating
