/*
 * Works out the declared types of the names on which member functions are called in C++ and Go, so
 * that a call such as `x->f()` or `x.f()` can be named as `Class::f` or `T.f`. The constructor
 * maps each grammar symbol to a Kind, and `observe`, handed the nodes of a walk together with
 * their enclosing entity, records scoped name bindings, the field and base shapes of the types
 * declared, and the result types of Go functions. `memberCallee` reads those records through
 * `cppTypeOf` or `goTypeOf` and sees only what has been observed before it is called. When an
 * answer lies in another file it hands back a marker for the resolver instead: `F()` for an
 * unknown Go function's result, or `field->method` for a field of a class defined elsewhere. The
 * free functions at the end parse text from other files with a fresh instance and reduce type
 * texts to the class or type name that a callee is keyed by.
 */
#include "analysis/receiver_types.h"

#include <memory>
#include <utility>

#include "analysis/languages/registry.h"
#include "analysis/syntax_nodes.h"

namespace kestrum::analysis {

// One set of kinds serves both grammars, and kOther marks every node the walk ignores; a node name
// found in both tables maps to the same Kind.
enum class ReceiverTypes::Kind : uint8_t {
  kOther,
  kIdentifier,
  kFieldIdentifier,
  kTypeIdentifier,
  kQualifiedIdentifier,
  kTemplateType,
  kThis,
  kParenthesized,
  kPointerExpression,
  kFieldExpression,
  kParameter,
  kOptionalParameter,
  kVariadicParameter,
  kDeclaration,
  kForRange,
  kClass,
  kStruct,
  kFieldDeclaration,
  kFunctionDeclarator,
  kBaseClassClause,
  kShortVar,
  kVarSpec,
  kRangeClause,
  kTypeSpec,
  kStructType,
  kComposite,
  kUnary,
  kCall,
  kTypeAssertion,
  kSelector,
  kIndex,
  kFunctionDeclaration,
  kMethodDeclaration,
  kParameterList,
  kTypeSwitch,
  kExpressionList,
};

namespace {

using Kind = ReceiverTypes::Kind;

// Node names shared by the C++ and Go grammars are told apart by the language in use.
constexpr std::pair<std::string_view, Kind> kCppNames[] = {
    {"identifier", Kind::kIdentifier},
    {"field_identifier", Kind::kFieldIdentifier},
    {"type_identifier", Kind::kTypeIdentifier},
    {"qualified_identifier", Kind::kQualifiedIdentifier},
    {"template_type", Kind::kTemplateType},
    {"this", Kind::kThis},
    {"parenthesized_expression", Kind::kParenthesized},
    {"pointer_expression", Kind::kPointerExpression},
    {"field_expression", Kind::kFieldExpression},
    {"parameter_declaration", Kind::kParameter},
    {"optional_parameter_declaration", Kind::kOptionalParameter},
    {"declaration", Kind::kDeclaration},
    {"for_range_loop", Kind::kForRange},
    {"class_specifier", Kind::kClass},
    {"struct_specifier", Kind::kStruct},
    {"field_declaration", Kind::kFieldDeclaration},
    {"function_declarator", Kind::kFunctionDeclarator},
    {"base_class_clause", Kind::kBaseClassClause},
};

// Go's node names; `function_declarator` appears only in the C++ table, so in Go no symbol takes
// kFunctionDeclarator.
constexpr std::pair<std::string_view, Kind> kGoNames[] = {
    {"identifier", Kind::kIdentifier},
    {"field_identifier", Kind::kFieldIdentifier},
    {"type_identifier", Kind::kTypeIdentifier},
    {"parenthesized_expression", Kind::kParenthesized},
    {"parameter_declaration", Kind::kParameter},
    {"variadic_parameter_declaration", Kind::kVariadicParameter},
    {"short_var_declaration", Kind::kShortVar},
    {"var_spec", Kind::kVarSpec},
    {"range_clause", Kind::kRangeClause},
    {"type_spec", Kind::kTypeSpec},
    {"struct_type", Kind::kStructType},
    {"field_declaration", Kind::kFieldDeclaration},
    {"composite_literal", Kind::kComposite},
    {"unary_expression", Kind::kUnary},
    {"call_expression", Kind::kCall},
    {"type_assertion_expression", Kind::kTypeAssertion},
    {"selector_expression", Kind::kSelector},
    {"index_expression", Kind::kIndex},
    {"function_declaration", Kind::kFunctionDeclaration},
    {"method_declaration", Kind::kMethodDeclaration},
    {"parameter_list", Kind::kParameterList},
    {"type_switch_statement", Kind::kTypeSwitch},
    {"expression_list", Kind::kExpressionList},
};

// A null node when the field is absent, so chained field() calls need no checks until the end.
TSNode field(TSNode node, const char* name) {
  return ts_node_child_by_field_name(node, name, uint32_t(std::char_traits<char>::length(name)));
}

// The children of `node` under field `name`, in order.
std::vector<TSNode> fieldChildren(TSNode node, std::string_view name) {
  std::vector<TSNode> out;
  // A null node yields no children instead of reaching the child API.
  const uint32_t count = ts_node_is_null(node) ? 0 : ts_node_child_count(node);
  for (uint32_t i = 0; i < count; ++i) {
    const char* f = ts_node_field_name_for_child(node, i);
    if (f != nullptr && name == f) out.push_back(ts_node_child(node, i));
  }
  return out;
}

// Go types are compared as text, so spacing is removed: "map[string] *T" and "map[string]*T"
// become the same key.
std::string withoutSpaces(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  }
  return out;
}

bool wordChar(char c) {
  return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// A C++ type as written, with one space only where it separates two words ("const Foo").
std::string compactType(std::string_view text) {
  // Example: "const  Foo *" becomes "const Foo*". The space survives only between 't' and 'F',
  // both word characters.
  std::string out;
  bool space = false;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      space = true;
      continue;
    }
    if (space && !out.empty() && wordChar(out.back()) && wordChar(c)) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  return out;
}

// The text inside the outermost brackets that open at `open` (text[open] is '<' or '['), up
// to the first comma at that depth.
std::string_view firstArgument(std::string_view text, size_t open) {
  // Example: in "unique_ptr<Foo, D>", with `open` at '<', the depth is 1 at the comma, so the
  // result is "Foo". For "<Foo>" the closing '>' brings the depth back to 0 and also gives "Foo".
  // Unbalanced text gives empty.
  int depth = 0;
  for (size_t i = open; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '<' || c == '[' || c == '(') ++depth;
    if (c == '>' || c == ']' || c == ')') --depth;
    if ((depth == 0 && i > open) || (depth == 1 && c == ',')) {
      return text.substr(open + 1, i - open - 1);
    }
  }
  return {};
}

