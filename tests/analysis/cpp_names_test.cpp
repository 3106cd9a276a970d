// Names and scopes of C and C++ entities where macros, attributes and preprocessor
// conditionals confuse the grammar: each case is a few lines in the shape real projects use.
#include "analysis/parser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace kestrum::analysis {
namespace {

using ::testing::ElementsAreArray;
using testing::ScopedTempDir;

// One table row: source written to a file with the language's extension, and the names expected
// from it, compared in order.
struct NameCase {
  const char* label;
  const char* lang;
  // The macros in these sources are never defined in them, so the parser meets them as unknown
  // identifiers.
  const char* source;
  // Entries need not be unique: the Pipe row expects io::Pipe::Pipe twice, once for each
  // constructor.
  std::vector<std::string> names; // "name type", in creation order
};

// Writes source into a fresh temporary directory, as x.c for c and x.cc otherwise. It parses the
// file and renders each entity as its name, a space and its type, for example "leveldb::Cache
// class".
std::vector<std::string> namesOf(const std::string& lang, const std::string& source) {
  ScopedTempDir dir;
  const std::string path = dir.write(lang == "c" ? "x.c" : "x.cc", source);
  Result<ParsedBatch> r = Parser().ParseFiles(lang, {path});
  // A parse failure is recorded and returns an empty list, so the comparison then shows every
  // expected name as missing.
  EXPECT_TRUE(r.ok());
  std::vector<std::string> out;
  if (!r.ok()) return out;
  // EntityType is the kind word the rows expect: namespace, class, struct, union or function.
  for (const auto& e : r->entities)
    out.push_back(e.Name + " " + e.EntityType);
  return out;
}

// Parameterized over kCases; each row becomes its own test.
class CppNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(CppNames, AsAProgrammerWritesThem) {
  const NameCase& c = GetParam();
  // ElementsAreArray requires the same count and order, so an extra entity, a missing one or a
  // different creation order each fails the row.
  EXPECT_THAT(namesOf(c.lang, c.source), ElementsAreArray(c.names)) << c.label;
}

// The rows fix, among others, these rules. Nested names join with ::, and unnamed namespaces and
// structs appear as (anonymous namespace) and (anonymous struct). An unnamed struct or union with
// a declarator takes that declarator's name. Friend functions defined in a class take the
// enclosing namespace. Test bodies are named Suite.Name with no namespace, while a plain function
// named TEST keeps leveldb::TEST. Declarations without a body, such as the extern template lines
// or union tag *ref(void);, yield nothing. Of the two #if branches only connect_a is found.
const NameCase kCases[] = {
    {"namespace macro on its own line keeps the next namespace",
     "cpp",
     "FMT_BEGIN_NAMESPACE\nnamespace detail {\nvoid f() {}\n}\nFMT_END_NAMESPACE\n"
     "void g() {}\n",
     {"detail namespace", "detail::f function", "g function"}},
    {"conditional inside an initializer list",
     "cpp",
     "namespace leveldb {\nclass Limiter {\n public:\n  Limiter(int n)\n      :\n"
     "#if !defined(NDEBUG)\n        max_(n),\n#endif\n        left_(n) {\n  }\n"
     "  int Left() { return left_; }\n};\nvoid After() {}\n}\n",
     {"leveldb namespace", "leveldb::Limiter class", "leveldb::Limiter::Limiter function",
      "leveldb::Limiter::Left function", "leveldb::After function"}},
    {"export macro between class and name",
     "cpp",
     "namespace leveldb {\nclass LEVELDB_EXPORT Cache : public Base {\n public:\n"
     "  void Erase() { Drop(); }\n};\nstruct GTEST_API_ Holder {\n  int n;\n};\n}\n",
     {"leveldb namespace", "leveldb::Cache class", "leveldb::Cache::Erase function",
      "leveldb::Holder struct"}},
    {"annotation macros after the parameter list",
     "cpp",
     "class Db {\n  void Reset() LOCKS_EXCLUDED(mu_) { x_ = 0; }\n"
     "  int Get() const EXCLUSIVE_LOCKS_REQUIRED(mu_) { return x_; }\n};\n"
     "static inline int rapid_mum(int a) RAPIDHASH_NOEXCEPT { return a; }\n",
     {"Db class", "Db::Reset function", "Db::Get function", "rapid_mum function"}},
    {"specifier macros before the return type",
     "cpp",
     "FMT_CONSTEXPR20 auto grow(int n) -> int { return n; }\n"
     "FMT_NORETURN FMT_API void fail(const char* m) { abort(); }\n",
     {"grow function", "fail function"}},
    {"attributes are never names",
     "cpp",
     "struct __attribute__ ((__packed__)) sdshdr8 {\n  int len;\n};\n"
     "class [[nodiscard]] Result {\n  int code;\n};\n",
     {"sdshdr8 struct", "Result class"}},
    {"anonymous structs take the name they declare",
     "c",
     "struct {\n  int type;\n} config;\ntypedef struct {\n  int q;\n} queue_t;\n"
     "void use(void) {\n  struct {\n    int a;\n  } *p = 0;\n}\n",
     {"config struct", "queue_t struct", "use function", "p struct"}},
    {"anonymous struct without a declarator",
     "cpp",
     "union U {\n  struct {\n    int lo;\n  };\n};\n",
     {"U union", "U::(anonymous struct) struct"}},
    {"out-of-class nested types and template qualifiers",
     "cpp",
     "namespace leveldb {\nstruct DBImpl::Writer {\n  int n;\n};\n"
     "template <typename Key, class Comparator>\n"
     "typename SkipList<Key, Comparator>::Node* SkipList<Key, Comparator>::NewNode(int h) {\n"
     "  return nullptr;\n}\n"
     "template <> struct formatter<int> : base {\n};\n}\n",
     {"leveldb namespace", "leveldb::DBImpl::Writer struct", "leveldb::SkipList::NewNode function",
      "leveldb::formatter struct"}},
    {"nested and anonymous namespaces",
     "cpp",
     "namespace a::b {\nvoid f() {}\n}\nnamespace {\nint g() { return 1; }\n}\n",
     {"a::b namespace", "a::b::f function", "(anonymous namespace) namespace",
      "(anonymous namespace)::g function"}},
    {"operators keep their characters",
     "cpp",
     "struct V {\n  bool operator<(const V& o) const { return false; }\n"
     "  V& operator<<(int) { return *this; }\n  explicit operator bool() const { return true; }\n"
     "};\n",
     {"V struct", "V::operator< function", "V::operator<< function", "V::operator bool function"}},
    {"a macro call with a block inside a body is no function",
     "cpp",
     "void run() {\n  FOR_EACH(x) {\n    use(x);\n  }\n}\n",
     {"run function"}},
    {"macros before constructors, after parameter names, after if and for try and catch",
     "cpp",
     "namespace io {\nclass Pipe {\n public:\n  LIB_CONSTEXPR Pipe(int fd LIB_UNUSED) noexcept\n"
     "      : fd_(fd) {}\n  constexpr LIB_INLINE Pipe() : fd_(-1) {}\n  int read(char* out) {\n"
     "    if LIB_CONSTEXPR_IF (sizeof(int) == 4) out[0] = 0;\n    LIB_TRY { return fill(out); }\n"
     "    LIB_CATCH(...) {}\n    return -1;\n  }\n\n private:\n  int fd_;\n};\n"
     "LIB_PRAGMA(push)\nLIB_PRAGMA(ignore)\n#if LIB_WIDE\nint wide() { return 1; }\n#endif\n"
     "template <typename T>\nLIB_VISIBILITY(\"hidden\") auto open(T path) -> Pipe;\n"
     "void close(Pipe& p) {}\n}\n",
     {"io namespace", "io::Pipe class", "io::Pipe::Pipe function", "io::Pipe::Pipe function",
      "io::Pipe::read function", "io::wide function", "io::close function"}},
    {"casts to a type of several keywords and explicit instantiations keep the class",
     "cpp",
     "namespace num {\ntemplate <typename T> auto parse(const char* s) -> T { return T(); }\n"
     "extern template auto parse<int>(const char* s) -> int;\n"
     "extern template auto parse<long>(const char* s) -> long;\n"
     "template <typename T> class Range {\n public:\n  auto get(int id) const -> T {\n"
     "    auto v = T();\n    if (!packed()) {\n"
     "      if (unsigned(id) < unsigned(size())) v = items_[id];\n      return v;\n    }\n"
     "    if (unsigned(id) >= limit) return v;\n    return v;\n  }\n"
     "  int size() const { return n_; }\n};\nint after(int v) { return v; }\n}\n",
     {"num namespace", "num::parse function", "num::Range class", "num::Range::get function",
      "num::Range::size function", "num::after function"}},
    {"friend functions defined in a class belong to the namespace around it",
     "cpp",
     "namespace geo {\nstruct Point {\n  int x;\n"
     "  friend bool operator==(Point a, Point b) { return a.x == b.x; }\n"
     "  friend int distance(const Point& a, const Point& b) { return a.x - b.x; }\n"
     "  struct Pair {\n    friend void swap(Pair&, Pair&) {}\n  };\n};\n}\n",
     {"geo namespace", "geo::Point struct", "geo::operator== function", "geo::distance function",
      "geo::Point::Pair struct", "geo::swap function"}},
    {"conversion operators keep their pointer or reference",
     "cpp",
     "struct Handle {\n  operator const char*() const { return name; }\n"
     "  operator Buffer&() { return buf; }\n  const char* name;\n};\n",
     {"Handle struct", "Handle::operator const char* function",
      "Handle::operator Buffer& function"}},
    {"a macro whose continued lines end in comments is no code",
     "c",
     "#define CLAMP(v, lo, hi) do { \\\n    if ((v) < (lo)) (v) = (lo); /* low */ \\\n"
     "    /* high end next */ \\\n} while (0)\n\nint after(void) { return 1; }\n",
     {"after function"}},
    {"a named union scopes its members, an anonymous one does not",
     "cpp",
     "namespace cell {\nunion Slot {\n  Slot(int v) : i(v) {}\n  int i;\n  float f;\n};\n"
     "struct Box {\n  union {\n    int n;\n  };\n  Box() : n(0) {}\n};\n}\n",
     {"cell namespace", "cell::Slot union", "cell::Slot::Slot function", "cell::Box struct",
      "cell::Box::Box function"}},
    {"letters beyond ASCII, in UTF-8 or as universal character names",
     "cpp",
     "namespace straße {\nclass Fläche {\npublic:\n  int höhe() const { return 2; }\n};\n}\n"
     "int ma\\u00DFstab(int wert) { return wert; }\nint 名前(void) { return 1; }\n",
     {"straße namespace", "straße::Fläche class", "straße::Fläche::höhe function",
      "ma\\u00DFstab function", "名前 function"}},
    {"letters beyond ASCII in C", "c", "int größe(void) { return 1; }\n", {"größe function"}},
    {"test bodies are named as the runner reports them, their local types after them",
     "cpp",
     "namespace leveldb {\nclass DBTest {};\nTEST_F(DBTest, Empty) {\n"
     "  struct Local { int Get() { return 1; } };\n  Use();\n}\n"
     "TEST(Format, Encode) { Use(); }\nTEST_P(Table, Offsets) {}\n"
     "TYPED_TEST(Typed, Sum) {}\nnamespace {\nstruct After {};\n}\n"
     "int TEST(int a, int b) { return a; }\n}\n",
     {"leveldb namespace", "leveldb::DBTest class", "DBTest.Empty function",
      "DBTest.Empty::Local struct", "DBTest.Empty::Local::Get function", "Format.Encode function",
      "Table.Offsets function", "Typed.Sum function", "leveldb::(anonymous namespace) namespace",
      "leveldb::(anonymous namespace)::After struct", "leveldb::TEST function"}},
    {"unions: templates, and unnamed ones by the member they declare",
     "cpp",
     "namespace fmt {\ntemplate <typename Char> union arg_ref {\n"
     "  arg_ref(int i) : index(i) {}\n  int index;\n};\n"
     "struct rio {\n  union {\n    struct { int fd; } file;\n  } io;\n};\n}\n",
     {"fmt namespace", "fmt::arg_ref union", "fmt::arg_ref::arg_ref function", "fmt::rio struct",
      "fmt::rio::io union", "fmt::rio::io::file struct"}},
    {"unions in C, by tag or typedef name",
     "c",
     "typedef union {\n  int i;\n  float f;\n} Number;\nunion tag { int a; };\n"
     "union tag *ref(void);\nint use(Number n) { return n.i; }\n",
     {"Number union", "tag union", "use function"}},
    {"conversion operators to qualified and template types",
     "cpp",
     "class system_message {\n public:\n"
     "  explicit operator bool() const noexcept { return true; }\n"
     "  operator fmt::basic_string_view<wchar_t>() const noexcept { return {}; }\n};\n"
     "class get_locale {\n  inline ~get_locale() { if (h) l.~locale(); }\n"
     "  inline operator const std::locale&() const { return l; }\n};\n",
     {"system_message class", "system_message::operator bool function",
      "system_message::operator fmt::basic_string_view<wchar_t> function", "get_locale class",
      "get_locale::~get_locale function", "get_locale::operator const std::locale& function"}},
    {"preprocessor lines around and inside C functions",
     "c",
     "int first(void) { return 0; }\n"
     "int start(struct easy *data,\n          const char *user)\n{\n#if VERSION >= 0x010b00\n"
     "  int res;\n  res =\n#endif\n    set_property(data, user);\n#if VERSION >= 0x010b00\n"
     "  if(res != 0)\n    return 1;\n#endif\n#if VERSION >= 0x010b00\n  res =\n#endif\n"
     "    set_property(data, user);\n  return 0;\n}\n"
     "#ifdef HAVE_LONG\nstatic long\n#else\nstatic int\n#endif\nwidth(void)\n{\n  return 8;\n}\n"
     "#if defined(NEW_API)\nstatic int connect_a(int x)\n#else\nstatic int connect_b(int x)\n"
     "#endif\n{\n  return x;\n}\nint after(void) { return 1; }\n",
     {"first function", "start function", "width function", "connect_a function",
      "after function"}},
};

// Each row runs as CppNames.AsAProgrammerWritesThem with a numeric suffix; the label in the
// failure message tells which row it was.
INSTANTIATE_TEST_SUITE_P(Cases, CppNames, ::testing::ValuesIn(kCases));

// One row for CSignatures: the source, the name of the entity to look up, and the signature it
// must have.
struct SignatureCase {
  const char* label;
  const char* lang;
  const char* source;
  const char* name;      // the entity checked
  const char* signature; // its signature
};

// Parameterized over kSignatures.
class CSignatures : public ::testing::TestWithParam<SignatureCase> {};

// Compares the signature of the first entity with the given name. The return ends the test at that
// first match, so later entities with the same name are not checked.
TEST_P(CSignatures, AreTheDeclaratorOnOneLine) {
  const SignatureCase& c = GetParam();
  ScopedTempDir dir;
  // The extension follows the language just as in namesOf.
  const std::string path = dir.write(std::string(c.lang) == "c" ? "x.c" : "x.cc", c.source);
  Result<ParsedBatch> r = Parser().ParseFiles(c.lang, {path});
  // Stops this row on a parse error, before the search.
  ASSERT_TRUE(r.ok()) << c.label;
  std::vector<std::string> seen;
  // Names of the entities passed over are kept only for the failure message.
  for (const auto& e : r->entities) {
    if (e.Name == c.name) {
      EXPECT_EQ(e.Signature, c.signature) << c.label;
      return;
    }
    seen.push_back(e.Name);
  }
  // Reached only when no entity has the name. The message lists every name seen, so a naming
  // change can be told apart from a signature change.
  ADD_FAILURE() << c.label << ": no entity " << c.name << " among "
                << ::testing::PrintToString(seen);
}

// The rows show what a signature is: the name as written in the declarator, followed by the
// parameter list on one line. Table::name stays qualified because it is declared outside its
// class. The return type, pointer stars before the name and a trailing const are left out. Runs of
// spaces and tabs become one space, so "int   sep" gives "int sep". Comments vanish, but spaces
// and comment marks inside string and character literals stay. A test body's signature is its
// macro call, TEST(Suite, Name).
const SignatureCase kSignatures[] = {
    {"a pointer result", "c", "static redisReply *createReplyObject(int type) {\n  return 0;\n}\n",
     "createReplyObject", "createReplyObject(int type)"},
    {"a pointer to pointer result, parameters over lines", "c",
     "char **\nsplit(const char *s,\n      int   sep,\n\tsize_t *count)\n{\n  return 0;\n}\n",
     "split", "split(const char *s, int sep, size_t *count)"},
    {"a reference result", "cpp",
     "const std::string& Table::name(int k) const { return names_[k]; }\n", "Table::name",
     "Table::name(int k)"},
    {"comments between parameters are left out", "cpp",
     "int sum(int a,  // the first\n        /* the second */ int b) { return a + b; }\n", "sum",
     "sum(int a, int b)"},
    {"literals keep their spaces and comment marks", "cpp",
     "void say(const char* s = \"a  //  b\", char c = '/') {}\n", "say",
     "say(const char* s = \"a  //  b\", char c = '/')"},
    {"a conversion operator to a pointer", "cpp",
     "struct H {\n  operator const char*() const { return p; }\n};\n", "H::operator const char*",
     "operator const char*()"},
    {"a test body", "cpp", "TEST(Suite,\n     Name) {}\n", "Suite.Name", "TEST(Suite, Name)"},
};

// Each row runs as CSignatures.AreTheDeclaratorOnOneLine with a numeric suffix.
INSTANTIATE_TEST_SUITE_P(Cases, CSignatures, ::testing::ValuesIn(kSignatures));

} // namespace
} // namespace kestrum::analysis
