// Python: module-level functions and classes, their methods and the classes nested in them,
// each named as its __qualname__ within the module ("JSONDecoder.decode"). A definition inside
// a function is local to it (its __qualname__ holds "<locals>"): it is no entity, and what it
// calls counts as the function's, as with a Go function literal. A decorated definition spans
// its decorators, which say what it is (@property, @staticmethod). Imports and module-level
// assignments are ambient text. Linted by pyflakes, which only reads the code.
#include <limits>
#include <map>
#include <set>
#include <utility>

#include "analysis/languages/registry.h"
#include "analysis/syntax_nodes.h"
#include "analysis/tree_walk.h"
#include "base/log.h"
#include "base/strings.h"

extern "C" const TSLanguage* tree_sitter_python();

namespace kestrum::analysis {
namespace {

constexpr Extension kExtensions[] = {{".py"}};
constexpr std::string_view kEntityTypes[] = {"function", "class"};

enum class PyKind : uint8_t {
  kOther,
  kModule,
  kFunction,
  kClass,
  kDecorated,
  kCall,
  kAttribute,
  kIdentifier,
  kImport,
  kImportFrom,
  kExpressionStatement,
  kAssignment,
  kType,
};

// The grammar's symbols by kind, as KindTable does for the shared walk: one lookup a node.
class PyKinds {
public:
  PyKinds() {
    constexpr std::pair<std::string_view, PyKind> kNames[] = {
        {"module", PyKind::kModule},
        {"function_definition", PyKind::kFunction},
        {"class_definition", PyKind::kClass},
        {"decorated_definition", PyKind::kDecorated},
        {"call", PyKind::kCall},
        {"attribute", PyKind::kAttribute},
        {"identifier", PyKind::kIdentifier},
        {"import_statement", PyKind::kImport},
        {"import_from_statement", PyKind::kImportFrom},
        {"future_import_statement", PyKind::kImport},
        {"expression_statement", PyKind::kExpressionStatement},
        {"assignment", PyKind::kAssignment},
        {"augmented_assignment", PyKind::kAssignment},
        {"type", PyKind::kType},
    };
    const TSLanguage* grammar = tree_sitter_python();
    kinds_.assign(ts_language_symbol_count(grammar), PyKind::kOther);
    for (uint32_t symbol = 0; symbol < kinds_.size(); ++symbol) {
      const char* name = ts_language_symbol_name(grammar, TSSymbol(symbol));
      for (const auto& [text, kind] : kNames) {
        if (name != nullptr && text == name &&
            ts_language_symbol_type(grammar, TSSymbol(symbol)) == TSSymbolTypeRegular) {
          kinds_[symbol] = kind;
        }
      }
    }
  }
  PyKind of(TSNode node) const {
    const TSSymbol symbol = ts_node_symbol(node);
    return symbol < kinds_.size() ? kinds_[symbol] : PyKind::kOther;
  }

private:
  std::vector<PyKind> kinds_;
};

const PyKinds& pyKinds() {
  static const PyKinds kinds;
  return kinds;
}

TSNode field(TSNode node, std::string_view name) {
  return ts_node_child_by_field_name(node, name.data(), uint32_t(name.size()));
}

// The definition a node stands for: a decorated definition's function or class, else itself.
TSNode definitionOf(TSNode node) {
  return pyKinds().of(node) == PyKind::kDecorated ? field(node, "definition") : node;
}

// From "def" (or "async") to the end of the parameters; a class has none.
std::string pySignature(std::string_view names, TSNode node) {
  const TSNode def = definitionOf(node);
  if (ts_node_is_null(def) || pyKinds().of(def) != PyKind::kFunction) return {};
  const TSNode params = field(def, "parameters");
  if (ts_node_is_null(params)) return {};
  const uint32_t start = ts_node_start_byte(def), end = ts_node_end_byte(params);
  if (end > names.size() || start > end) return {};
  return std::string(base::trimSpace(names.substr(start, end - start)));
}

// The last element of a dotted module name ("etree.ElementTree" -> "ElementTree").
std::string_view lastElement(std::string_view dotted) {
  const size_t dot = dotted.rfind('.');
  return dot == std::string_view::npos ? dotted : dotted.substr(dot + 1);
}

// What a node hands to its children.
struct Scope {
  int current = -1;        // the innermost enclosing entity
  size_t prefixLength = 0; // of the qualified-name prefix ("A.B.")
  bool local = false;      // inside a function: definitions are no entities
  bool inType = false;     // inside an annotation
  PyKind parent = PyKind::kOther;
};

// A call as the walk met it; its text is made once every import of the file is known.
struct PendingCall {
  int entity;
  TSNode function;
};

class PyWalker {
public:
  PyWalker(std::string_view content, std::string_view names)
      : content_(content), names_(names), kinds_(pyKinds()) {}

