// Builds the node tree of a template from its tokens.
#pragma once

#include <string_view>
#include <vector>

#include "base/error.h"
#include "templating/ast.h"
#include "templating/value.h"

namespace kestrum::templating {

// Parses `text`, the template `name`. A call of a function that is neither in `funcs` nor
// "not" is an error. Errors read "template: NAME:LINE: MESSAGE".
Result<std::vector<Node>> parseNodes(std::string_view name, std::string_view text,
                                     const FunctionTable& funcs);

} // namespace kestrum::templating
