// Entity extraction on small fixtures in the three languages.
#include "analysis/parser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace kestrum::analysis {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::ScopedTempDir;

// Absolute path of a checked-in fixture, built from the KESTRUM_SOURCE_DIR compile definition so
// the tests run from any directory.
std::string fixture(const std::string& name) {
  return std::string(KESTRUM_SOURCE_DIR) + "/tests/fixtures/analysis/" + name;
}

// Parses with a fresh Parser. A failed parse is a non-fatal failure and yields an empty batch, so
// the calling test goes on and reports its own mismatches.
ParsedBatch parseOk(const std::string& lang, const std::vector<std::string>& paths) {
  Result<ParsedBatch> r = Parser().ParseFiles(lang, paths);
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? std::move(r).value() : ParsedBatch{};
}

// Entity names in batch order, used for order checks and failure messages.
std::vector<std::string> names(const ParsedBatch& b) {
  std::vector<std::string> out;
  for (const auto& e : b.entities)
    out.push_back(e.Name);
  return out;
}

// Returns the first entity with that name. When there is none, it records a failure that lists the
// names present and returns a static empty entity, so callers can keep reading fields without a
// dangling reference.
const records::EntityData& byName(const ParsedBatch& b, const std::string& name) {
  for (const auto& e : b.entities) {
    if (e.Name == name) return e;
  }
  ADD_FAILURE() << "no entity " << name << " in " << ::testing::PrintToString(names(b));
  static const records::EntityData none;
  return none;
}

TEST(ParseFiles, GoFixture) {
  const std::string path = fixture("cache.go");
  ParsedBatch b = parseOk("go", {path});
  // Entities come in source order, and methods are named Receiver.Method. The grouped type block
  // gives one entity, A; B is no entity of its own.
  EXPECT_THAT(names(b), ElementsAre("Cache", "A", "Cache.Get", "Cache.Size", "Map", "List.Push",
                                    "newCounter"));

  const auto& cache = byName(b, "Cache");
  EXPECT_EQ(cache.EntityType, "type");
  EXPECT_EQ(cache.Signature, "");
  EXPECT_EQ(cache.Body, "type Cache struct {\n\tmu    sync.Mutex\n\titems map[string]Entry\n}");
  EXPECT_THAT(cache.TypeRefs, ElementsAre("Mutex", "string", "Entry"));
  EXPECT_EQ(cache.Metadata.StartLine, 16);
  EXPECT_EQ(cache.Metadata.EndLine, 19);
  EXPECT_EQ(cache.Metadata.LineCount, 4);
  EXPECT_EQ(cache.Metadata.StartByte, 127);
  EXPECT_EQ(cache.Metadata.EndByte, 127 + int64_t(cache.Body.size()));
  EXPECT_EQ(cache.Metadata.Filepath, path);
  EXPECT_EQ(cache.Metadata.Language, "go");
  // The parser leaves ID at 0.
  EXPECT_EQ(cache.ID, 0);

  const auto& grouped = byName(b, "A");
  EXPECT_EQ(grouped.Body, "type (\n\tA int\n\tB string\n)");
  // The references of the whole group: A's int, then B's own name and string.
  EXPECT_THAT(grouped.TypeRefs, ElementsAre("int", "B", "string"));

  const auto& get = byName(b, "Cache.Get");
  EXPECT_EQ(get.EntityType, "function");
  // The signature stops at the parameter list, so the result types appear only in TypeRefs: the
  // receiver type, the parameter's string, then string and error.
  EXPECT_EQ(get.Signature, "func (c *Cache) Get(k string)");
  // Repeats kept; a call on a field names the field's type (c.mu is a sync.Mutex), a call
  // into an imported package keeps its package, and the call of itself through its own
  // receiver (Cache.Get) is left out.
  EXPECT_THAT(get.Callees,
              ElementsAre("sync.Mutex.Lock", "sync.Mutex.Unlock", "fmt.Println", "fmt.Println"));
  EXPECT_THAT(get.TypeRefs, ElementsAre("Cache", "string", "string", "error"));
  EXPECT_EQ(get.Metadata.StartLine, 26);
  EXPECT_EQ(get.Metadata.EndLine, 33);

  const auto& size = byName(b, "Cache.Size");
  // An unnamed receiver keeps its bare type in the signature.
  EXPECT_EQ(size.Signature, "func (Cache) Size()");
  EXPECT_EQ(size.Body, "func (Cache) Size() int { return 0 }");
  EXPECT_THAT(size.Callees, IsEmpty());

  const auto& map = byName(b, "Map");
  EXPECT_EQ(map.Signature, "func Map[T any](xs []T)");
  // The function literal's call belongs to Map; Map's call to itself is not listed.
  EXPECT_THAT(map.Callees, ElementsAre("helper"));

  const auto& push = byName(b, "List.Push");
  EXPECT_EQ(push.Signature, "func (l *List[T]) Push(v T)");
  EXPECT_THAT(push.Callees, ElementsAre("append"));
  // The generic receiver gives its base type List and its parameter T, then the argument adds T
  // again.
  EXPECT_THAT(push.TypeRefs, ElementsAre("List", "T", "T"));

  // Package-level calls (newCounter in an initialiser) are credited to nobody.
  EXPECT_THAT(byName(b, "newCounter").Callees, IsEmpty());

  ASSERT_EQ(b.ambient.count(path), 1u);
  // Ambient text is keyed by file path and joins the import block and the declaration lines shown,
  // one per line, in file order.
  EXPECT_EQ(b.ambient.at(path),
            "import (\n\t\"fmt\"\n\t\"sync\"\n)\nLimit = 10\nhits   int\nmisses = newCounter()\n"
            "out []T\nlocal = 1\n");
}