// The index of the bracket that closes the one at `open`, or npos.
size_t closing(std::string_view text, size_t open) {
  // Counts all three kinds of bracket alike, so "[N(x)]T" closes at the ']' after the parenthesis.
  int depth = 0;
  for (size_t i = open; i < text.size(); ++i) {
    if (text[i] == '[' || text[i] == '<' || text[i] == '(') ++depth;
    if (text[i] == ']' || text[i] == '>' || text[i] == ')') {
      if (--depth == 0) return i;
    }
  }
  return std::string_view::npos;
}

bool dropPrefix(std::string_view& text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return false;
  text.remove_prefix(prefix.size());
  return true;
}

// Go's element types: what ranging over or indexing a value of `type` gives, as (key, value).
std::pair<std::string, std::string> goElements(std::string_view type) {
  // Ranging through a pointer gives the pointee's elements, so every leading '*' is dropped.
  while (dropPrefix(type, "*")) {
  }
  // Example: "map[string][]int" gives ("string", "[]int"). In "map[[2]int]T" the nested brackets
  // raise the depth, so the key is "[2]int".
  if (dropPrefix(type, "map[")) {
    int depth = 1;
    for (size_t i = 0; i < type.size(); ++i) {
      if (type[i] == '[') ++depth;
      if (type[i] == ']' && --depth == 0) {
        return {std::string(type.substr(0, i)), std::string(type.substr(i + 1))};
      }
    }
    return {};
  }
  // Arrays and slices alike: "[4]T" and "[]T" both give ("int", "T").
  if (type.starts_with("[")) {
    const size_t close = closing(type, 0);
    if (close == std::string_view::npos) return {};
    return {"int", std::string(type.substr(close + 1))};
  }
  // Any other type, channels included, gives an empty pair, so nothing is bound from it.
  if (type == "string") return {"int", "rune"};
  return {};
}

// Whether a Go type text is "F()": what function F returns, F not known yet.
bool constructorResult(std::string_view type) {
  // Requires at least one character before "()". A text that begins with "func" is refused, so the
  // function type "func()" is not taken for a call's result.
  if (type.size() < 3 || !type.ends_with("()")) return false;
  for (char c : type.substr(0, type.size() - 2)) {
    if (!wordChar(c)) return false;
  }
  return type.substr(0, 4) != "func";
}

bool goBuiltin(std::string_view name) {
  // A call to one of these is never turned into an "F()" marker; `new`, `make` and `append` are
  // typed separately in goTypeOf.
  static constexpr std::string_view kNames[] = {"len",     "cap",   "copy",   "complex", "real",
                                                "imag",    "min",   "max",    "print",   "println",
                                                "recover", "panic", "delete", "close",   "clear"};
  for (std::string_view n : kNames) {
    if (n == name) return true;
  }
  return false;
}

// A parser for the texts the resolver hands in.
struct Parsed {
  // Owns the parser and tree and frees them once. `text` is kept here because node offsets and
  // `nodeText` slice into it, so it must outlive any reader built on it.
  TSParser* parser = nullptr;
  TSTree* tree = nullptr;
  std::string text;
  // An unknown language leaves both pointers null, and root() then gives a null node that every
  // caller checks.
  Parsed(std::string_view languageId, std::string source) : text(std::move(source)) {
    const Language* lang = languageNamed(languageId);
    if (lang == nullptr) return;
    parser = ts_parser_new();
    ts_parser_set_language(parser, lang->grammar());
    tree = ts_parser_parse_string(parser, nullptr, text.data(), uint32_t(text.size()));
  }
  ~Parsed() {
    if (tree != nullptr) ts_tree_delete(tree);
    if (parser != nullptr) ts_parser_delete(parser);
  }
  // Copying would free the same parser and tree twice.
  Parsed(const Parsed&) = delete;
  Parsed& operator=(const Parsed&) = delete;
  TSNode root() const { return tree == nullptr ? TSNode{} : ts_tree_root_node(tree); }
  const TSLanguage* grammar() const { return tree == nullptr ? nullptr : ts_tree_language(tree); }
};

