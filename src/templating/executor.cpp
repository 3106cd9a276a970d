// Execution of a parsed template: walks the nodes with a current value ("dot") and writes the
// output into one buffer.
#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "templating/ast.h"
#include "templating/printing.h"
#include "templating/template.h"

namespace kestrum::templating {

namespace {

// Thrown inside the executor only; Template::execute turns it into an Error.
struct ExecFailure {
  std::string message;
};

// Holds references to the template's name, text and function table, so it must not outlive the
// Template::execute call that builds it. Output goes into out_, and the first error is thrown as
// an ExecFailure, which stops the whole walk.
class Executor {
public:
  Executor(const std::string& name, const std::string& text, const FunctionTable& funcs)
      : name_(name), text_(text), funcs_(funcs) {}

  // Each node sees the same dot; only a range changes dot, and only for its body.
  void walk(const std::vector<Node>& nodes, const Value& dot) {
    for (const Node& node : nodes) {
      switch (node.kind) {
      case Node::Kind::Text:
        out_ += node.text;
        break;
      case Node::Kind::Action:
        print(node.pipe, evalCommand(node.pipe, dot));
        break;
      case Node::Kind::If:
        walkIf(node, dot);
        break;
      case Node::Kind::Range:
        walkRange(node, dot);
        break;
      }
    }
  }

  std::string takeOutput() { return std::move(out_); }

private:
  // "template: p:LINE:COL: executing "p" at <SOURCE>: MESSAGE", the column counted in bytes
  // from 0 as Go counts it.
  [[noreturn]] void fail(std::size_t pos, std::string_view source, std::string_view message) {
    // Converts a byte position to line and column. For text "a\nbc{{x}}" and pos 4, the text
    // before it holds one newline, so the line is 2; that newline is at 1, so the column is 4 - 1
    // - 1 = 2.
    pos = std::min(pos, text_.size());
    const std::string_view before = std::string_view(text_).substr(0, pos);
    const auto line = 1 + std::count(before.begin(), before.end(), '\n');
    const std::size_t lineStart = before.rfind('\n');
    const std::size_t col = lineStart == std::string_view::npos ? pos : pos - lineStart - 1;
    throw ExecFailure{fmt::format("template: {}:{}:{}: executing \"{}\" at <{}>: {}", name_, line,
                                  col, name_, source, message)};
  }

  void print(const Command& pipe, const Value& v) {
    if (Status s = printValue(v, out_); !s) fail(pipe.pos, pipe.source, s.error().message());
  }

  // Branches are tried in order and only the first true one runs; if none is true, the else list
  // runs, and an empty else list writes nothing.
  void walkIf(const Node& node, const Value& dot) {
    for (const Branch& branch : node.branches) {
      if (isTrue(evalCommand(branch.pipe, dot))) {
        walk(branch.body, dot);
        return;
      }
    }
    walk(node.elseList, dot);
  }

  void walkRange(const Node& node, const Value& dot) {
    const Branch& branch = node.branches.front();
    const Value v = evalCommand(branch.pipe, dot);
    std::vector<Value> items;
    // Each element becomes the dot of the body. The else list runs with the outer dot, and only
    // when there is nothing to iterate.
    if (v.kind() == Value::Kind::List) {
      const List& list = v.asList();
      for (std::size_t i = 0; i < list.size(); ++i) {
        walk(branch.body, list.at(i));
      }
      if (list.size() == 0) walk(node.elseList, dot);
      return;
    }
    if (v.kind() == Value::Kind::Table) {
      // Copies the values out in forEach's order first, so the body is walked outside the
      // callback.
      v.asTable().forEach([&](const std::string&, const Value& item) { items.push_back(item); });
      for (const Value& item : items)
        walk(branch.body, item);
      if (items.empty()) walk(node.elseList, dot);
      return;
    }
    std::string shown;
    // A value that cannot be printed is named by its type name in the message.
    if (!printValue(v, shown)) shown = v.typeName();
    fail(branch.pipe.pos, branch.pipe.source, "range can't iterate over " + shown);
  }

