/*
 * Builds a Template by parsing first and filling the fields only after success, so a failed parse
 * returns just the error. render parses and executes once, without keeping the Template.
 */
#include "templating/template.h"

#include <utility>

#include "templating/ast.h"
#include "templating/parser.h"

namespace kestrum::templating {

Result<Template> Template::parse(std::string name, std::string_view text, FunctionTable funcs) {
  Result<std::vector<Node>> nodes = parseNodes(name, text, funcs);
  if (!nodes) return nodes.error();
  Template t;
  t.name_ = std::move(name);
  t.text_ = std::string(text);
  t.funcs_ = std::move(funcs);
  // The shared pointer lets copies of a Template share one immutable node tree.
  t.root_ = std::make_shared<const std::vector<Node>>(std::move(*nodes));
  return t;
}

Result<std::string> render(std::string_view text, const Value& data, const FunctionTable& funcs,
                           std::string name) {
  Result<Template> t = Template::parse(std::move(name), text, funcs);
  if (!t) return t.error();
  return t->execute(data);
}

} // namespace kestrum::templating
