// Member calls parsed from small C++ and Go sources and resolved across the files of a
// project: the stored callees name the method of the receiver's declared type, or stay
// unresolved with a readable text.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "analysis/parser.h"
#include "analysis/receiver_types.h"
#include "pipeline/dependency_graph.h"

namespace kestrum::pipeline {
namespace {

using Names = std::vector<std::string>;
using Files = std::vector<std::pair<std::string, std::string>>;

// One scenario: the source files parsed together, the caller to look up, and the callee list that
// caller must end with.
struct CallCase {
  std::string label;
  Files files;
  std::string caller; // the Name of the entity whose callees are checked
  Names want;         // its stored callees, in first-call order
};

// The entities of `files` parsed as `lang`, their calls resolved.
std::vector<records::EntityPtr> resolved(std::string_view lang, const Files& files) {
  // All files go into one ParseContents batch, so a class declared in a header and its methods
  // defined in a .cc file are resolved together.
  std::vector<analysis::SourceText> sources;
  for (const auto& [path, text] : files)
    sources.push_back({path, text});
  Result<analysis::ParsedBatch> batch = analysis::Parser().ParseContents(lang, sources);
  EXPECT_TRUE(batch.ok());
  std::vector<records::EntityPtr> entities;
  // A failed parse yields no entities, and check then stops the case at its ASSERT_NE.
  if (!batch.ok()) return entities;
  for (auto& e : batch->entities)
    entities.push_back(std::make_shared<records::EntityData>(e));
  // The batch's ambient data goes along by pointer; only the entities are returned.
  ResolveDependencies(entities, &batch->ambient);
  return entities;
}

void check(std::string_view lang, const std::vector<CallCase>& cases) {
  for (const CallCase& c : cases) {
    const std::vector<records::EntityPtr> entities = resolved(lang, c.files);
    const records::EntityData* caller = nullptr;
    for (const auto& e : entities) {
      // Only entities of type function match, so a struct of the same name is never picked. If two
      // functions share the name, the last one wins.
      if (e->Name == c.caller && e->EntityType == "function") caller = e.get();
    }
    ASSERT_NE(caller, nullptr) << c.label << ": no entity " << c.caller;
    // The whole vector is compared, so the order of the callees matters as much as their names.
    EXPECT_EQ(caller->Callees, c.want) << c.label;
  }
}

// Leaves namespace db open for block() to close. Short names are shared: clear is in both Slice
// and Block, and Flush in both Block and Table, while Compact is only in Block. Reset reaches its
// own members through this-> and (*this).
constexpr const char* kBlock = R"(namespace db {
struct Slice { int size() const { return 0; } void clear() {} };
struct Block {
  void clear() {}
  void Compact() {}
  void Flush() {}
  void Reset() { this->clear(); (*this).Compact(); }
};
struct Table { void Flush() {} };
)";

std::string block(std::string_view rest) {
  // Appends rest inside namespace db and then closes it, so every function in a case is qualified
  // with db::.
  return std::string(kBlock) + std::string(rest) + "\n}\n";
}

TEST(ReceiverCallsTest, CppMemberCallsNameTheReceiversDeclaredType) {
  // Expected names are fully qualified. A receiver of a standard type keeps that type's name, as
  // std::string::clear, instead of linking to a project method with the same short name. In the
  // unknown-type case, Compact, found only in Block, links, while size and Flush stay as ".size"
  // and ".Flush". In the header case name_.size stays as written, while a string field in the same
  // file gives std::string::clear.
  const std::vector<CallCase> cases = {
      {"a local",
       {{"a.cc", block("void Run() { Block b; b.clear(); }")}},
       "db::Run",
       {"db::Block::clear"}},
      {"a pointer parameter",
       {{"a.cc", block("void Run(Block* p) { p->clear(); }")}},
       "db::Run",
       {"db::Block::clear"}},
      {"a const reference parameter",
       {{"a.cc", block("void Run(const Block& b) { b.Flush(); }")}},
       "db::Run",
       {"db::Block::Flush"}},
      {"a smart pointer holds its type; its own members stay outside",
       {{"a.cc", block("void Run() { std::unique_ptr<Block> p; p->clear(); p.reset(); }")}},
       "db::Run",
       {"db::Block::clear", "std::unique_ptr::reset"}},
      {"this and *this",
       {{"a.cc", block("")}},
       "db::Block::Reset",
       {"db::Block::clear", "db::Block::Compact"}},
      {"a field of a class of the same file, a string field stays outside",
       {{"a.cc", block("struct Log { Block block_; std::string name_;\n"
                       "  void Close() { block_.clear(); name_.clear(); } };")}},
       "db::Log::Close",
       {"db::Block::clear", "std::string::clear"}},
      {"a standard type never names a project method",
       {{"a.cc", block("void Run() { std::string s; s.size(); s.clear(); }")}},
       "db::Run",
       {"std::string::size", "std::string::clear"}},
      {"unknown type: a unique project name links, a common or shared one does not",
       {{"a.cc", block("Block* Open() { return nullptr; }\n"
                       "void Run() { auto b = Open(); b->Compact(); b->size(); b->Flush(); }")}},
       "db::Run",
       {"db::Open", "db::Block::Compact", ".size", ".Flush"}},
      {"the same short name on another object is no recursion",
       {{"t.cc", block("struct Builder { void Add(int k) {} };\n"
                       "struct TableBuilder { struct Rep { Builder data_block; };\n"
                       "  Rep* rep_; void Add(int k); };\n"
                       "void TableBuilder::Add(int k) { Rep* r = rep_; r->data_block.Add(k); }")}},
       "db::TableBuilder::Add",
       {"db::Builder::Add"}},
      {"a field of a class defined in the header, after an export macro",
       {{"db/log.h", "#define DB_EXPORT\n" +
                         block("class DB_EXPORT Log {\n public:\n  void Close();\n private:\n"
                               "  Block block_; Block* next_; std::string name_; };")},
        {"db/log.cc",
         "#include \"db/log.h\"\nnamespace db {\n"
         "void Log::Close() { block_.Compact(); next_->Flush(); name_.size(); }\n}\n"}},
       "db::Log::Close",
       {"db::Block::Compact", "db::Block::Flush", "name_.size"}},
      {"a local initialised with parentheses",
       {{"a.cc", block("void Run(int n) { Block b(n); b.Flush(); }")}},
       "db::Run",
       {"db::Block::Flush"}},
      {"the type named from the caller's scope, not a nested namesake",
       {{"a.cc", block("struct Iterator { virtual void Next() = 0; };\n"
                       "struct List { struct Iterator { void Next() {} }; };\n"
                       "void Run(Iterator* it) { it->Next(); }")}},
       "db::Run",
       {"Iterator::Next"}},
      {"a member inherited from a base class",
       {{"a.cc", block("struct File : public Block {};\nvoid Run(File& f) { f.Compact(); }")}},
       "db::Run",
       {"db::Block::Compact"}},
      {"a virtual call names the static type's method",
       {{"a.cc", block("struct Env { virtual void Open() {} };\n"
                       "struct TestEnv : Env { void Open() override {} };\n"
                       "void Run(Env* e, TestEnv* t) { e->Open(); t->Open(); }")}},
       "db::Run",
       {"db::Env::Open", "db::TestEnv::Open"}},
  };
  check("cpp", cases);
}

TEST(ReceiverCallsTest, CppGlobalFunctionOfAMembersNameIsCalled) {
  // The qualified ::Info resolves to the free function Info rather than to Printer::Info, the
  // method it is called from.
  check("cpp", {{"::Info from a method named Info",
                 {{"a.cc", "void Info(const char* m) {}\n"
                           "struct Printer { void Info(const char* m) { ::Info(m); } };\n"}},
                 "Printer::Info",
                 {"Info"}}});
}

// Cache and Other both have a Get, and Entry has Touch. NewCache and OpenCache both return *Cache,
// OpenCache as the first of two named results, so the constructor cases can type a variable from
// either.
constexpr const char* kCache = R"(package p

type Cache struct{ items map[string]*Entry }

type Entry struct{}

func (e *Entry) Touch() {}

func NewCache() *Cache { return &Cache{} }

func OpenCache(dir string) (c *Cache, err error) { return nil, nil }

func (c *Cache) Get(k string) *Entry { return nil }

type Other struct{}

func (o Other) Get(k string) *Entry { return nil }
)";

