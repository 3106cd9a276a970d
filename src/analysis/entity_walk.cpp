#include "analysis/entity_walk.h"

#include <set>

#include "analysis/entity_name_text.h"
#include "analysis/entity_names.h"
#include "analysis/syntax_kinds.h"
#include "analysis/syntax_nodes.h"
#include "analysis/tree_walk.h"
#include "base/log.h"

namespace kestrum::analysis {
namespace {

// What a node hands to its children: the innermost enclosing entity and the length of the
// scope prefix in effect.
struct Context {
  int current = -1;
  size_t prefixLength = 0;
  size_t namespaceLength = 0;         // the part of the prefix naming namespaces only
  NodeKind parent = NodeKind::kOther; // the kind of the node whose children receive this
};

// Which direct children a node has, read with the walk's own cursor (no allocation).
struct ChildFacts {
  bool functionDeclarator = false;
  bool compoundStatement = false;
  bool fieldDeclarationList = false;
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
    default:
      break;
    }
  } while (ts_tree_cursor_goto_next_sibling(&cursor));
  ts_tree_cursor_goto_parent(&cursor);
  return facts;
}

class Walker {
public:
  Walker(std::string_view content, std::string_view names, std::string_view lang, TSNode root)
      : content_(content), names_(names), lang_(lang),
        kinds_(kindTable(ts_tree_language(root.tree))), cpp_(lang == "cpp"),
        isC_(lang == "c" || lang == "cpp") {}

  // Returns the context for the node's children.
  Context visit(TSTreeCursor& cursor, TSNode node, Context in);

  WalkResult result;

private:
  const char* entityType(NodeKind kind, const ChildFacts& facts, bool& opensScope) const;
  void addEntity(TSNode node, NodeKind kind, const char* type, Context& out, bool opensScope);
  void recordReference(TSNode node, NodeKind kind, int current);
  std::string calleeText(TSNode function, int current) const;
  std::string receiverVariable(TSNode method) const;
  std::string scopeFor(const Context& in, bool opensScope) const;
  void recordImport(TSNode importNode);
  void unionScope(TSNode node, Context& out);
  void appendAmbient(TSNode node) {
    result.ambient.append(nodeText(content_, node)).push_back('\n');
  }

  std::string_view content_; // the file as read: ambient text
  std::string_view names_;   // the file as parsed (macros masked): names and signatures
  std::string_view lang_;
  const KindTable& kinds_;
  bool cpp_;
  bool isC_;
  std::string prefix_;                         // scope prefix of C++ names, "a::B::"
  std::vector<std::string> ownNames_;          // each entity's name before the scope prefix
  std::set<std::string, std::less<>> imports_; // Go: the package names this file imports
  std::vector<std::string> receivers_;         // each entity's Go receiver variable, or empty
};