TEST(ParseFiles, BodyHashIsSha256OfBody) {
  ScopedTempDir dir;
  // Writes the file and returns its path.
  std::string path = dir.write("a.go", "package a\n\nfunc f() {}\n");
  ParsedBatch b = parseOk("go", {path});
  ASSERT_EQ(b.entities.size(), 1u);
  EXPECT_EQ(b.entities[0].Body, "func f() {}");
  // sha256("func f() {}"), as sha256sum prints it
  EXPECT_EQ(b.entities[0].BodyHash,
            "73d166c9a55453d0835ca86a3183b02e583433210fe3046940ea6ead382010f6");
  // "package a\n\n" is 11 bytes, so the body starts at 11, and its 11 characters end it at 22.
  EXPECT_EQ(b.entities[0].Metadata.StartByte, 11);
  EXPECT_EQ(b.entities[0].Metadata.EndByte, 22);
  // A file with only a package clause and an entity gets no ambient entry.
  EXPECT_EQ(b.ambient.count(path), 0u);
}

TEST(ParseFiles, CFixture) {
  const std::string path = fixture("list.c");
  ParsedBatch b = parseOk("c", {path});
  // The bodiless "struct node" references are no entities.
  EXPECT_THAT(names(b), ElementsAre("node", "parse", "dup", "getfn"));

  const auto& node = byName(b, "node");
  EXPECT_EQ(node.EntityType, "struct");
  EXPECT_EQ(node.Signature, "");
  EXPECT_THAT(node.TypeRefs, IsEmpty()); // its own name only
  EXPECT_EQ(node.Metadata.StartLine, 4);
  EXPECT_EQ(node.Metadata.EndLine, 7);

  const auto& parse = byName(b, "parse");
  EXPECT_EQ(parse.EntityType, "function");
  EXPECT_EQ(parse.Signature, "parse(const char *s)");
  // Calls are listed in source order with repeats, so helper appears twice.
  EXPECT_THAT(parse.Callees, ElementsAre("malloc", "strlen", "helper", "helper"));
  // The type name of a bodiless struct reference goes to the enclosing function.
  EXPECT_THAT(parse.TypeRefs, ElementsAre("node", "len_t"));
  // The body starts at the storage class, not at the name; rfind at position 0 checks a prefix.
  EXPECT_EQ(parse.Body.str().rfind("static int parse(const char *s) {", 0), 0u);

  const auto& dup = byName(b, "dup");
  // The function declarator sits inside a pointer declarator, which belongs to the result.
  EXPECT_EQ(dup.Signature, "dup(const char *s)");
  EXPECT_THAT(dup.Callees, ElementsAre("strcpy", "malloc", "strlen"));

  // For a function returning a function pointer, the signature keeps the declarator's parentheses
  // and the trailing parameter list of the result type.
  EXPECT_EQ(byName(b, "getfn").Signature, "(*getfn(void))(int)");

  ASSERT_EQ(b.ambient.count(path), 1u);
  // C ambient text keeps the preprocessor lines with their blank lines, the file-scope
  // declaration, the prototype and the two initialised declarations.
  EXPECT_EQ(b.ambient.at(path),
            "#include <stdlib.h>\n\n#define MAX 8\n\nstatic int count;\nchar *dup(const char *s);\n"
            "struct node *n = malloc(sizeof *n);\nlen_t len = strlen(s);\n");
}

