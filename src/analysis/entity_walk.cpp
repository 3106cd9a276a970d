#include "analysis/entity_walk.h"

#include "analysis/entity_names.h"
#include "analysis/syntax_kinds.h"
#include "analysis/syntax_nodes.h"
#include "base/log.h"

namespace kestrum::analysis {
namespace {

// What a node hands to its children: the innermost enclosing entity and the length of the
// scope prefix in effect.
struct Context {
  int current = -1;
  size_t prefixLength = 0;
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
  Walker(std::string_view content, std::string_view lang, TSNode root)
      : content_(content), lang_(lang), kinds_(kindTable(ts_tree_language(root.tree))),
        cpp_(lang == "cpp"), isC_(lang == "c" || lang == "cpp") {}

  // Returns the context for the node's children.
  Context visit(TSTreeCursor& cursor, TSNode node, Context in);

  WalkResult result;

private:
  const char* entityType(NodeKind kind, const ChildFacts& facts, bool& opensScope) const;
  void addEntity(TSNode node, NodeKind kind, const char* type, Context& out, bool opensScope);
  void recordReference(TSNode node, NodeKind kind, int current);
  void appendAmbient(TSNode node) {
    result.ambient.append(nodeText(content_, node)).push_back('\n');
  }

  std::string_view content_;
  std::string_view lang_;
  const KindTable& kinds_;
  bool cpp_;
  bool isC_;
  std::string prefix_;                // scope prefix of C++ names, "a::B::"
  std::vector<std::string> ownNames_; // each entity's name before the scope prefix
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
    return "function";
  default:
    return nullptr;
  }
}

void Walker::addEntity(TSNode node, NodeKind kind, const char* type, Context& out,
                       bool opensScope) {
  std::string own = entityName(content_, kinds_, node, kind);
  store::EntityData e;
  e.Name = (cpp_ && own != kUnknownName) ? prefix_ + own : own;
  e.EntityType = type;
  e.Signature = extractSignature(content_, lang_, node);
  const TSPoint start = ts_node_start_point(node), end = ts_node_end_point(node);
  e.Metadata.StartLine = int64_t(start.row) + 1;
  e.Metadata.EndLine = int64_t(end.row) + 1;
  e.Metadata.StartByte = ts_node_start_byte(node);
  e.Metadata.EndByte = ts_node_end_byte(node);
  e.Metadata.Language = std::string(lang_);
  if (cpp_ && opensScope && own != kUnknownName) {
    prefix_ += own;
    prefix_ += "::";
  }
  out.current = int(result.entities.size());
  out.prefixLength = prefix_.size();
  result.entities.push_back(std::move(e));
  ownNames_.push_back(std::move(own));
}

// Calls and type names are credited to the innermost enclosing entity, unless they name the
// entity itself (recursion, a type's own name).
void Walker::recordReference(TSNode node, NodeKind kind, int current) {
  if (kind == NodeKind::kCallExpression) {
    TSNode target = findCallTarget(ts_node_child(node, 0));
    if (ts_node_is_null(target)) {
      return;
    }
    std::string_view text = nodeText(content_, target);
    if (text != ownNames_[current]) {
      result.entities[current].Callees.emplace_back(text);
    }
  } else if (kind == NodeKind::kTypeIdentifier) {
    std::string_view text = nodeText(content_, node);
    if (text != ownNames_[current]) {
      result.entities[current].TypeRefs.emplace_back(text);
    }
  }
}

Context Walker::visit(TSTreeCursor& cursor, TSNode node, Context in) {
  prefix_.resize(in.prefixLength);
  const NodeKind kind = kinds_.of(node);
  ChildFacts facts;
  if (kind == NodeKind::kDeclaration || kind == NodeKind::kStructSpecifier ||
      kind == NodeKind::kClassSpecifier) {
    facts = childFacts(cursor, kinds_);
  }
  switch (kind) {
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
  Context out = in;
  bool opensScope = false;
  if (const char* type = entityType(kind, facts, opensScope)) {
    addEntity(node, kind, type, out, opensScope);
  } else if (in.current != -1) {
    recordReference(node, kind, in.current);
  }
  return out;
}

} // namespace

WalkResult walkTree(std::string_view content, std::string_view lang, TSNode root, int depthLimit) {
  Walker walker(content, lang, root);
  if (ts_node_is_null(root)) {
    return std::move(walker.result);
  }
  // Iterative pre-order walk: the depth limit bounds what is visited, not the native stack.
  TSTreeCursor cursor = ts_tree_cursor_new(root);
  std::vector<Context> contexts(2); // contexts[d]: what the nodes at depth d receive
  int depth = 0;
  for (;;) {
    bool descend = false;
    if (depth > depthLimit) {
      base::logWarn("AST depth limit exceeded, skipping subtree",
                    {{"depth", depth}, {"limit", depthLimit}});
    } else {
      Context out = walker.visit(cursor, ts_tree_cursor_current_node(&cursor), contexts[depth]);
      if (contexts.size() < size_t(depth) + 2) {
        contexts.resize(size_t(depth) + 2);
      }
      contexts[depth + 1] = out;
      descend = true;
    }
    if (descend && ts_tree_cursor_goto_first_child(&cursor)) {
      ++depth;
      continue;
    }
    bool moved = false;
    while (depth > 0) {
      if (ts_tree_cursor_goto_next_sibling(&cursor)) {
        moved = true;
        break;
      }
      ts_tree_cursor_goto_parent(&cursor);
      --depth;
    }
    if (!moved) {
      break;
    }
  }
  ts_tree_cursor_delete(&cursor);
  return std::move(walker.result);
}

} // namespace kestrum::analysis