// The first node of type `type` in pre-order, looking no deeper than `depth`.
TSNode firstOfType(TSNode node, std::string_view type, int depth) {
  // Pre-order over named children only. A depth of 0 tests just the node itself, which keeps the
  // search near the top of a small parsed fragment.
  if (ts_node_is_null(node)) return node;
  if (type == ts_node_type(node)) return node;
  if (depth == 0) return TSNode{};
  const uint32_t count = ts_node_named_child_count(node);
  for (uint32_t i = 0; i < count; ++i) {
    TSNode found = firstOfType(ts_node_named_child(node, i), type, depth - 1);
    if (!ts_node_is_null(found)) return found;
  }
  return TSNode{};
}

} // namespace

// Without a grammar, `kinds_` stays empty, so every node reads as kOther and `observe` records
// nothing.
ReceiverTypes::ReceiverTypes(const TSLanguage* grammar, std::string_view text, bool go)
    : text_(text), go_(go) {
  if (grammar == nullptr) return;
  const uint32_t count = ts_language_symbol_count(grammar);
  kinds_.assign(count, Kind::kOther);
  for (uint32_t symbol = 0; symbol < count; ++symbol) {
    const char* name = ts_language_symbol_name(grammar, TSSymbol(symbol));
    if (name == nullptr) continue;
    // Several symbols can carry the same name, and each of them gets the kind.
    auto fill = [&](const auto& table) {
      for (const auto& [n, k] : table) {
        if (n == name) kinds_[symbol] = k;
      }
    };
    if (go) {
      fill(kGoNames);
    } else {
      fill(kCppNames);
    }
    // Only the first function_declarator symbol is kept, and `declaredName` compares symbols
    // against that one.
    if (kinds_[symbol] == Kind::kFunctionDeclarator && functionDeclarator_ == 0) {
      functionDeclarator_ = TSSymbol(symbol);
    }
  }
}

ReceiverTypes::Kind ReceiverTypes::kind(TSNode node) const {
  if (ts_node_is_null(node)) return Kind::kOther;
  const TSSymbol symbol = ts_node_symbol(node);
  // Symbols beyond the table, or any symbol when it is empty, count as kOther.
  return symbol < kinds_.size() ? kinds_[symbol] : Kind::kOther;
}

std::string_view ReceiverTypes::text(TSNode node) const {
  // Null nodes give empty text, so a missing field reads as an empty name or type.
  return ts_node_is_null(node) ? std::string_view() : nodeText(text_, node);
}

void ReceiverTypes::bind(int entity, std::string_view name, std::string type) {
  // "_" is Go's blank identifier and binds nothing. The entity key -1 is the file scope, shared by
  // every entity.
  if (name.empty() || name == "_") return;
  auto& names = names_[entity];
  auto [it, added] = names.try_emplace(std::string(name), std::move(type));
  // A name bound twice with different types keeps an empty type, meaning known but untyped.
  // Example: `x` as "Foo" and then as "Bar" gives "". A later "Foo" differs from "" and leaves it
  // empty too.
  if (!added && it->second != type) it->second.clear();
}

const std::string* ReceiverTypes::lookUp(int entity, std::string_view name) const {
  // The entity's own scope first, then the file scope; with entity -1 the single pass ends at the
  // break. A found but empty type still returns non-null, so the local name hides any field or
  // function of that name.
  for (int scope : {entity, -1}) {
    auto it = names_.find(scope);
    if (it == names_.end()) continue;
    auto found = it->second.find(std::string(name));
    if (found != it->second.end()) return &found->second;
    if (scope == -1) break;
  }
  return nullptr;
}

void ReceiverTypes::observe(TSNode node, int entity, std::string_view entityName,
                            std::string_view entityType) {
  const Kind k = kind(node);
  // Nodes of no interest return at once, before any language dispatch.
  if (k == Kind::kOther) return;
  if (go_) {
    observeGo(node, k, entity, entityType);
  } else {
    observeCpp(node, k, entity, entityName, entityType);
  }
}

// ---- C++ ----

// The declared type of a C++ declaration's type node: a class, a qualified or a template
// name. Empty for builtin types, auto and decltype, which name no class here.
std::string ReceiverTypes::cppType(TSNode typeNode) const {
  // Only class-like names matter, because only they lead to a shape with fields.
  switch (kind(typeNode)) {
  case Kind::kTypeIdentifier:
  case Kind::kQualifiedIdentifier:
  case Kind::kTemplateType:
    return compactType(text(typeNode));
  case Kind::kClass:
  case Kind::kStruct:
    return compactType(text(field(typeNode, "name")));
  default:
    return {};
  }
}

namespace {

// The name a C++ declarator declares ("x" in "*x", "&x", "x = 1", "x[4]"), or empty for a
// function declarator.
// In a function, "Slice rest(name);" parses as a function's declaration; it is a variable.
std::string_view declaredName(TSNode declarator, std::string_view text, TSSymbol functionDeclarator,
                              bool inFunction = false) {
  // At most eight wrappers are unwrapped. Example: "*x[4]" goes pointer_declarator, then
  // array_declarator, then identifier "x". "x = 1" goes through init_declarator's `declarator`
  // field.
  for (int depth = 0; depth < 8 && !ts_node_is_null(declarator); ++depth) {
    const std::string_view type = ts_node_type(declarator);
    if (type == "identifier" || type == "field_identifier") return nodeText(text, declarator);
    // Outside a function a function declarator declares a function, not a variable, and yields no
    // name; inside one, the walk goes on to its inner declarator, so "Slice rest(name);" binds
    // "rest".
    if (ts_node_symbol(declarator) == functionDeclarator && !inFunction) return {};
    TSNode inner = field(declarator, "declarator");
    // Declarators without a `declarator` field, such as reference ones, fall back to their first
    // named child.
    declarator = ts_node_is_null(inner) ? ts_node_named_child(declarator, 0) : inner;
  }
  return {};
}

} // namespace