// The entity type of the node, or null when it is not an entity.
const char* Walker::entityType(NodeKind kind, const ChildFacts& facts, bool& opensScope) const {
  opensScope = false;
  switch (kind) {
  case NodeKind::kFunctionDefinition:
  case NodeKind::kFunctionDeclaration:
  case NodeKind::kMethodDeclaration:
    return "function";
  case NodeKind::kTypeDeclaration:
    return "type";
  case NodeKind::kDeclaration:
    return isC_ && facts.compoundStatement ? "function" : nullptr;
  case NodeKind::kStructSpecifier:
  case NodeKind::kClassSpecifier:
    // A specifier without a body only mentions the type; it defines nothing.
    if (!facts.fieldDeclarationList) {
      return nullptr;
    }
    opensScope = true;
    return kind == NodeKind::kStructSpecifier ? "struct" : "class";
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
  std::string own = entityName(names_, kinds_, node, kind);
  // A C or C++ name that is no name (a keyword, a class body) comes from a parse error: the
  // node is no entity, and what it holds is walked as part of its surroundings.
  if (isC_ && !own.starts_with("(anonymous") && !isUsableName(own)) {
    return;
  }
  records::EntityData e;
  e.Name = (cpp_ && own != kUnknownName) ? scopeFor(out, opensScope) + own : own;
  e.EntityType = type;
  e.Signature = extractSignature(names_, lang_, node);
  const TSPoint start = ts_node_start_point(node), end = ts_node_end_point(node);
  e.Metadata.StartLine = int64_t(start.row) + 1;
  e.Metadata.EndLine = int64_t(end.row) + 1;
  e.Metadata.StartByte = ts_node_start_byte(node);
  e.Metadata.EndByte = ts_node_end_byte(node);
  e.Metadata.Language = std::string(lang_);
  if (cpp_ && opensScope && own != kUnknownName) {
    prefix_ = e.Name + "::";
  }
  out.current = int(result.entities.size());
  out.prefixLength = prefix_.size();
  if (kind == NodeKind::kNamespaceDefinition) {
    out.namespaceLength = prefix_.size();
  }
  result.entities.push_back(std::move(e));
  ownNames_.push_back(std::move(own));
  receivers_.push_back(kind == NodeKind::kMethodDeclaration ? receiverVariable(node) : "");
}

// The scope prefix of a new entity. A class or struct defined inside a function is scoped by
// the function, as a compiler names it (DBImpl::RecoverLogFile::LogReporter): a local type's
// name alone would be shared by every function that defines one. A friend function defined
// in a class is no member of it but of the namespace around the class (n::operator==).
std::string Walker::scopeFor(const Context& in, bool opensScope) const {
  if (in.parent == NodeKind::kFriendDeclaration) {
    return prefix_.substr(0, in.namespaceLength);
  }
  if (opensScope && in.current >= 0 &&
      result.entities[size_t(in.current)].EntityType == "function") {
    return result.entities[size_t(in.current)].Name + "::";
  }
  return prefix_;
}

// A named C++ union is no entity, but its members are its own (arg_ref::arg_ref); an
// anonymous union's members belong to the scope around it.
void Walker::unionScope(TSNode node, Context& out) {
  TSNode name = ts_node_child_by_field_name(node, "name", 4);
  if (ts_node_is_null(name)) {
    return;
  }
  const std::string own = cleanName(nodeText(names_, name));
  if (!isUsableName(own)) {
    return;
  }
  prefix_ += own;
  prefix_ += "::";
  out.prefixLength = prefix_.size();
}

// Go: an import's package name, given or the last element of its path without a version
// suffix ("gopkg.in/yaml.v3" -> yaml, "example.com/mod/v2" -> mod).
void Walker::recordImport(TSNode importNode) {
  TSNode name = ts_node_child_by_field_name(importNode, "name", 4);
  if (!ts_node_is_null(name)) {
    std::string_view text = nodeText(content_, name);
    if (text != "_" && text != ".") imports_.emplace(text);
    return;
  }
  TSNode path = ts_node_child_by_field_name(importNode, "path", 4);
  std::string_view text = nodeText(content_, path);
  if (text.size() < 2) return;
  text = text.substr(1, text.size() - 2);
  size_t slash = text.find_last_of('/');
  std::string_view last = slash == std::string_view::npos ? text : text.substr(slash + 1);
  if (last.size() >= 2 && last[0] == 'v' &&
      last.find_first_not_of("0123456789", 1) == std::string_view::npos &&
      slash != std::string_view::npos) {
    text = text.substr(0, slash);
    slash = text.find_last_of('/');
    last = slash == std::string_view::npos ? text : text.substr(slash + 1);
  }
  last = last.substr(0, last.find('.'));
  if (last.starts_with("go-")) last.remove_prefix(3);
  if (!last.empty()) imports_.emplace(last);
}

// Go: the name of a method's receiver variable ("b" in func (b *Writer) Flush()), or empty.
std::string Walker::receiverVariable(TSNode method) const {
  TSNode list = ts_node_child_by_field_name(method, "receiver", 8);
  TSNode param = ts_node_is_null(list) ? list : ts_node_named_child(list, 0);
  TSNode name = ts_node_is_null(param) ? param : ts_node_child_by_field_name(param, "name", 4);
  return ts_node_is_null(name) ? std::string() : std::string(nodeText(names_, name));
}

// The callee as the call names it: "f" for a plain call, "ns::f" for a qualified one (no
// template arguments), "pkg.F" for a Go call into an imported package, "T.m" for a Go call on
// the method's own receiver (of type T), and ".m" for a call of a method on another receiver
// (x.m(), p->m()), which only ever names a method.
std::string Walker::calleeText(TSNode function, int current) const {
  const NodeKind kind = kinds_.of(function);
  if (kind == NodeKind::kQualifiedIdentifier || kind == NodeKind::kTemplateFunction) {
    return cleanName(nodeText(names_, function));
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
  prefix_.resize(in.prefixLength);
  const NodeKind kind = kinds_.of(node);
  ChildFacts facts;
  if (kind == NodeKind::kDeclaration || kind == NodeKind::kStructSpecifier ||
      kind == NodeKind::kClassSpecifier || kind == NodeKind::kUnionSpecifier) {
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
  } else if (cpp_ && kind == NodeKind::kUnionSpecifier && facts.fieldDeclarationList) {
    unionScope(node, out);
  } else if (in.current != -1) {
    recordReference(node, kind, in.current);
  }
  out.parent = kind;
  return out;
}

} // namespace

WalkResult walkTree(std::string_view content, std::string_view names, std::string_view lang,
                    TSNode root, int depthLimit) {
  Walker walker(content, names, lang, root);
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