// No separator is added: kCache ends in a newline, so rest starts on a fresh line.
std::string cache(std::string_view rest) { return std::string(kCache) + std::string(rest); }

TEST(ReceiverCallsTest, GoMethodCallsNameTheVariablesType) {
  // Resolved Go callees read Type.Method with no package, and an unresolved call keeps "." plus
  // the method name, as ".Get". A name given a second type (x as Other, then as *Cache) resolves
  // only at its first use. Another package's type keeps its qualifier, as bytes.Buffer.Len, and
  // does not link to that package's free Len. The last case lists .Get before f, though f() runs
  // first.
  const std::vector<CallCase> cases = {
      {"a constructor of the same file",
       {{"p/c.go", cache("func Use() { c := NewCache(); c.Get(\"a\") }")}},
       "Use",
       {"NewCache", "Cache.Get"}},
      {"a constructor of another file of the package, with a second result",
       {{"p/c.go", kCache},
        {"p/m.go", "package p\nfunc Use() { c, err := OpenCache(\"d\"); c.Get(\"a\"); _ = err\n"
                   "d := NewCache(); d.Get(\"b\") }\n"}},
       "Use",
       {"OpenCache", "Cache.Get", "NewCache"}},
      {"a constructor defined later in the file",
       {{"p/m.go", "package p\nfunc Use() { o := NewOther(); o.Get(\"a\") }\n"
                   "type Other struct{}\nfunc (o Other) Get(k string) {}\n"
                   "type Cache struct{}\nfunc (c *Cache) Get(k string) {}\n"
                   "func NewOther() Other { return Other{} }\n"}},
       "Use",
       {"NewOther", "Other.Get"}},
      {"composite literals",
       {{"p/c.go",
         cache("func Use() { a := Other{}; a.Get(\"a\"); b := &Cache{}; b.Get(\"b\") }")}},
       "Use",
       {"Other.Get", "Cache.Get"}},
      {"a var declaration",
       {{"p/c.go", cache("func Use() { var o Other; o.Get(\"a\") }")}},
       "Use",
       {"Other.Get"}},
      {"a parameter",
       {{"p/c.go", cache("func Use(o *Other) { o.Get(\"a\") }")}},
       "Use",
       {"Other.Get"}},
      {"range over a slice and over a struct field's map",
       {{"p/c.go", cache("func Use(cs []*Cache) { for _, c := range cs { c.Get(\"a\")\n"
                         "for _, e := range c.items { e.Touch() } } }")}},
       "Use",
       {"Cache.Get", "Entry.Touch"}},
      {"what a method of the file returns",
       {{"p/c.go", cache("func Use(c *Cache) { e := c.Get(\"a\"); e.Touch() }")}},
       "Use",
       {"Cache.Get", "Entry.Touch"}},
      {"a name declared with a second type is of neither from there on",
       {{"p/c.go", cache("func Use(k bool) { if k { x := Other{}; x.Get(\"a\") } else {\n"
                         "x := &Cache{}; x.Get(\"b\") }\n}")}},
       "Use",
       {"Other.Get", ".Get"}},
      {"a method promoted from an embedded struct",
       {{"p/c.go", cache("type Big struct{ Other }\nfunc Use(b *Big) { b.Get(\"a\") }")}},
       "Use",
       {"Other.Get"}},
      {"another package's type names none of the project's functions",
       {{"p/c.go", "package p\nimport \"bytes\"\nfunc Use() { var b bytes.Buffer; b.Len() }\n"},
        {"bytes/b.go", "package bytes\nfunc Len() int { return 0 }\n"}},
       "Use",
       {"bytes.Buffer.Len"}},
      {"an exported method on a receiver of unknown type stays unresolved",
       {{"p/c.go", cache("func Use(f func() *Cache) { f().Get(\"a\") }")}},
       "Use",
       {".Get", "f"}},
  };
  check("go", cases);
}