  Scope visit(TSNode node, const Scope& in);
  void finish();

  WalkResult result;

private:
  void addEntity(TSNode node, TSNode def, Scope& out);
  void recordImport(TSNode node, PyKind kind);
  std::string calleeText(int entity, TSNode function) const;
  std::string attributeCall(int entity, TSNode object, std::string_view name) const;
  std::string text(TSNode node) const { return std::string(nodeText(names_, node)); }
  std::string receiverOf(TSNode def) const;

  std::string_view content_;
  std::string_view names_;
  const PyKinds& kinds_;
  std::string prefix_;
  uint32_t handled_ = std::numeric_limits<uint32_t>::max(); // a decorated definition's own node
  std::vector<std::string> receivers_; // per entity: a method's first parameter, or empty
  std::vector<std::string> classes_;   // per entity: a method's class, or empty
  std::vector<PendingCall> calls_;
  std::map<std::string, std::string, std::less<>> modules_; // local name -> module name
  // Local name -> (module, name) for "from module import name [as local]".
  std::map<std::string, std::pair<std::string, std::string>, std::less<>> imported_;
  std::set<std::string, std::less<>> classNames_; // this module's classes
};

// The first parameter of a method, through which it calls its own class's methods (self,
// cls); none for a static method.
std::string PyWalker::receiverOf(TSNode decorated) const {
  if (kinds_.of(decorated) == PyKind::kDecorated) {
    const uint32_t count = ts_node_named_child_count(decorated);
    for (uint32_t i = 0; i < count; ++i) {
      if (base::trimSpace(nodeText(names_, ts_node_named_child(decorated, i))) == "@staticmethod") {
        return {};
      }
    }
  }
  const TSNode params = field(definitionOf(decorated), "parameters");
  TSNode first = ts_node_is_null(params) ? params : ts_node_named_child(params, 0);
  if (ts_node_is_null(first)) return {};
  if (kinds_.of(first) != PyKind::kIdentifier) {
    const TSNode name = field(first, "name"); // a parameter with a default value
    first = ts_node_is_null(name) ? ts_node_named_child(first, 0) : name;
  }
  return !ts_node_is_null(first) && kinds_.of(first) == PyKind::kIdentifier ? text(first) : "";
}

void PyWalker::addEntity(TSNode node, TSNode def, Scope& out) {
  const TSNode name = field(def, "name");
  if (ts_node_is_null(name)) return;
  const bool isClass = kinds_.of(def) == PyKind::kClass;
  const bool method =
      !isClass && out.current >= 0 && result.entities[size_t(out.current)].EntityType == "class";
  records::EntityData e;
  e.Name = prefix_ + text(name);
  e.EntityType = isClass ? "class" : "function";
  e.Signature = pySignature(names_, node);
  const TSPoint start = ts_node_start_point(node), end = ts_node_end_point(node);
  e.Metadata.StartLine = int64_t(start.row) + 1;
  e.Metadata.EndLine = int64_t(end.row) + 1;
  e.Metadata.StartByte = ts_node_start_byte(node);
  e.Metadata.EndByte = ts_node_end_byte(node);
  receivers_.push_back(method ? receiverOf(node) : "");
  classes_.push_back(method ? result.entities[size_t(out.current)].Name : "");
  if (isClass) {
    if (out.current < 0) classNames_.insert(e.Name);
    prefix_ = e.Name + ".";
  }
  out.current = int(result.entities.size());
  out.prefixLength = prefix_.size();
  out.local = !isClass;
  result.entities.push_back(std::move(e));
}

// "import a.b" binds a; "import a.b as c" binds c to module b; "from m import x [as y]" binds
// x (or y) to m's x, and "from . import x" the module x.
void PyWalker::recordImport(TSNode node, PyKind kind) {
  std::string from;
  bool relativeOnly = false;
  if (kind == PyKind::kImportFrom) {
    const TSNode module = field(node, "module_name");
    std::string_view dotted = nodeText(names_, module);
    while (!dotted.empty() && dotted.front() == '.')
      dotted.remove_prefix(1);
    from = std::string(lastElement(dotted));
    relativeOnly = from.empty();
  }
  TSTreeCursor cursor = ts_tree_cursor_new(node);
  for (bool more = ts_tree_cursor_goto_first_child(&cursor); more;
       more = ts_tree_cursor_goto_next_sibling(&cursor)) {
    const char* fieldName = ts_tree_cursor_current_field_name(&cursor);
    if (fieldName == nullptr || std::string_view(fieldName) != "name") continue;
    const TSNode name = ts_tree_cursor_current_node(&cursor);
    const TSNode alias = field(name, "alias");
    const std::string dotted = text(ts_node_is_null(alias) ? name : field(name, "name"));
    const std::string local = ts_node_is_null(alias) ? dotted : text(alias);
    if (kind == PyKind::kImport || relativeOnly) {
      if (ts_node_is_null(alias)) {
        const std::string top = dotted.substr(0, dotted.find('.'));
        modules_[top] = top;
      } else {
        modules_[local] = std::string(lastElement(dotted));
      }
    } else if (!from.empty()) {
      imported_[local] = {from, dotted};
    }
  }
  ts_tree_cursor_delete(&cursor);
}

// The callee as the call names it: "f" for a function of the module; "mod.f" through an
// imported module or for a name imported from one; "C.m" for a method of the caller's own
// class (self.m()) or of a class of the module (C.m()); ".m" for a method on anything else.
std::string PyWalker::calleeText(int entity, TSNode function) const {
  switch (kinds_.of(function)) {
  case PyKind::kIdentifier: {
    const std::string name = text(function);
    auto it = imported_.find(name);
    return it == imported_.end() ? name : it->second.first + "." + it->second.second;
  }
  case PyKind::kAttribute: {
    const TSNode attribute = field(function, "attribute");
    if (ts_node_is_null(attribute)) return {};
    return attributeCall(entity, field(function, "object"), nodeText(names_, attribute));
  }
  default:
    return {}; // a call of a call's result, of a subscript, of a lambda
  }
}

std::string PyWalker::attributeCall(int entity, TSNode object, std::string_view name) const {
  const std::string method = "." + std::string(name);
  if (ts_node_is_null(object)) return method;
  if (kinds_.of(object) == PyKind::kIdentifier) {
    const std::string_view x = nodeText(names_, object);
    if (!receivers_[size_t(entity)].empty() && x == receivers_[size_t(entity)]) {
      return classes_[size_t(entity)] + method;
    }
    if (auto it = modules_.find(x); it != modules_.end()) return it->second + method;
    if (auto it = imported_.find(x); it != imported_.end()) {
      return std::string(lastElement(it->second.second)) + method;
    }
    if (classNames_.count(x) != 0) return std::string(x) + method;
    return method;
  }
  // a.b.f(): a module path when its first name is an imported module; b is the module.
  TSNode first = object;
  while (kinds_.of(first) == PyKind::kAttribute)
    first = field(first, "object");
  if (kinds_.of(object) == PyKind::kAttribute && !ts_node_is_null(first) &&
      kinds_.of(first) == PyKind::kIdentifier && modules_.count(nodeText(names_, first)) != 0) {
    const TSNode last = field(object, "attribute");
    if (!ts_node_is_null(last)) return text(last) + method;
  }
  return method;
}

Scope PyWalker::visit(TSNode node, const Scope& in) {
  prefix_.resize(in.prefixLength);
  const PyKind kind = kinds_.of(node);
  Scope out = in;
  out.parent = kind;
  out.inType = in.inType || kind == PyKind::kType;
  switch (kind) {
  case PyKind::kImport:
  case PyKind::kImportFrom:
    result.ambient.append(nodeText(content_, node)).push_back('\n');
    recordImport(node, kind);
    break;
  case PyKind::kExpressionStatement: {
    const TSNode first = ts_node_named_child(node, 0);
    if (in.parent == PyKind::kModule && !ts_node_is_null(first) &&
        kinds_.of(first) == PyKind::kAssignment) {
      result.ambient.append(nodeText(content_, node)).push_back('\n');
    }
    break;
  }
  case PyKind::kDecorated:
  case PyKind::kFunction:
  case PyKind::kClass: {
    if (ts_node_start_byte(node) == handled_ && kind != PyKind::kDecorated) break;
    const TSNode def = definitionOf(node);
    if (ts_node_is_null(def)) break;
    if (!in.local) {
      addEntity(node, def, out);
      handled_ = ts_node_start_byte(def);
    }
    out.local = out.local || kinds_.of(def) == PyKind::kFunction;
    break;
  }
  case PyKind::kCall:
    if (in.current >= 0) calls_.push_back({in.current, field(node, "function")});
    break;
  case PyKind::kIdentifier:
    if (in.inType && in.current >= 0) {
      std::string name = text(node);
      if (name != result.entities[size_t(in.current)].Name) {
        result.entities[size_t(in.current)].TypeRefs.push_back(std::move(name));
      }
    }
    break;
  default:
    break;
  }
  return out;
}

// Calls are named once the file's imports and classes are all known: an import may follow
// the function that uses it.
void PyWalker::finish() {
  for (const PendingCall& call : calls_) {
    if (ts_node_is_null(call.function)) continue;
    std::string callee = calleeText(call.entity, call.function);
    records::EntityData& e = result.entities[size_t(call.entity)];
    if (!callee.empty() && callee != e.Name) {
      e.Callees.push_back(std::move(callee));
    }
  }
}

WalkResult walkPython(const Language&, const WalkInput& in) {
  PyWalker walker(in.content, in.names);
  if (ts_node_is_null(in.root)) return std::move(walker.result);
  std::vector<Scope> scopes(2); // scopes[d]: what the nodes at depth d receive
  walkPreorder(in.root, [&](TSTreeCursor& cursor, uint32_t depth) {
    if (depth > uint32_t(in.depthLimit)) {
      base::logWarn("AST depth limit exceeded, skipping subtree",
                    {{"depth", depth}, {"limit", in.depthLimit}});
      return WalkStep::kSkip;
    }
    const Scope out = walker.visit(ts_tree_cursor_current_node(&cursor), scopes[depth]);
    if (scopes.size() < size_t(depth) + 2) scopes.resize(size_t(depth) + 2);
    scopes[depth + 1] = out;
    return WalkStep::kDescend;
  });
  walker.finish();
  return std::move(walker.result);
}

} // namespace

extern constinit const Language kPythonLanguage{
    .id = "python",
    .displayName = "Python",
    .extensions = kExtensions,
    .grammar = tree_sitter_python,
    .masksMacros = false,
    .entityTypes = kEntityTypes,
    .walk = walkPython,
    .walkRules = nullptr,
    .signature = pySignature,
    .calls = CallRules::kPythonModules,
    .linter = Linter::kPyflakes,
};

} // namespace kestrum::analysis