void ReceiverTypes::observeCpp(TSNode node, Kind k, int entity, std::string_view entityName,
                               std::string_view entityType) {
  // A namespace counts as file scope, so names declared there go to scope -1.
  const bool function = entityType == "function";
  const bool global = entity < 0 || entityType == "namespace";
  const TSSymbol functionDeclarator = functionDeclarator_;
  switch (k) {
  case Kind::kClass:
  case Kind::kStruct: {
    // The class must be the entity being observed and must have a body; a forward declaration or
    // an elaborated type in a declaration records no shape.
    if (ts_node_is_null(field(node, "body")) || entityName.empty()) return;
    if (entityType != "class" && entityType != "struct") return;
    // Shapes are keyed by the full entity name. `byShortName_` also indexes the last component,
    // and two different classes with the same last name, e.g. "a::Env" and "b::Env", set it to
    // null, so "Env" alone then finds nothing.
    TypeShape& shape = shapes_[std::string(entityName)] = shapeOf(node);
    const size_t cut = entityName.rfind("::");
    const std::string last(cut == std::string_view::npos ? entityName : entityName.substr(cut + 2));
    auto [it, added] = byShortName_.try_emplace(last, &shape);
    if (!added && it->second != &shape) it->second = nullptr;
    return;
  }
  case Kind::kParameter:
  case Kind::kOptionalParameter:
    // Parameters and range-for variables matter only inside a function body and bind in that
    // function's scope.
    if (function) {
      bind(entity, declaredName(field(node, "declarator"), text_, functionDeclarator),
           cppType(field(node, "type")));
    }
    return;
  case Kind::kForRange:
    if (function) {
      bind(entity, declaredName(field(node, "declarator"), text_, functionDeclarator),
           cppType(field(node, "type")));
    }
    return;
  case Kind::kDeclaration:
    // Declarations in class bodies are skipped here; fields come from shapeOf.
    if (function || global) {
      const std::string type = cppType(field(node, "type"));
      for (TSNode d : fieldChildren(node, "declarator")) {
        // One type for every declarator of the statement: "Foo a, *b;" binds both a and b to
        // "Foo", and cppReceiverClass later strips the pointer.
        bind(function ? entity : -1, declaredName(d, text_, functionDeclarator, function), type);
      }
    }
    return;
  default:
    return;
  }
}

TypeShape ReceiverTypes::shapeOf(TSNode typeNode) const {
  TypeShape shape;
  if (go_) {
    // The typeNode here is a type_spec; only struct types have fields to record.
    TSNode type = field(typeNode, "type");
    if (kind(type) != Kind::kStructType) return shape;
    TSNode list = ts_node_named_child(type, 0);
    const uint32_t count = ts_node_named_child_count(list);
    for (uint32_t i = 0; i < count; ++i) {
      TSNode decl = ts_node_named_child(list, i);
      if (kind(decl) != Kind::kFieldDeclaration) continue;
      const std::string fieldType = withoutSpaces(text(field(decl, "type")));
      const std::vector<TSNode> names = fieldChildren(decl, "name");
      for (TSNode n : names) {
        shape.fields.emplace(std::string(text(n)), fieldType);
      }
      // Example: an embedded "*pkg.Base" is a field named "Base" whose type text keeps the
      // pointer, and it is also listed as a base.
      if (names.empty() && !fieldType.empty()) {
        // An embedded field is named by its type's last name.
        std::string named = goReceiverType(fieldType);
        const size_t dot = named.rfind('.');
        shape.fields.emplace(dot == std::string::npos ? named : named.substr(dot + 1), fieldType);
        shape.bases.push_back(fieldType);
      }
    }
    return shape;
  }
  // Methods are field_declarations whose declarator is a function declarator; declaredName gives
  // them no name, so only data members are kept.
  TSNode body = field(typeNode, "body");
  if (ts_node_is_null(body)) return shape;
  const uint32_t count = ts_node_named_child_count(body);
  const TSSymbol functionDeclarator = functionDeclarator_;
  for (uint32_t i = 0; i < count; ++i) {
    TSNode decl = ts_node_named_child(body, i);
    if (kind(decl) != Kind::kFieldDeclaration) continue;
    const std::string type = cppType(field(decl, "type"));
    for (TSNode d : fieldChildren(decl, "declarator")) {
      const std::string_view name = declaredName(d, text_, functionDeclarator);
      // A member of a builtin type is kept with an empty type, so the name is known though it
      // leads to no class.
      if (!name.empty()) shape.fields.emplace(std::string(name), type);
    }
  }
  const uint32_t children = ts_node_named_child_count(typeNode);
  for (uint32_t i = 0; i < children; ++i) {
    TSNode clause = ts_node_named_child(typeNode, i);
    // Access specifiers in a base clause are not class types, so cppType gives them an empty type
    // and they are skipped.
    if (kind(clause) != Kind::kBaseClassClause) continue;
    const uint32_t bases = ts_node_named_child_count(clause);
    for (uint32_t b = 0; b < bases; ++b) {
      const std::string base = cppType(ts_node_named_child(clause, b));
      if (!base.empty()) shape.bases.push_back(base);
    }
  }
  return shape;
}