TEST(ParseFiles, CppFixture) {
  const std::string path = fixture("store.cpp");
  ParsedBatch b = parseOk("cpp", {path});
  // Names are qualified by the enclosing namespace and class, and an unnamed namespace is called
  // "(anonymous namespace)". run, defined outside its class, is still filed under store::Cache.
  EXPECT_THAT(names(b), ElementsAre("store", "store::Cache", "store::Cache::get",
                                    "store::Cache::operator==", "store::Cache::~Cache",
                                    "store::(anonymous namespace)",
                                    "store::(anonymous namespace)::helper", "store::Cache::run"));

  const auto& ns = byName(b, "store");
  EXPECT_EQ(ns.EntityType, "namespace");
  EXPECT_THAT(ns.Callees, IsEmpty());
  EXPECT_EQ(ns.Signature, "");

  const auto& cls = byName(b, "store::Cache");
  EXPECT_EQ(cls.EntityType, "class");
  EXPECT_EQ(cls.Signature, "");
  // Member declarations' types belong to the class; never its own name.
  EXPECT_THAT(cls.TypeRefs, ElementsAre("Entry", "string"));

  const auto& get = byName(b, "store::Cache::get");
  // The signature keeps the std:: qualifier, while TypeRefs holds only the bare "string", twice.
  EXPECT_EQ(get.Signature, "get(const std::string& key)");
  EXPECT_THAT(get.Callees, ElementsAre("lookup"));
  EXPECT_THAT(get.TypeRefs, ElementsAre("string", "string"));
  EXPECT_EQ(get.Metadata.StartLine, 8);
  EXPECT_EQ(get.Metadata.EndLine, 10);

  const auto& eq = byName(b, "store::Cache::operator==");
  EXPECT_EQ(eq.Signature, "operator==(const Cache& o)");
  // size() on itself, then on the other Cache, named by its declared type.
  EXPECT_THAT(eq.Callees, ElementsAre("size", "Cache::size"));

  EXPECT_THAT(byName(b, "store::Cache::~Cache").Callees, ElementsAre("clear"));
  EXPECT_EQ(byName(b, "store::(anonymous namespace)::helper").Signature, "helper(int x)");

  const auto& run = byName(b, "store::Cache::run");
  // The signature keeps the "Cache::" qualifier it was defined with.
  EXPECT_EQ(run.Signature, "Cache::run(int n)");
  // The lambda is no entity: its call belongs to run.
  EXPECT_THAT(run.Callees, ElementsAre("process", "f", "ns::util::trim", "std::make_unique"));
  EXPECT_THAT(run.TypeRefs, ElementsAre("Cache"));
  // Every entity is tagged with the language given to ParseFiles.
  for (const auto& e : b.entities)
    EXPECT_EQ(e.Metadata.Language, "cpp");

  ASSERT_EQ(b.ambient.count(path), 1u);
  // The namespace-scope lambda and the bodiless declaration of make_bar are no entities, so they
  // end up in the ambient text.
  EXPECT_EQ(b.ambient.at(path),
            "#include <string>\n\nauto f = [this](int v) { return process(v); };\n"
            "struct Bar *make_bar();\n");
}

TEST(ParseFiles, CppNamesThroughDeclarators) {
  ScopedTempDir dir;
  // Each line hides the name behind a different declarator: a qualified result type, a reference,
  // a pointer with a qualified name, a conversion operator and a nested namespace.
  std::string path =
      dir.write("n.h", "std::string name(int x) { return {}; }\n"
                       "const Foo& ref(void) { return f; }\n"
                       "Foo* Foo::make() { return nullptr; }\n"
                       "struct W { explicit operator bool() const { return true; } };\n"
                       "namespace a::b { void f() {} }\n");
  ParsedBatch b = parseOk("cpp", {path});
  // Result types never enter the name; the conversion operator is named "operator bool", and the
  // nested namespace keeps "a::b".
  EXPECT_THAT(names(b),
              ElementsAre("name", "ref", "Foo::make", "W", "W::operator bool", "a::b", "a::b::f"));
  EXPECT_EQ(byName(b, "name").Signature, "name(int x)");
  EXPECT_THAT(byName(b, "name").TypeRefs, ElementsAre("string"));
  EXPECT_EQ(byName(b, "ref").Signature, "ref(void)");
  EXPECT_EQ(byName(b, "Foo::make").Signature, "Foo::make()");
  EXPECT_EQ(byName(b, "W::operator bool").Signature, "operator bool()");
  // A class gets an empty signature.
  EXPECT_EQ(byName(b, "W").Signature, "");
}

