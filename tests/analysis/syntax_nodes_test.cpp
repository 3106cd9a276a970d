// Signatures, call targets and identifier search on parsed snippets.
#include "analysis/syntax_nodes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "analysis/languages/registry.h"

namespace kestrum::analysis {
namespace {

using ::testing::ElementsAre;

// Parses `text` with the named language's tree-sitter grammar and owns the resulting tree. The
// text is kept in `text_` because nodes only carry byte offsets, and nodeText and extractSignature
// slice `text_` with them.
class Snippet {
public:
  Snippet(const std::string& lang, std::string text) : lang_(lang), text_(std::move(text)) {
    // The parser can be deleted right after parsing, because a tree-sitter tree does not depend on
    // the parser that built it.
    TSParser* parser = ts_parser_new();
    ts_parser_set_language(parser, languageNamed(lang)->grammar());
    // This parses `text_`, not the constructor argument, because the argument was moved from and
    // the tree's offsets must refer to the text this object keeps.
    tree_ = ts_parser_parse_string(parser, nullptr, text_.data(), uint32_t(text_.size()));
    ts_parser_delete(parser);
  }
  ~Snippet() { ts_tree_delete(tree_); }

  // Every node of the type, in pre-order.
  std::vector<TSNode> all(const std::string& type) const {
    std::vector<TSNode> out;
    collect(ts_tree_root_node(tree_), type, out);
    return out;
  }
  // When no node matches, it records a non-fatal failure and returns a null node. Callers then get
  // "<null>" or an empty signature instead of crashing.
  TSNode first(const std::string& type) const {
    auto nodes = all(type);
    EXPECT_FALSE(nodes.empty()) << "no " << type << " in " << text_;
    return nodes.empty() ? TSNode{} : nodes[0];
  }
  std::string text(TSNode n) const {
    return ts_node_is_null(n) ? "<null>" : std::string(nodeText(text_, n));
  }
  std::string signature(const std::string& type) const {
    return extractSignature(text_, lang_, first(type));
  }
  // The callee text of every call expression, "<null>" where there is none.
  std::vector<std::string> callTargets() const {
    std::vector<std::string> out;
    for (TSNode call : all("call_expression"))
      out.push_back(text(findCallTarget(ts_node_child(call, 0))));
    return out;
  }
  const std::string& content() const { return text_; }

private:
  // Walks every child, named and anonymous, in pre-order, so an outer call comes before the calls
  // nested inside it.
  static void collect(TSNode n, const std::string& type, std::vector<TSNode>& out) {
    if (type == ts_node_type(n)) out.push_back(n);
    for (uint32_t i = 0; i < ts_node_child_count(n); ++i)
      collect(ts_node_child(n, i), type, out);
  }
  std::string lang_;
  std::string text_;
  TSTree* tree_ = nullptr;
};

// In Go, the signature runs from `func` to the end of the parameter list. The receiver and type
// parameters are kept, result types are left out, and a multi-line parameter list is kept
// verbatim, whitespace included. A type declaration gives an empty signature.
TEST(ExtractSignature, Go) {
  EXPECT_EQ(
      Snippet("go",
              "package p\nfunc (c *Cache) Get(k string) (string, error) { return \"\", nil }\n")
          .signature("method_declaration"),
      "func (c *Cache) Get(k string)");
  EXPECT_EQ(Snippet("go", "package p\nfunc Map[T any](xs []T) []T { return xs }\n")
                .signature("function_declaration"),
            "func Map[T any](xs []T)");
  EXPECT_EQ(Snippet("go", "package p\nfunc (Cache) Size() int { return 0 }\n")
                .signature("method_declaration"),
            "func (Cache) Size()");
  EXPECT_EQ(Snippet("go", "package p\nfunc F(\n\ta int,\n\tb  int,\n) {\n}\n")
                .signature("function_declaration"),
            "func F(\n\ta int,\n\tb  int,\n)");
  EXPECT_EQ(Snippet("go", "package p\ntype T struct{ a int }\n").signature("type_declaration"), "");
}

// In C and C++, the signature starts at the function's declarator. That drops the storage class,
// the result type and anything after the parameter list, such as `const override`.
TEST(ExtractSignature, CAndCpp) {
  EXPECT_EQ(Snippet("c", "static int parse(const char *s) { return 0; }")
                .signature("function_definition"),
            "parse(const char *s)");
  EXPECT_EQ(
      Snippet("cpp", "void Foo::run(int n) const override { }").signature("function_definition"),
      "Foo::run(int n)");
  // A pointer or reference result wraps the function declarator; the result stays out.
  EXPECT_EQ(Snippet("c", "char *dup(const char *s) { return 0; }").signature("function_definition"),
            "dup(const char *s)");
  EXPECT_EQ(Snippet("cpp", "const T& at(size_t i) const { return v[i]; }")
                .signature("function_definition"),
            "at(size_t i)");
  EXPECT_EQ(Snippet("c", "struct S { int a; };").signature("struct_specifier"), "");
  EXPECT_EQ(Snippet("cpp", "class K { int a; };").signature("class_specifier"), "");
  EXPECT_EQ(Snippet("cpp", "namespace n { int a; }").signature("namespace_definition"), "");
}

// A null node, and a language name with no signature rule such as "py", both give an empty string
// rather than an error.
TEST(ExtractSignature, NullNodeAndUnknownLanguage) {
  Snippet s("c", "int f(void) { return 0; }");
  EXPECT_EQ(extractSignature(s.content(), "c", TSNode{}), "");
  EXPECT_EQ(extractSignature(s.content(), "py", s.first("function_definition")), "");
}

TEST(FindCallTarget, Go) {
  Snippet s("go", "package p\nfunc f() {\n\tfmt.Println(x)\n\tc.store.Save()\n\tg(x)\n"
                  "\tfunc() {}()\n\ta.b().c()\n}\n");
  // The calls are listed in pre-order. A selector chain resolves to its last field, so
  // `fmt.Println` gives Println and `c.store.Save` gives Save. A function literal has no name and
  // gives null. In `a.b().c()` the outer call comes first and gives c, then the inner call gives
  // b.
  EXPECT_THAT(s.callTargets(), ElementsAre("Println", "Save", "g", "<null>", "c", "b"));
}

TEST(FindCallTarget, CAndCpp) {
  // The target is found through `->`, through the parentheses and dereference in `(*fp)`, and into
  // a conditional, where the first identifier `a` is taken.
  EXPECT_THAT(Snippet("c", "void f() { s->handler(x); (*fp)(x); (a ? g : h)(x); }").callTargets(),
              ElementsAre("handler", "fp", "a"));
  EXPECT_THAT(
      Snippet("cpp", "void f() { ns::util::trim(s); std::make_unique<T>(); }").callTargets(),
      ElementsAre("trim", "make_unique"));
  // A null node in gives a null node out.
  EXPECT_EQ(findCallTarget(TSNode{}).id, nullptr);
}

TEST(FindIdentifier, FirstAndLast) {
  Snippet s("go", "package p\nfunc (d *Doc) A() {}\nfunc (Doc) B() {}\nvar n = 42\n");
  // In pre-order, index 0 is A's receiver `(d *Doc)`, 1 is A's empty parameter list, 2 is B's
  // receiver `(Doc)` and 3 is B's parameters. For index 0, the first identifier is the parameter
  // name and the last is the type name.
  auto receivers = s.all("parameter_list");
  ASSERT_GE(receivers.size(), 4u);
  EXPECT_EQ(s.text(findLastIdentifier(receivers[0])), "Doc");
  EXPECT_EQ(s.text(findIdentifier(receivers[0])), "d");
  EXPECT_EQ(s.text(findLastIdentifier(receivers[2])), "Doc");
  // Nothing identifier-like below a literal.
  EXPECT_TRUE(ts_node_is_null(findIdentifier(s.first("int_literal"))));
  EXPECT_TRUE(ts_node_is_null(findLastIdentifier(s.first("int_literal"))));
  EXPECT_TRUE(ts_node_is_null(findIdentifier(TSNode{})));

  Snippet generic("go", "package p\nfunc (l *List[K, V]) Put() {}\n");
  TSNode recv = generic.first("parameter_list");
  // Plain last-identifier search lands inside the type arguments `[K, V]`. The
  // OutsideTypeArguments variant skips them and returns the receiver's type name instead.
  EXPECT_EQ(generic.text(findLastIdentifier(recv)), "V");
  EXPECT_EQ(generic.text(findLastIdentifierOutsideTypeArguments(recv)), "List");
}

// Namespace names, package names and primitive types are not identifier-like.
TEST(FindIdentifier, SkipsNonIdentifierNames) {
  Snippet s("cpp", "namespace outer { int x; }");
  // The namespace's own name, outer, is passed over, so the first identifier-like node is the
  // member `x`. Likewise, the package part `fmt` of a Go qualified type is skipped.
  EXPECT_EQ(s.text(findIdentifier(s.first("namespace_definition"))), "x");
  Snippet g("go", "package p\nvar v fmt.Stringer\n");
  EXPECT_EQ(g.text(findIdentifier(g.first("qualified_type"))), "Stringer");
}

} // namespace
} // namespace kestrum::analysis