const TypeShape* ReceiverTypes::cppClassNamed(std::string_view type) const {
  // The exact full name first, then the last component through `byShortName_`. Example: "ns::Foo"
  // finds the only recorded "other::Foo", but nothing once two classes named Foo are recorded.
  if (type.empty()) return nullptr;
  if (auto it = shapes_.find(std::string(type)); it != shapes_.end()) return &it->second;
  const size_t cut = type.rfind("::");
  const std::string last(cut == std::string_view::npos ? type : type.substr(cut + 2));
  auto it = byShortName_.find(last);
  return it == byShortName_.end() ? nullptr : it->second;
}

const TypeShape* ReceiverTypes::ownClass(std::string_view entityName) const {
  // Example: "ns::Foo::bar" looks up "ns::Foo". An unqualified free function has no own class.
  const size_t cut = entityName.rfind("::");
  if (cut == std::string_view::npos) return nullptr;
  auto it = shapes_.find(std::string(entityName.substr(0, cut)));
  return it == shapes_.end() ? nullptr : &it->second;
}

ReceiverTypes::CppTyped ReceiverTypes::typedAs(std::string type) {
  return CppTyped{std::move(type), false, {}};
}

ReceiverTypes::CppTyped ReceiverTypes::cppTypeOf(TSNode expr, int entity,
                                                 std::string_view entityName) const {
  // A field of the caller's own class: its type when this file defines the class, else the
  // field's name for the resolver (a method defined outside its class's file).
  auto ownField = [&](std::string_view name) -> CppTyped {
    // With the class's shape known, an unknown field gives nothing rather than a guess.
    if (const TypeShape* own = ownClass(entityName)) {
      auto it = own->fields.find(name);
      return it == own->fields.end() ? CppTyped{} : typedAs(it->second);
    }
    // A qualified name whose class this file does not define still hands the field name to the
    // resolver; a free function has no own fields.
    if (entityName.find("::") == std::string_view::npos) return {};
    return CppTyped{{}, false, std::string(name)};
  };
  switch (kind(expr)) {
  case Kind::kIdentifier: {
    // A local or global binding wins over a field of the same name, even when its type is empty.
    if (const std::string* type = lookUp(entity, text(expr))) return typedAs(*type);
    return ownField(text(expr));
  }
  case Kind::kThis:
    // `this` carries no type of its own; the caller's class is reached through ownField.
    return CppTyped{{}, true, {}};
  case Kind::kParenthesized:
    return cppTypeOf(ts_node_named_child(expr, 0), entity, entityName);
  case Kind::kPointerExpression: {
    const std::string_view op = text(field(expr, "operator"));
    // Only dereference passes through; `&x` yields nothing. The type keeps its pointer text, which
    // cppReceiverClass removes later.
    if (op != "*") return {};
    return cppTypeOf(field(expr, "argument"), entity, entityName);
  }
  case Kind::kFieldExpression: {
    TSNode argument = field(expr, "argument");
    TSNode member = field(expr, "field");
    if (kind(member) != Kind::kFieldIdentifier) return {};
    const CppTyped inner = cppTypeOf(argument, entity, entityName);
    // `this->x` and `(*this).x` both read a field of the caller's own class.
    if (inner.self) return ownField(text(member));
    if (inner.type.empty()) return {};
    const bool arrow = text(field(expr, "operator")) == "->";
    // The `->` operator allows unwrapping a smart pointer. An inner result that is only an
    // own-field marker has no type and stops at the check above.
    const TypeShape* shape = cppClassNamed(cppReceiverClass(inner.type, arrow));
    if (shape == nullptr) return {};
    auto it = shape->fields.find(text(member));
    return it == shape->fields.end() ? CppTyped{} : typedAs(it->second);
  }
  default:
    return {};
  }
}

// ---- Go ----

void ReceiverTypes::bindGoList(const std::vector<TSNode>& left, const std::vector<TSNode>& right,
                               int entity) {
  // Pairwise for "a, b := x, y". When the counts differ, one right-hand value must supply every
  // name.
  if (left.size() == right.size()) {
    for (size_t i = 0; i < left.size(); ++i) {
      bind(entity, text(left[i]), goTypeOf(right[i], entity));
    }
    return;
  }
  std::vector<std::string> types(left.size());
  // Names left without a type are still bound, as empty, so they hide outer names of the same
  // name.
  if (right.size() == 1) {
    TSNode value = right.front();
    if (kind(value) == Kind::kCall) {
      TSNode function = field(value, "function");
      const std::string_view name = text(function);
      if (kind(function) == Kind::kIdentifier && lookUp(entity, name) == nullptr) {
        if (auto it = results_.find(std::string(name)); it != results_.end()) {
          // A function already seen binds every name from its results, but only when the counts
          // match.
          if (it->second.size() == left.size()) types = it->second;
        } else if (!goBuiltin(name) && types_.count(std::string(name)) == 0) {
          // Example: "n, err := parse(s)" with parse not yet seen gives n "parse()" for the
          // resolver. A bound name or a declared type in the function position gives no marker.
          types[0] = std::string(name) + "()";
        }
      }
    } else if (kind(value) == Kind::kTypeAssertion) {
      // "v, ok := x.(T)" binds v to T.
      types[0] = withoutSpaces(text(field(value, "type")));
    } else if (kind(value) == Kind::kIndex) {
      // "v, ok := m[k]" binds v to the map's value type.
      types[0] = goElements(goTypeOf(field(value, "operand"), entity)).second;
    }
  }
  for (size_t i = 0; i < left.size(); ++i) {
    bind(entity, text(left[i]), std::move(types[i]));
  }
}

