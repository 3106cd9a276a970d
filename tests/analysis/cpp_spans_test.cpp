// Names, kinds and line spans of C++ entities where the project's own macros shape the code:
// namespaces opened and closed by macros, export and attribute macros, macro calls at
// namespace scope, and declarations that define nothing. Each case is a few files of a few
// lines, parsed as one batch (whose #defines are learnt together).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "analysis/parser.h"
#include "analysis/project_macros.h"
#include "support/temp_dir.h"

namespace kestrum::analysis {
namespace {

using ::testing::ElementsAreArray;
using testing::ScopedTempDir;

// One parameter of the CppSpans suite. The label is streamed into failure messages and the files
// are written in order. The entity strings are the whole expected output for the last file, in the
// parser's order, because ElementsAreArray checks count and order alike.
struct SpanCase {
  const char* label;
  std::vector<std::pair<std::string, std::string>> files; // name, text; the last one is checked
  std::vector<std::string> entities;                      // "name kind first-last"
};

// The 1-based line of a byte offset.
int64_t lineOf(const std::string& text, int64_t offset) {
  return 1 + std::count(text.begin(), text.begin() + offset, '\n');
}

// Empty fixture that only carries a SpanCase into each run.
class CppSpans : public ::testing::TestWithParam<SpanCase> {};

TEST_P(CppSpans, MatchWhatTheCompilerSees) {
  const SpanCase& c = GetParam();
  ScopedTempDir dir;
  std::vector<std::string> paths;
  // paths keeps the strings that dir.write returns, and those strings are later compared as-is
  // with each entity's Filepath.
  for (const auto& [name, text] : c.files)
    paths.push_back(dir.write(name, text));
  // The checked file first: definitions from files later in the batch count as much.
  std::reverse(paths.begin(), paths.end());
  // Language id "cpp". After the reversal, paths.front() is the checked file, the only one whose
  // entities are kept below.
  Result<ParsedBatch> r = Parser().ParseFiles("cpp", paths);
  // A failed parse stops the case here, because the r-> accesses below need a value.
  ASSERT_TRUE(r.ok()) << c.label;
  const std::string& text = c.files.back().second;
  std::vector<std::string> got;
  for (const auto& e : r->entities) {
    // Entities from the other files of the batch, such as the macro headers, are skipped. The
    // match is by exact string, so the parser must report the path exactly as it was passed in.
    if (e.Metadata.Filepath != paths.front()) continue;
    // Same layout as SpanCase::entities, for example "fmt::vprint function 8-8".
    got.push_back(e.Name + " " + e.EntityType + " " + std::to_string(e.Metadata.StartLine) + "-" +
                  std::to_string(e.Metadata.EndLine));
    // The body is the file's own text between the offsets, and the offsets fall on the lines.
    const auto length = size_t(e.Metadata.EndByte - e.Metadata.StartByte);
    // StartByte is inclusive and EndByte exclusive, so the body's length is their difference.
    EXPECT_EQ(e.Body.str(), text.substr(size_t(e.Metadata.StartByte), length)) << e.Name;
    EXPECT_EQ(lineOf(text, e.Metadata.StartByte), e.Metadata.StartLine) << e.Name;
    EXPECT_EQ(lineOf(text, e.Metadata.EndByte - 1), e.Metadata.EndLine) << e.Name;
  }
  // Count and order must both match: a missing, extra or reordered entity fails the case.
  EXPECT_THAT(got, ElementsAreArray(c.entities)) << c.label;
}

// The expected strings show the naming rules the parser must follow. Members are qualified by
// their enclosing namespaces and classes with "::", and inline namespaces opened by a macro (v11,
// lts_2024) add no component. gtest-style macro blocks are named "Suite.Name". A namespace whose
// name is longer than its macro gets no entity and adds no qualifier, so f stays plain while b::g
// after it is still right.
const SpanCase kCases[] = {
    {"macro calls given builtin types keep the bodies after them",
     {{"arg_test.cc",
       "#define PARSE_FOR_TYPE(type, column) {  \\\n  type r = column;                      \\\n}\n"
       "TEST(ArgTest, Int16) {\n  PARSE_FOR_TYPE(int16_t, 0);\n}\n"
       "TEST(ArgTest, Octal) {\n#define ASSERT_OCTAL(type, value) do { type v = value; } while "
       "(0)\n"
       "  ASSERT_OCTAL(unsigned short, 177777U);\n  ASSERT_OCTAL(long long, 7LL);\n"
       "#undef ASSERT_OCTAL\n}\nint after() { return 1; }\n"}},
     {"ArgTest.Int16 function 4-6", "ArgTest.Octal function 7-12", "after function 13-13"}},
    {"namespaces opened and closed by macros defined in another file",
     {{"base.h", "#define FMT_BEGIN_NAMESPACE \\\n  namespace fmt {           \\\n"
                 "  inline namespace v11 {\n#define FMT_END_NAMESPACE \\\n  }                 \\\n"
                 "  }\n"},
      {"format.h",
       "FMT_BEGIN_NAMESPACE\nnamespace detail {\ntemplate <typename T>\n"
       "auto write_significand(T out) -> T {\n  return out;\n}\n}  // namespace detail\n"
       "void vprint(int x) { use(x); }\nFMT_END_NAMESPACE\nvoid after() { use(1); }\n"}},
     {"fmt namespace 1-9", "fmt::detail namespace 2-7",
      "fmt::detail::write_significand function 4-6", "fmt::vprint function 8-8",
      "after function 10-10"}},
    {"export, attribute and empty macros vanish, through aliases too",
     {{"export.h", "#if defined(_WIN32)\n#define LEVELDB_EXPORT __declspec(dllexport)\n#else\n"
                   "#define LEVELDB_EXPORT __attribute__((visibility(\"default\")))\n#endif\n"
                   "#define DB_API LEVELDB_EXPORT [[nodiscard]]\n#define NO_THROW\n"},
      {"db.h", "namespace leveldb {\nclass LEVELDB_EXPORT DB {\n public:\n  virtual ~DB();\n"
               "  DB_API static int Open(int n) NO_THROW { return n; }\n};\n"
               "NO_THROW int Size() { return 0; }\n}\n"}},
     {"leveldb namespace 1-8", "leveldb::DB class 2-6", "leveldb::DB::Open function 5-5",
      "leveldb::Size function 7-7"}},
    {"an inline-only namespace macro that may also be empty",
     {{"config.h", "#if NO_INLINE_NS\n#define ABSL_NAMESPACE_BEGIN\n#define ABSL_NAMESPACE_END\n"
                   "#else\n#define ABSL_NAMESPACE_BEGIN inline namespace lts_2024 {\n"
                   "#define ABSL_NAMESPACE_END }\n#endif\n"},
      {"flag.cc", "namespace absl {\nABSL_NAMESPACE_BEGIN\nnamespace flags {\n"
                  "int Parse(int v) { return v; }\n}\nABSL_NAMESPACE_END\n}\n"
                  "int main() { return 0; }\n"}},
     {"absl namespace 1-7", "absl::flags namespace 3-5", "absl::flags::Parse function 4-4",
      "main function 8-8"}},
    {"a namespace name longer than its macro is left out, and what follows is still right",
     {{"ns.h", "#define NS_B namespace a_rather_long_namespace_name {\n#define NS_E }\n"},
      {"x.cc", "NS_B\nint f() { return 1; }\nNS_E\nnamespace b {\nint g() { return 2; }\n}\n"}},
     {"f function 2-2", "b namespace 4-6", "b::g function 5-5"}},
    {"a macro that means something else is not applied",
     {{"x.cc", "#define MAKE_BEGIN namespace m { int x;\n#define ANSWER 42\n"
               "namespace n {\nint f() { return ANSWER; }\n}\n"}},
     {"n namespace 3-5", "n::f function 4-4"}},
    {"a macro call at namespace scope ends at its semicolon",
     {{"pcre.cc", "namespace re2 {\nABSL_FLAG(bool, re2_verbose, false,\n"
                  "          \"say \\\"hi\\\" (loudly\");\nPCRE::PCRE(const char* p) { Init(p); }\n"
                  "int PCRE::Later() const { return 1; }\n}\n"}},
     {"re2 namespace 1-6", "re2::PCRE::PCRE function 4-4", "re2::PCRE::Later function 5-5"}},
    {"flag macros with literal arguments, with and without a semicolon",
     {{"pcre.cc", "#include <string>\nABSL_FLAG(int, regexp_stack_limit, 256 << 10,\n"
                  "          \"default stack limit (bytes)\");\nDEFINE_bool(verbose, false,\n"
                  "            \"say more\")\n#ifndef USEPCRE\nvoid pcre_free(void*) {\n}\n#endif\n"
                  "namespace re2 {\nPCRE::PCRE(const char* p) { Init(p); }\n}\n"}},
     {"pcre_free function 7-8", "re2 namespace 10-12", "re2::PCRE::PCRE function 11-11"}},
    {"a test macro with a block ends at the block",
     {{"db_test.cc",
       "TEST(Suite, Name) {\n  EXPECT_EQ(1, f());\n}\nvoid Helper(int n) { use(n); }\n"
       "TEST_F(Fixture, Other) {\n  ASSERT_TRUE(Helper(2));\n}\n"
       "INSTANTIATE_TEST_SUITE_P(All, Fixture, ::testing::Values(1, 2));\n"
       "TEST_P(Fixture, Param) {\n  use(GetParam());\n}\nint Last() { return 0; }\n"}},
     {"Suite.Name function 1-3", "Helper function 4-4", "Fixture.Other function 5-7",
      "Fixture.Param function 9-11", "Last function 12-12"}},
    {"defaulted and deleted functions define nothing, as a pure virtual declaration does not",
     {{"version.h", "class Version {\n public:\n  Version(const Version&) = delete;\n"
                    "  Version& operator=(const Version&) = delete;\n  Version() = default;\n"
                    "  virtual void Apply(int n) = 0;\n  int Size() const { return n_; }\n};\n"
                    "Version::~Version() = default;\n"}},
     {"Version class 1-8", "Version::Size function 7-7"}},
};

// One test runs per array entry. The label, not the generated test name, tells the cases apart in
// failures.
INSTANTIATE_TEST_SUITE_P(Cases, CppSpans, ::testing::ValuesIn(kCases));

// The table depends on the set of definitions only: files in any order give the same
// meanings.
TEST(ProjectMacrosTable, IsTheSameInAnyOrder) {
  // Conflicting definitions across three files. NS_BEGIN opens n in one file and is empty in
  // another, and MIXED is constexpr in one and empty in another. LINK is an alias of API, which is
  // itself an attribute or empty.
  const std::vector<std::string> texts = {
      "#define NS_BEGIN namespace n {\n#define NS_END }\n#define API __declspec(dllimport)\n",
      "#define NS_BEGIN\n#define NS_END\n#define API\n#define MIXED constexpr\n",
      "#define MIXED\n#define LINK API\n",
  };
  const std::string use = "NS_BEGIN NS_END API MIXED LINK";
  // The order starts sorted, so next_permutation walks all six orders before it returns false.
  std::vector<size_t> order = {0, 1, 2};
  std::string first;
  do {
    std::vector<MacroDefinitions> files;
    for (size_t i : order)
      files.push_back(macroDefinitions(texts[i]));
    // The expectations below require three things. An opening macro that is empty elsewhere still
    // counts as opening. An alias of an attribute-or-empty macro vanishes. A macro that is
    // constexpr in one file and empty in another has no meaning at all, so find gives nullptr.
    const ProjectMacros macros(files);
    ASSERT_NE(macros.find("NS_BEGIN"), nullptr);
    EXPECT_EQ(macros.find("NS_BEGIN")->kind, MacroMeaning::Kind::kOpens);
    EXPECT_EQ(macros.find("NS_BEGIN")->names, std::vector<std::string>{"n"});
    ASSERT_NE(macros.find("NS_END"), nullptr);
    EXPECT_EQ(macros.find("NS_END")->kind, MacroMeaning::Kind::kCloses);
    ASSERT_NE(macros.find("LINK"), nullptr);
    EXPECT_EQ(macros.find("LINK")->kind, MacroMeaning::Kind::kVanishes);
    EXPECT_EQ(macros.find("MIXED"), nullptr);
    // Digest of how the macros named in use resolve. The first order's value is kept, and every
    // later order must give the same string.
    const std::string digest = macros.digestFor(use);
    if (first.empty()) first = digest;
    EXPECT_EQ(digest, first);
  } while (std::next_permutation(order.begin(), order.end()));
  // If digestFor returned an empty string, first would stay empty and every comparison in the loop
  // would pass trivially; this check catches that.
  EXPECT_FALSE(first.empty());
}

} // namespace
} // namespace kestrum::analysis
