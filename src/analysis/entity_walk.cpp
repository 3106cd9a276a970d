#include "analysis/entity_walk.h"

#include <set>

#include "analysis/entity_name_text.h"
#include "analysis/entity_names.h"
#include "analysis/languages/registry.h"
#include "analysis/receiver_types.h"
#include "analysis/syntax_kinds.h"
#include "analysis/syntax_nodes.h"
#include "analysis/tree_walk.h"
#include "base/log.h"

namespace kestrum::analysis {
namespace {

// What a node hands to its children: the innermost enclosing entity and the scope prefix in
// effect.
struct Context {
  int current = -1;
  int scope = -1;                     // the prefix in effect: an index into the walk's scopes
  size_t namespaceLength = 0;         // the part of the prefix naming namespaces only
  NodeKind parent = NodeKind::kOther; // the kind of the node whose children receive this
};

// Which direct children a node has, read with the walk's own cursor (no allocation).
struct ChildFacts {
  bool functionDeclarator = false;
  bool compoundStatement = false;
  bool fieldDeclarationList = false;
  bool defaultedOrDeleted = false; // "= default;" or "= delete;" in place of a body
};

ChildFacts childFacts(TSTreeCursor& cursor, const KindTable& kinds) {
  ChildFacts facts;
  if (!ts_tree_cursor_goto_first_child(&cursor)) {
    return facts;
  }
  do {
    switch (kinds.of(ts_tree_cursor_current_node(&cursor))) {
    case NodeKind::kFunctionDeclarator:
      facts.functionDeclarator = true;
      break;
    case NodeKind::kCompoundStatement:
      facts.compoundStatement = true;
      break;
    case NodeKind::kFieldDeclarationList:
      facts.fieldDeclarationList = true;
      break;
    case NodeKind::kDefaultMethodClause:
    case NodeKind::kDeleteMethodClause:
      facts.defaultedOrDeleted = true;
      break;
    default:
      break;
    }
  } while (ts_tree_cursor_goto_next_sibling(&cursor));
  ts_tree_cursor_goto_parent(&cursor);
  return facts;
}

class Walker {
public:
  Walker(const Language& lang, const WalkInput& in)
      : content_(in.content), names_(in.names), lang_(lang), rules_(*lang.walkRules),
        kinds_(kindTable(ts_tree_language(in.root.tree))), cpp_(rules_.scopedNames),
        isC_(rules_.cFamily), typed_(cpp_ || !isC_),
        types_(typed_ ? ts_tree_language(in.root.tree) : nullptr, names_, !isC_) {}

  // Returns the context for the node's children.
  Context visit(TSTreeCursor& cursor, TSNode node, Context in);

  WalkResult result;

private:
  const char* entityType(NodeKind kind, const ChildFacts& facts, bool& opensScope) const;
  void addEntity(TSNode node, NodeKind kind, const char* type, Context& out, bool opensScope);
  void recordReference(TSNode node, NodeKind kind, int current);
  std::string calleeText(TSNode function, int current) const;
  std::string scopeFor(const Context& in, bool opensScope) const;
  std::string_view prefixOf(const Context& c) const {
    return c.scope < 0 ? std::string_view() : std::string_view(scopes_[size_t(c.scope)]);
  }
  void recordImport(TSNode importNode);
  void appendAmbient(TSNode node) {
    result.ambient.append(nodeText(content_, node)).push_back('\n');
  }