namespace {

std::vector<TSNode> namedChildren(TSNode node) {
  std::vector<TSNode> out;
  const uint32_t count = ts_node_is_null(node) ? 0 : ts_node_named_child_count(node);
  for (uint32_t i = 0; i < count; ++i) {
    TSNode child = ts_node_named_child(node, i);
    // Comments may sit between list items and would shift the positional pairing in bindGoList and
    // the receiver count.
    if (std::string_view(ts_node_type(child)) != "comment") out.push_back(child);
  }
  return out;
}

} // namespace

std::vector<std::string> ReceiverTypes::goResults(TSNode function) const {
  std::vector<std::string> out;
  TSNode result = field(function, "result");
  if (ts_node_is_null(result)) return out;
  // A single unparenthesized result, such as "func f() *T", is its own type.
  if (kind(result) != Kind::kParameterList) {
    out.push_back(withoutSpaces(text(result)));
    return out;
  }
  for (TSNode p : namedChildren(result)) {
    const std::string type = withoutSpaces(text(field(p, "type")));
    const size_t names = fieldChildren(p, "name").size();
    // One entry per name, or one for an unnamed result. Example: "(a, b int, err error)" gives
    // ["int", "int", "error"].
    for (size_t i = 0; i < std::max<size_t>(names, 1); ++i) {
      out.push_back(type);
    }
  }
  return out;
}

void ReceiverTypes::observeGo(TSNode node, Kind k, int entity, std::string_view entityType) {
  const bool function = entityType == "function";
  const int scope = function ? entity : -1;
  switch (k) {
  case Kind::kFunctionDeclaration:
    // A later declaration with the same name replaces the earlier results.
    results_[std::string(text(field(node, "name")))] = goResults(node);
    return;
  case Kind::kMethodDeclaration: {
    // Known as "T.m", for a call on a receiver of type T.
    const std::vector<TSNode> receiver = namedChildren(field(node, "receiver"));
    // A receiver list without exactly one entry records nothing.
    if (receiver.size() != 1) return;
    // Example: "(l *List[T])" is keyed as "List.m". goReceiverType drops the pointer and the type
    // parameters.
    const std::string type = goReceiverType(withoutSpaces(text(field(receiver[0], "type"))));
    if (!type.empty())
      results_[type + "." + std::string(text(field(node, "name")))] = goResults(node);
    return;
  }
  case Kind::kTypeSpec: {
    const std::string name(text(field(node, "name")));
    // Recorded so that a call "T(x)" reads as a conversion to T and not as an unknown function.
    types_[name] = true;
    shapes_[name] = shapeOf(node);
    return;
  }
  case Kind::kParameter:
  case Kind::kVariadicParameter: {
    if (!function) return;
    std::string type = withoutSpaces(text(field(node, "type")));
    // A variadic "...T" parameter holds a slice, so ranging over it yields T.
    if (k == Kind::kVariadicParameter) type = "[]" + type;
    for (TSNode n : fieldChildren(node, "name")) {
      bind(entity, text(n), type);
    }
    return;
  }
  case Kind::kShortVar:
    if (function) {
      // Outside a function a short declaration binds nothing.
      bindGoList(namedChildren(field(node, "left")), namedChildren(field(node, "right")), entity);
    }
    return;
  case Kind::kVarSpec: {
    const std::vector<TSNode> names = fieldChildren(node, "name");
    TSNode type = field(node, "type");
    // An explicit type wins over the values and binds every name; otherwise names pair with
    // values, as in a short declaration.
    if (!ts_node_is_null(type)) {
      for (TSNode n : names) {
        bind(scope, text(n), withoutSpaces(text(type)));
      }
    } else {
      bindGoList(names, namedChildren(field(node, "value")), scope);
    }
    return;
  }
  case Kind::kRangeClause: {
    if (!function) return;
    const std::vector<TSNode> left = namedChildren(field(node, "left"));
    // Example: ranging over "map[string]*Node" binds the key to "string" and the value to "*Node".
    // A blank "_" is skipped by bind.
    const auto [key, value] = goElements(goTypeOf(field(node, "right"), entity));
    if (left.size() > 0) bind(entity, text(left[0]), key);
    if (left.size() > 1) bind(entity, text(left[1]), value);
    return;
  }
  case Kind::kTypeSwitch:
    if (function) {
      // The alias takes a different type in each case, so it is bound empty, which hides any outer
      // binding of the same name.
      for (TSNode n : namedChildren(field(node, "alias"))) {
        bind(entity, text(n), {});
      }
    }
    return;
  default:
    return;
  }
}