TEST(ParseFiles, BatchKeepsPathOrderAndSkipsBadFiles) {
  ScopedTempDir dir;
  std::string a = dir.write("a.go", "package a\nfunc A() { x() }\n");
  std::string empty = dir.write("empty.go", "");
  std::string blank = dir.write("blank.go", "  \n\t\n");
  std::string b = dir.write("b.go", "package b\nfunc B() { y() }\n");
  // The missing file, the empty one and the whitespace-only one are passed over without failing
  // the batch; the rest keep the order of the path list, b before a.
  ParsedBatch out = parseOk("go", {b, dir.file("missing.go"), empty, blank, a});
  EXPECT_THAT(names(out), ElementsAre("B", "A"));
  // Filepath is the path exactly as handed in.
  EXPECT_EQ(out.entities[0].Metadata.Filepath, b);
  // No file in this batch yields ambient text.
  EXPECT_TRUE(out.ambient.empty());
}

TEST(ParseFiles, UnsupportedLanguageReadsNothing) {
  Result<ParsedBatch> r = Parser().ParseFiles("py", {"/nonexistent/x.py"});
  ASSERT_FALSE(r.ok());
  // The error names the language, not the missing file.
  EXPECT_EQ(r.error().message(), "unsupported language: py");
  // Matching is case-sensitive: "Go" is refused even with no paths.
  EXPECT_FALSE(Parser().ParseFiles("Go", {}).ok());
}

TEST(ParseFiles, HeaderHandedAsCppIsCpp) {
  ScopedTempDir dir;
  // A .h file handed as "cpp" is parsed as C++, so the class becomes a "class" entity tagged
  // "cpp".
  std::string path = dir.write("x.h", "class K { int v; };\n");
  ParsedBatch b = parseOk("cpp", {path});
  ASSERT_EQ(b.entities.size(), 1u);
  EXPECT_EQ(b.entities[0].EntityType, "class");
  EXPECT_EQ(b.entities[0].Metadata.Language, "cpp");
}

TEST(ParseFiles, AmbientTextOnlyInsideFunctions) {
  ScopedTempDir dir;
  std::string path = dir.write("f.c", "int f(void) {\n  int x = 1;\n#define L 2\n  return x;\n}\n");
  ParsedBatch b = parseOk("c", {path});
  ASSERT_EQ(b.ambient.count(path), 1u);
  // The declaration and the #define inside the body come back without their indentation, and the
  // text ends in two newlines.
  EXPECT_EQ(b.ambient.at(path), "int x = 1;\n#define L 2\n\n");
}

// One Parser shared by several threads gives each the same answer as a lone call.
TEST(ParseFiles, ConcurrentCallsOnOneParser) {
  // ParseFiles is called on a const Parser that all threads share.
  const Parser parser;
  const std::vector<std::string> paths = {fixture("store.cpp"), fixture("list.c")};
  Result<ParsedBatch> expected = parser.ParseFiles("cpp", paths);
  ASSERT_TRUE(expected.ok());
  // Each thread writes only its own slot; the vector is sized before the threads start, so the
  // references they hold stay valid.
  std::vector<ParsedBatch> results(4);
  std::vector<std::thread> threads;
  for (auto& result : results) {
    threads.emplace_back([&] {
      // Five rounds per thread make overlapping calls more likely.
      for (int i = 0; i < 5; ++i)
        result = std::move(parser.ParseFiles("cpp", paths)).value();
    });
  }
  for (auto& t : threads)
    t.join();
  // Each thread's last batch must equal the lone call's, in both entities and ambient text.
  for (const auto& result : results) {
    EXPECT_EQ(result.entities, expected->entities);
    EXPECT_EQ(result.ambient, expected->ambient);
  }
}

} // namespace
} // namespace kestrum::analysis
