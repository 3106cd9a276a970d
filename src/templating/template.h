// A text template engine for the double-brace syntax, as Go's text/template reads it, limited
// to what prompts need:
//
//   text outside actions     copied unchanged (no white space is trimmed)
//   {{/* comment */}}        dropped
//   {{.Name}} {{.A.B.C}}     a field (or argument-less method) of dot, then of that, ...
//   {{.}}                    dot itself
//   {{fn X Y}}               a call of a function of the table, or of "not"
//   {{(fn X).Field}}         parentheses group a call
//   {{if X}} {{else if Y}} {{else}} {{end}}
//   {{range X}} {{else}} {{end}}   dot is each element of the list (or table value) in turn
//
// Values print as Go prints them: texts as they are, integers in decimal, floats in the
// shortest form that reads back the same, booleans as true/false, an absent reference as
// "<nil>", a present reference as its target, a table as "map[k:v k:v]" in key order, a list
// as "[a b]", a record as "{f1 f2}". Truth: false, zero, the empty text, an empty list or table
// and an absent reference are false; everything else is true (a present reference to an empty
// text is true).
//
// Errors read like Go's: "template: p:3: unexpected EOF" when parsing,
// "template: p:1:2: executing \"p\" at <.Nope>: can't evaluate field Nope in type T" when
// executing. Anything outside the subset (pipelines, variables, literals, with, define...) is a
// parse error that names it. Nesting is limited to kMaxNesting levels.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "templating/value.h"

namespace kestrum::templating {

struct Node;

// The deepest nesting of if, range and parentheses a template may use.
inline constexpr int kMaxNesting = 100;
// The deepest nesting of lists and records that printing a value follows.
inline constexpr int kMaxPrintDepth = 64;

class Template {
public:
  // Parses `text` as the template `name`. Every function the text calls must be in `funcs`
  // (or be "not"); the table is copied.
  static Result<Template> parse(std::string name, std::string_view text, FunctionTable funcs);

  // Executes the template with dot set to `data`. On error no partial output is returned.
  // Safe to call from several threads at once on one Template, given data that nobody changes.
  Result<std::string> execute(const Value& data) const;

  const std::string& name() const { return name_; }

private:
  Template() = default;
  std::string name_;
  std::string text_;
  FunctionTable funcs_;
  std::shared_ptr<const std::vector<Node>> root_;
};

// Parses `text` as the template named `name` and executes it against `data`.
Result<std::string> render(std::string_view text, const Value& data, const FunctionTable& funcs,
                           std::string name = "p");

} // namespace kestrum::templating