// The type of a Go expression as written, "F()" for what a function F of the package returns
// when F is not known yet, or empty.
std::string ReceiverTypes::goTypeOf(TSNode expr, int entity) const {
  switch (kind(expr)) {
  case Kind::kIdentifier: {
    // An unbound name is empty; a bound but untyped name is empty too.
    const std::string* type = lookUp(entity, text(expr));
    return type == nullptr ? std::string() : *type;
  }
  case Kind::kParenthesized:
    return goTypeOf(ts_node_named_child(expr, 0), entity);
  case Kind::kComposite:
    return withoutSpaces(text(field(expr, "type")));
  case Kind::kTypeAssertion:
    return withoutSpaces(text(field(expr, "type")));
  case Kind::kUnary: {
    const std::string_view op = text(field(expr, "operator"));
    TSNode operand = field(expr, "operand");
    // Only "&T{...}" gains a pointer. Taking the address of anything else yields no type.
    if (op == "&" && kind(operand) == Kind::kComposite) return "*" + goTypeOf(operand, entity);
    if (op == "*") {
      std::string type = goTypeOf(operand, entity);
      // A dereference removes one '*'; the dereference of a non-pointer text is unknown.
      return type.starts_with("*") ? type.substr(1) : std::string();
    }
    return {};
  }
  case Kind::kIndex:
    // Example: an element of "[]*Item" is "*Item".
    return goElements(goTypeOf(field(expr, "operand"), entity)).second;
  case Kind::kCall: {
    TSNode function = field(expr, "function");
    // Example: "s.load()" with s "*Store" and "Store.load" recorded gives load's first result. A
    // package-qualified owner such as "pkg.T" yields nothing.
    if (kind(function) == Kind::kSelector) {
      // A method of a type this file declares, by its first result.
      const std::string owner = goReceiverType(goTypeOf(field(function, "operand"), entity));
      if (owner.empty() || owner.find('.') != std::string::npos) return {};
      auto it = results_.find(owner + "." + std::string(text(field(function, "field"))));
      return it == results_.end() || it->second.empty() ? std::string() : it->second.front();
    }
    if (kind(function) != Kind::kIdentifier) return {};
    const std::string name(text(function));
    const std::vector<TSNode> args = namedChildren(field(expr, "arguments"));
    // "new(T)" gives "*T" and "make(T, n)" gives "T", both from the first argument's text.
    if (name == "new" || name == "make") {
      if (args.empty()) return {};
      return (name == "new" ? "*" : "") + withoutSpaces(text(args.front()));
    }
    // append returns its first argument's type.
    if (name == "append") return args.empty() ? std::string() : goTypeOf(args.front(), entity);
    // A call through a bound name calls a function value, whose result is unknown.
    if (goBuiltin(name) || lookUp(entity, name) != nullptr) return {};
    if (auto it = results_.find(name); it != results_.end()) {
      return it->second.empty() ? std::string() : it->second.front();
    }
    // A conversion "T(x)" to a declared type has type T.
    if (types_.count(name) != 0) return name;
    // The marker for the resolver, produced whenever F is not yet known in this file.
    return name + "()";
  }
  case Kind::kSelector: {
    TSNode operand = field(expr, "operand");
    const std::string owner = goReceiverType(goTypeOf(operand, entity));
    // A pending "F()" owner cannot yet be looked up for fields.
    if (owner.empty() || owner.ends_with("()")) return {};
    auto it = shapes_.find(owner);
    if (it == shapes_.end()) return {};
    auto f = it->second.fields.find(text(field(expr, "field")));
    return f == it->second.fields.end() ? std::string() : f->second;
  }
  default:
    return {};
  }
}

// ---- member calls ----

std::string ReceiverTypes::memberCallee(TSNode member, int entity,
                                        std::string_view entityName) const {
  if (go_) {
    // Example: for "c.Do()", where c was bound by "c := NewClient()" with NewClient unknown, the
    // result is "NewClient().Do".
    if (kind(member) != Kind::kSelector) return {};
    TSNode operand = field(member, "operand");
    const std::string method(text(field(member, "field")));
    // An operand that is a bare name bound in no scope yields no callee rather than a guess.
    if (kind(operand) == Kind::kIdentifier && lookUp(entity, text(operand)) == nullptr) {
      return {};
    }
    const std::string type = goTypeOf(operand, entity);
    // The "F()" marker is kept as it stands, so the resolver can supply F's result type.
    if (constructorResult(type)) return type + "." + method;
    const std::string named = goReceiverType(type);
    return named.empty() ? std::string() : named + "." + method;
  }
  if (kind(member) != Kind::kFieldExpression) return {};
  // A null name node means no method name was found, and there is no callee.
  TSNode name = findLastIdentifierOutsideTypeArguments(field(member, "field"));
  if (ts_node_is_null(name)) return {};
  const std::string method(text(name));
  const std::string op(text(field(member, "operator")));
  const CppTyped typed = cppTypeOf(field(member, "argument"), entity, entityName);
  // A call on this has the bare method name.
  if (typed.self) return method;
  // A field of a class defined elsewhere: "env_->Open", with the operator kept, for the resolver
  // to type.
  if (!typed.ownField.empty()) return typed.ownField + op + method;
  // Example: a type "const std::shared_ptr<Env>&" with "->" gives "Env::Open".
  const std::string cls = cppReceiverClass(typed.type, op == "->");
  return cls.empty() ? std::string() : cls + "::" + method;
}

// ---- texts of other files ----