TEST(ReceiverCallsTest, ReceiverClassOfADeclaredType) {
  // cppReceiverClass takes a declared type and whether the call used ->. With ->, a
  // std::unique_ptr or std::shared_ptr gives its pointee without const; with a dot, it gives the
  // smart pointer itself. A leading :: is dropped, a namespace is kept, and an empty type gives an
  // empty class.
  const std::vector<std::tuple<std::string, bool, std::string>> cases = {
      {"Block", false, "Block"},
      {"db::Block", true, "db::Block"},
      {"std::unique_ptr<Block>", true, "Block"},
      {"std::unique_ptr<Block>", false, "std::unique_ptr"},
      {"std::shared_ptr<const db::Table>", true, "db::Table"},
      {"std::vector<std::pair<int,Block>>", false, "std::vector"},
      {"::Block", false, "Block"},
      {"", true, ""},
  };
  for (const auto& [type, arrow, want] : cases)
    EXPECT_EQ(analysis::cppReceiverClass(type, arrow), want) << type << " " << arrow;
  // goReceiverType strips one leading * and any type arguments and keeps a package qualifier. A
  // slice, map, func type, call expression or interface gives an empty string.
  const std::vector<std::pair<std::string, std::string>> goCases = {
      {"*Cache", "Cache"},   {"Cache", "Cache"},
      {"List[int]", "List"}, {"*bytes.Buffer", "bytes.Buffer"},
      {"[]*Cache", ""},      {"map[string]Cache", ""},
      {"func()", ""},        {"NewCache()", ""},
      {"interface{}", ""},
  };
  for (const auto& [type, want] : goCases)
    EXPECT_EQ(analysis::goReceiverType(type), want) << type;
}

} // namespace
} // namespace kestrum::pipeline