  std::string_view content_; // the file as read: ambient text
  std::string_view names_;   // the file as parsed (macros masked): names and signatures
  const Language& lang_;
  const WalkRules& rules_;
  const KindTable& kinds_;
  bool cpp_;
  bool isC_;
  bool typed_; // C++ and Go: member calls are written with their receiver's type
  ReceiverTypes types_;
  // Scope prefixes of C++ names ("a::B::"), one for each entity opening a scope. A type local
  // to a test body is scoped by the body's name, which does not extend the prefix around it.
  std::vector<std::string> scopes_;
  std::vector<std::string> ownNames_;          // each entity's name before the scope prefix
  std::set<std::string, std::less<>> imports_; // the package names this file imports
  std::vector<std::string> receivers_;         // each entity's receiver variable, or empty
};

// The entity type of the node, or null when it is not an entity.
const char* Walker::entityType(NodeKind kind, const ChildFacts& facts, bool& opensScope) const {
  opensScope = false;
  switch (kind) {
  case NodeKind::kFunctionDefinition:
    // A defaulted or deleted function has no body of its own: it is a declaration.
    return facts.defaultedOrDeleted ? nullptr : "function";
  case NodeKind::kFunctionDeclaration:
  case NodeKind::kMethodDeclaration:
    return "function";
  case NodeKind::kTypeDeclaration:
    return "type";
  case NodeKind::kDeclaration:
    return isC_ && facts.compoundStatement ? "function" : nullptr;
  case NodeKind::kStructSpecifier:
  case NodeKind::kClassSpecifier:
  case NodeKind::kUnionSpecifier:
    // A specifier without a body only mentions the type; it defines nothing.
    if (!facts.fieldDeclarationList) {
      return nullptr;
    }
    opensScope = true;
    return kind == NodeKind::kStructSpecifier  ? "struct"
           : kind == NodeKind::kClassSpecifier ? "class"
                                               : "union";
  case NodeKind::kNamespaceDefinition:
    opensScope = true;
    return "namespace";
  default:
    return nullptr;
  }
}

void Walker::addEntity(TSNode node, NodeKind kind, const char* type, Context& out,
                       bool opensScope) {
  // C and C++ have no function inside a function: one there is a macro call with a block
  // (FOR_EACH(x) { ... }) that belongs to the function around it.
  const bool inFunction =
      out.current >= 0 && result.entities[size_t(out.current)].EntityType == "function";
  if (isC_ && inFunction && std::string_view(type) == "function") {
    return;
  }
  // A gtest body is named as its runner reports it, outside every scope (Suite.Name).
  std::string test = isC_ ? testBodyName(names_, kinds_, node) : std::string();
  const bool testBody = !test.empty();
  const bool scoped = cpp_ && !testBody;
  std::string own = testBody ? std::move(test) : entityName(names_, kinds_, node, kind);
  // A union with no name at all is no type of its own: its members belong to the scope
  // around it (u.x for a member x of an anonymous union member of u).
  if (kind == NodeKind::kUnionSpecifier && own.starts_with("(anonymous")) {
    return;
  }
  // A C or C++ name that is no name (a keyword, a class body) comes from a parse error: the
  // node is no entity, and what it holds is walked as part of its surroundings.
  if (isC_ && !testBody && !own.starts_with("(anonymous") && !isUsableName(own)) {
    return;
  }
  records::EntityData e;
  e.Name = (scoped && own != kUnknownName) ? scopeFor(out, opensScope) + own : own;
  e.EntityType = type;
  e.Signature = lang_.signature(names_, node);
  const TSPoint start = ts_node_start_point(node), end = ts_node_end_point(node);
  e.Metadata.StartLine = int64_t(start.row) + 1;
  e.Metadata.EndLine = int64_t(end.row) + 1;
  e.Metadata.StartByte = ts_node_start_byte(node);
  e.Metadata.EndByte = ts_node_end_byte(node);
  if (cpp_ && opensScope && own != kUnknownName) {
    scopes_.push_back(e.Name + "::");
    out.scope = int(scopes_.size()) - 1;
  }
  out.current = int(result.entities.size());
  if (kind == NodeKind::kNamespaceDefinition) {
    out.namespaceLength = prefixOf(out).size();
  }
  result.entities.push_back(std::move(e));
  ownNames_.push_back(std::move(own));
  const bool method = kind == NodeKind::kMethodDeclaration && rules_.receiverVariable != nullptr;
  receivers_.push_back(method ? rules_.receiverVariable(names_, node) : "");
}

// The scope prefix of a new entity. A class or struct defined inside a function is scoped by
// the function, as a compiler names it (DBImpl::RecoverLogFile::LogReporter): a local type's
// name alone would be shared by every function that defines one. A friend function defined
// in a class is no member of it but of the namespace around the class (n::operator==).
std::string Walker::scopeFor(const Context& in, bool opensScope) const {
  if (in.parent == NodeKind::kFriendDeclaration) {
    return std::string(prefixOf(in).substr(0, in.namespaceLength));
  }
  if (opensScope && in.current >= 0 &&
      result.entities[size_t(in.current)].EntityType == "function") {
    return result.entities[size_t(in.current)].Name + "::";
  }
  return std::string(prefixOf(in));
}

void Walker::recordImport(TSNode importNode) {
  if (rules_.importName == nullptr) return;
  std::string name = rules_.importName(content_, importNode);
  if (!name.empty()) imports_.insert(std::move(name));
}

// The callee as the call names it: "f" for a plain call, "ns::f" for a qualified one (no
// template arguments), "pkg.F" for a Go call into an imported package, "T.m" for a Go call on
// the method's own receiver (of type T), and ".m" for a call of a method on another receiver
// (x.m(), p->m()), which only ever names a method. In C++ and Go a receiver whose declared
// type is known writes the call with that type instead (receiver_types.h).
std::string Walker::calleeText(TSNode function, int current) const {
  const NodeKind kind = kinds_.of(function);
  if (typed_ && (kind == NodeKind::kFieldExpression || kind == NodeKind::kSelectorExpression)) {
    std::string typed = types_.memberCallee(function, current, result.entities[current].Name);
    if (!typed.empty()) return typed;
  }
  if (kind == NodeKind::kQualifiedIdentifier || kind == NodeKind::kTemplateFunction) {
    const std::string_view written = nodeText(names_, function);
    std::string name = cleanName(written);
    // "::f" names the global namespace's f, which a member named f may well call.
    if (cpp_ && written.starts_with("::") && name.find("::") == std::string::npos) {
      return "::" + name;
    }
    return name;
  }
  if (kind == NodeKind::kFieldExpression) {
    TSNode field =
        findLastIdentifierOutsideTypeArguments(ts_node_child_by_field_name(function, "field", 5));
    if (!ts_node_is_null(field)) return "." + std::string(nodeText(names_, field));
  }
  if (kind == NodeKind::kSelectorExpression) {
    TSNode operand = ts_node_child_by_field_name(function, "operand", 7);
    TSNode field = ts_node_child_by_field_name(function, "field", 5);
    if (!ts_node_is_null(field)) {
      const std::string_view fieldText = nodeText(names_, field);
      const bool named = !ts_node_is_null(operand) && kinds_.of(operand) == NodeKind::kIdentifier;
      const std::string_view operandText = named ? nodeText(names_, operand) : std::string_view();
      if (named && imports_.count(operandText) != 0) {
        return std::string(operandText) + "." + std::string(fieldText);
      }
      const std::string& receiver = receivers_[size_t(current)];
      const std::string& own = ownNames_[size_t(current)];
      if (named && !receiver.empty() && operandText == receiver) {
        return own.substr(0, own.find('.') + 1) + std::string(fieldText);
      }
      return "." + std::string(fieldText);
    }
  }
  TSNode target = findCallTarget(function);
  return ts_node_is_null(target) ? std::string() : std::string(nodeText(names_, target));
}

// Calls and type names are credited to the innermost enclosing entity, unless they name the
// entity itself (a call by its own name, a type's own name). A namespace holds no references
// of its own: what its declarations call belongs to no entity.
void Walker::recordReference(TSNode node, NodeKind kind, int current) {
  // Most nodes are neither: leave the entity's record untouched for them.
  if (kind != NodeKind::kCallExpression && kind != NodeKind::kTypeIdentifier) {
    return;
  }
  records::EntityData& entity = result.entities[current];
  if (entity.EntityType == "namespace") {
    return;
  }
  if (kind == NodeKind::kCallExpression) {
    std::string text = calleeText(ts_node_child(node, 0), current);
    if (!text.empty() && text != ownNames_[current] && text != entity.Name) {
      entity.Callees.push_back(std::move(text));
    }
  } else if (kind == NodeKind::kTypeIdentifier) {
    std::string_view text = nodeText(content_, node);
    if (text != ownNames_[current]) {
      entity.TypeRefs.emplace_back(text);
    }
  }
}

Context Walker::visit(TSTreeCursor& cursor, TSNode node, Context in) {
  const NodeKind kind = kinds_.of(node);
  ChildFacts facts;
  if (kind == NodeKind::kDeclaration || kind == NodeKind::kStructSpecifier ||
      kind == NodeKind::kClassSpecifier || kind == NodeKind::kUnionSpecifier ||
      (cpp_ && kind == NodeKind::kFunctionDefinition)) {
    facts = childFacts(cursor, kinds_);
  }
  Context out = in;
  switch (kind) {
  case NodeKind::kImportSpec:
    recordImport(node);
    break;
  case NodeKind::kPreprocInclude:
  case NodeKind::kPreprocDef:
  case NodeKind::kImportDeclaration:
  case NodeKind::kConstSpec:
  case NodeKind::kVarSpec:
    appendAmbient(node);
    break;
  case NodeKind::kDeclaration:
    // Direct children only: "char *f(void);" hides its function declarator in a pointer
    // declarator and so counts as ambient text.
    if (!facts.functionDeclarator) {
      appendAmbient(node);
    }
    break;
  default:
    break;
  }
  bool opensScope = false;
  if (const char* type = entityType(kind, facts, opensScope)) {
    addEntity(node, kind, type, out, opensScope);
  } else if (in.current != -1) {
    recordReference(node, kind, in.current);
  }
  if (typed_) {
    const bool some = out.current >= 0;
    types_.observe(node, out.current, some ? result.entities[out.current].Name : "",
                   some ? result.entities[out.current].EntityType : "");
  }
  out.parent = kind;
  return out;
}

} // namespace

WalkResult walkTree(const Language& lang, const WalkInput& in) {
  const TSNode root = in.root;
  const int depthLimit = in.depthLimit;
  Walker walker(lang, in);
  if (ts_node_is_null(root)) {
    return std::move(walker.result);
  }
  // The depth limit bounds what is visited; the walk itself needs no native stack.
  std::vector<Context> contexts(2); // contexts[d]: what the nodes at depth d receive
  walkPreorder(root, [&](TSTreeCursor& cursor, uint32_t depth) {
    if (depth > uint32_t(depthLimit)) {
      base::logWarn("AST depth limit exceeded, skipping subtree",
                    {{"depth", depth}, {"limit", depthLimit}});
      return WalkStep::kSkip;
    }
    Context out = walker.visit(cursor, ts_tree_cursor_current_node(&cursor), contexts[depth]);
    if (contexts.size() < size_t(depth) + 2) {
      contexts.resize(size_t(depth) + 2);
    }
    contexts[depth + 1] = out;
    return WalkStep::kDescend;
  });
  return std::move(walker.result);
}

} // namespace kestrum::analysis