namespace {

// A class's text without the macros between "class" and the name ("class EXPORT Env {"), which
// the grammar cannot read: the walk masks them, but a body is kept as the file has it.
std::string withoutNameMacros(std::string_view text) {
  // A text without a body is returned unchanged.
  const size_t open = text.find('{');
  if (open == std::string_view::npos) return std::string(text);
  size_t colon = 0;
  // Stops at the first single ':' before the body, where a base clause begins, and steps over the
  // "::" of qualified names. With no such colon, `colon` ends at the brace.
  for (colon = 0; colon < open; ++colon) {
    if (text[colon] != ':') continue;
    if (colon + 1 < open && text[colon + 1] == ':') {
      ++colon;
      continue;
    }
    break;
  }
  std::vector<std::string_view> words;
  for (size_t i = 0; i < colon;) {
    if (!wordChar(text[i])) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < colon && (wordChar(text[end]) || text[end] == ':'))
      ++end;
    words.push_back(text.substr(i, end - i));
    i = end;
  }
  // Fewer than three words means there is no macro to drop.
  if (words.size() < 3 || (words[0] != "class" && words[0] != "struct")) {
    return std::string(text);
  }
  // Keeps only the first word and the last word before the base clause or body. Example: "class
  // EXPORT Env : public Base {" becomes "class Env : public Base {".
  return std::string(words[0]) + " " + std::string(words.back()) + " " +
         std::string(text.substr(colon));
}

} // namespace

TypeShape cppTypeShape(std::string_view classText) {
  // The ";" makes the class text a complete declaration for the parser.
  Parsed parsed("cpp", withoutNameMacros(classText) + ";\n");
  TSNode root = parsed.root();
  if (ts_node_is_null(root)) return {};
  // The class's body, wherever an export macro before the name ("class EXPORT Env {") leaves
  // it in the tree.
  TSNode body = firstOfType(root, "field_declaration_list", 4);
  // Only a body whose parent is a class or struct specifier counts. A fresh reader built on the
  // parsed text supplies the kinds that shapeOf needs.
  if (ts_node_is_null(body)) return {};
  TSNode node = ts_node_parent(body);
  const std::string_view parent = ts_node_type(node);
  if (parent != "class_specifier" && parent != "struct_specifier") return {};
  ReceiverTypes reader(parsed.grammar(), parsed.text, false);
  return reader.shapeOf(node);
}

TypeShape goTypeShape(std::string_view typeText) {
  // A Go source must begin with a package clause, so one is prefixed. The type_spec is searched
  // for at most three levels down.
  Parsed parsed("go", "package p\n" + std::string(typeText) + "\n");
  TSNode spec = firstOfType(parsed.root(), "type_spec", 3);
  if (ts_node_is_null(spec)) return {};
  ReceiverTypes reader(parsed.grammar(), parsed.text, true);
  return reader.shapeOf(spec);
}

std::vector<std::string> goResultTypes(std::string_view functionText) {
  Parsed parsed("go", "package p\n" + std::string(functionText) + "\n");
  // Only the first function declaration near the top is read; a method declaration is not matched.
  TSNode function = firstOfType(parsed.root(), "function_declaration", 2);
  if (ts_node_is_null(function)) return {};
  ReceiverTypes reader(parsed.grammar(), parsed.text, true);
  return reader.goResults(function);
}

std::string cppReceiverClass(std::string_view type, bool arrow) {
  // Qualifiers and elaborations come off the front in any order until none is left.
  while (dropPrefix(type, " ") || dropPrefix(type, "const ") || dropPrefix(type, "volatile ") ||
         dropPrefix(type, "struct ") || dropPrefix(type, "class ") ||
         dropPrefix(type, "typename ")) {
  }
  // References, pointers and padding come off the end, then a trailing " const".
  while (!type.empty() && (type.back() == '*' || type.back() == '&' || type.back() == ' ')) {
    type.remove_suffix(1);
  }
  if (type.ends_with(" const")) type.remove_suffix(6);
  const size_t open = type.find('<');
  // Through "->" a unique_ptr or shared_ptr stands for its pointee. Without "->" the smart
  // pointer's own class name is returned.
  if (arrow && open != std::string_view::npos) {
    std::string_view holder = type.substr(0, open);
    dropPrefix(holder, "::");
    if (holder == "std::unique_ptr" || holder == "std::shared_ptr" || holder == "unique_ptr" ||
        holder == "shared_ptr") {
      return cppReceiverClass(firstArgument(type, open), false);
    }
  }
  std::string out;
  int depth = 0;
  // Template arguments at any depth and all spaces are dropped. Example: "::ns::Vec<int> *"
  // becomes "ns::Vec".
  for (char c : type) {
    if (c == '<') ++depth;
    if (depth == 0 && c != ' ') out.push_back(c);
    if (c == '>') --depth;
  }
  if (out.starts_with("::")) out.erase(0, 2);
  return out;
}

std::string goReceiverType(std::string_view type) {
  // Method sets are keyed without pointers, so "*T" and "T" both give "T".
  while (dropPrefix(type, "*")) {
  }
  // Slices, maps, functions, channels, anonymous structs and interfaces, and pending "F()" markers
  // name no type with methods here, and give empty.
  if (type.empty() || type.starts_with("[") || type.starts_with("map[") ||
      type.starts_with("func") || type.starts_with("chan") || type.starts_with("<-") ||
      type.starts_with("struct") || type.starts_with("interface") || type.ends_with("()")) {
    return {};
  }
  const size_t open = type.find('[');
  // Type arguments are dropped: "List[int]" gives "List". A package qualifier stays: "pkg.T".
  return std::string(open == std::string_view::npos ? type : type.substr(0, open));
}

} // namespace kestrum::analysis
