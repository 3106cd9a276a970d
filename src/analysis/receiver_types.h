// The declared types of the objects a function calls methods on, so that a member call can
// be written with the type it names ("Slice::size", "Cache.Get") instead of the bare method
// name. The walk shows every node to `ReceiverTypes`, which learns the file's parameters,
// locals, globals, class and struct fields and (Go) function results; the call resolver
// reads classes, structs and functions of other files from their entities' bodies with the
// free functions below.
#pragma once

#include <tree_sitter/api.h>

#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kestrum::analysis {

// What a class, struct or Go struct type declares: each field's type as written, and the
// types it derives from or embeds.
struct TypeShape {
  std::map<std::string, std::string, std::less<>> fields;
  std::vector<std::string> bases;
};

class ReceiverTypes {
public:
  // `text` is the file the tree was parsed from; `go` selects Go's forms over C++'s.
  ReceiverTypes(const TSLanguage* grammar, std::string_view text, bool go);

  // Learns what `node` declares. `entity` is the innermost entity around or at the node (-1:
  // none), `entityName` and `entityType` its Name and EntityType.
  void observe(TSNode node, int entity, std::string_view entityName, std::string_view entityType);

  // The callee text of a call whose function is the member expression `member` ("x.m",
  // "p->m", Go "x.M"), made inside entity `entity` named `entityName`; empty when the receiver
  // tells nothing. C++: "T::m" for a receiver of declared type T (the T a smart pointer holds
  // when called with "->"), "m" on this, "x.m" or "x->m" on a field x of the caller's class
  // defined in another file. Go: "T.m" for a receiver of type T or *T ("pkg.T.m" for another
  // package's type), "F().m" on what a function F of the package returns when F is not
  // known yet.
  std::string memberCallee(TSNode member, int entity, std::string_view entityName) const;

  // What the class or struct specifier (C++) or type spec (Go) `typeNode` declares.
  TypeShape shapeOf(TSNode typeNode) const;
  // Go: the result types of function declaration `function`, as written.
  std::vector<std::string> goResults(TSNode function) const;

  enum class Kind : uint8_t;

private:
  Kind kind(TSNode node) const;
  std::string_view text(TSNode node) const;
  void bind(int entity, std::string_view name, std::string type);
  const std::string* lookUp(int entity, std::string_view name) const;
  void observeCpp(TSNode node, Kind k, int entity, std::string_view entityName,
                  std::string_view entityType);
  void observeGo(TSNode node, Kind k, int entity, std::string_view entityType);
  void bindGoList(const std::vector<TSNode>& left, const std::vector<TSNode>& right, int entity);
  std::string cppType(TSNode typeNode) const;
  std::string goTypeOf(TSNode expr, int entity) const;
  const TypeShape* cppClassNamed(std::string_view type) const;
  const TypeShape* ownClass(std::string_view entityName) const;
  // C++: the declared type of an expression, or empty; `self` set for this and *this, and
  // `ownField` for a field of the caller's class that this file does not define.
  struct CppTyped {
    std::string type;
    bool self = false;
    std::string ownField;
  };
  static CppTyped typedAs(std::string type);
  CppTyped cppTypeOf(TSNode expr, int entity, std::string_view entityName) const;

  std::vector<Kind> kinds_; // by grammar symbol
  TSSymbol functionDeclarator_ = 0;
  std::string_view text_;
  bool go_;
  // Per entity (-1: the file's globals): each name's type, empty when unknown or declared
  // with two types (a name declared twice in a function may be two variables).
  std::unordered_map<int, std::unordered_map<std::string, std::string>> names_;
  // Classes and structs of the file by Name and by their last name component (null when two
  // share it); Go struct types by name.
  std::unordered_map<std::string, TypeShape> shapes_;
  std::unordered_map<std::string, const TypeShape*> byShortName_;
  // Go: each function's result types, and the names of the file's types.
  std::unordered_map<std::string, std::vector<std::string>> results_;
  std::unordered_map<std::string, bool> types_;
};

// The shape of the first class or struct in a C++ text (a class entity's body).
TypeShape cppTypeShape(std::string_view classText);
// The shape of the Go struct type a type declaration text declares (empty for other types).
TypeShape goTypeShape(std::string_view typeText);
// The result types of the Go function a declaration text declares, as written.
std::vector<std::string> goResultTypes(std::string_view functionText);

// C++: the class a receiver of declared type `type` names: template arguments, "const",
// "struct" and "class" left out, and with `arrow` the type a std::unique_ptr or
// std::shared_ptr holds. Empty when there is none.
std::string cppReceiverClass(std::string_view type, bool arrow);
// Go: the named type a value of type `type` has ("Cache" for "*Cache", "List" for
// "List[int]", "bytes.Buffer"), or empty for a composite or unnamed type.
std::string goReceiverType(std::string_view type);

} // namespace kestrum::analysis