  Value evalCommand(const Command& command, const Value& dot) {
    const Operand& first = command.operands.front();
    const std::span<const Operand> rest(command.operands.data() + 1, command.operands.size() - 1);
    // A bare function name takes the rest as its arguments. A function followed by fields is
    // called with no arguments and its fields are then read, so here it cannot take the rest.
    if (first.kind == Operand::Kind::Function && first.fields.empty()) {
      return call(first, rest, dot);
    }
    if (!rest.empty()) {
      if (first.kind == Operand::Kind::Field) failFieldWithArguments(first, rest.size(), dot);
      if (first.kind == Operand::Kind::Dot) {
        fail(first.pos, first.source, "can't give argument to non-function .");
      }
      fail(command.pos, command.source, "can't give argument to non-function " + first.source);
    }
    return evalOperand(first, dot);
  }

  // A field given arguments: the chain is read first, so that a wrong name is reported as
  // such; then the call is refused, as for a method that takes no arguments.
  [[noreturn]] void failFieldWithArguments(const Operand& op, std::size_t argCount,
                                           const Value& dot) {
    // Reads every field but the last, then reads the last and discards its value, so an unknown or
    // nil-pointer name fails with its own message before the argument count is reported.
    Value receiver = dot;
    for (std::size_t i = 0; i + 1 < op.fields.size(); ++i) {
      receiver = field(op, receiver, op.fields[i]);
    }
    const std::string& name = op.fields.back();
    field(op, receiver, name);
    if (receiver.kind() == Value::Kind::Record && receiver.asRecord().isMethod(name)) {
      fail(op.pos, op.source,
           fmt::format("wrong number of args for {}: want 0 got {}", name, argCount));
    }
    fail(op.pos, op.source, name + " has arguments but cannot be invoked as function");
  }

  Value evalOperand(const Operand& op, const Value& dot) {
    Value v;
    switch (op.kind) {
    case Operand::Kind::Dot:
    case Operand::Kind::Field:
      v = dot;
      break;
    case Operand::Kind::Function:
      v = call(op, {}, dot);
      break;
    case Operand::Kind::Paren:
      v = evalCommand(*op.inner, dot);
      break;
    }
    // Fields are read from left to right, each result becoming the receiver of the next: ".A.B"
    // reads A from dot, then B from that.
    for (const std::string& name : op.fields)
      v = field(op, v, name);
    return v;
  }

  Value field(const Operand& op, const Value& receiver, const std::string& name) {
    const RecordShape* shape = receiver.absentShape();
    // An absent value whose shape is unknown or has the field is a nil pointer. If its shape lacks
    // the field, it falls through to the "can't evaluate field" message instead.
    if (receiver.isAbsent() && (shape == nullptr || shape->has(name))) {
      fail(op.pos, op.source,
           fmt::format("nil pointer evaluating {}.{}", receiver.typeName(), name));
    }
    if (receiver.kind() == Value::Kind::Record) {
      if (std::optional<Value> v = receiver.asRecord().lookup(name)) return std::move(*v);
    }
    fail(op.pos, op.source,
         fmt::format("can't evaluate field {} in type {}", name, receiver.typeName()));
  }

  Value call(const Operand& fn, std::span<const Operand> argOperands, const Value& dot) {
    if (fn.function == "not") {
      if (argOperands.size() != 1) {
        fail(fn.basePos, fn.function,
             fmt::format("wrong number of args for not: want 1 got {}", argOperands.size()));
      }
      // "not" is handled here and not through the table: it takes exactly one operand and negates
      // its truth as isTrue judges it.
      return Value::boolean(!isTrue(evalOperand(argOperands.front(), dot)));
    }
    std::vector<Value> args;
    args.reserve(argOperands.size());
    for (const Operand& a : argOperands)
      args.push_back(evalOperand(a, dot));
    // The parser admits only functions of the table.
    const Function& function = funcs_.find(fn.function)->second;
    Result<Value> r = function(args);
    if (!r) fail(fn.basePos, fn.function, r.error().message());
    return std::move(*r);
  }

  const std::string& name_;
  const std::string& text_;
  const FunctionTable& funcs_;
  std::string out_;
};

} // namespace

// Every run starts from an empty buffer. On failure the partial output is dropped and only the
// error message is returned.
Result<std::string> Template::execute(const Value& data) const {
  Executor executor(name_, text_, funcs_);
  try {
    executor.walk(*root_, data);
  } catch (const ExecFailure& f) {
    return Error(f.message);
  }
  return executor.takeOutput();
}

} // namespace kestrum::templating
