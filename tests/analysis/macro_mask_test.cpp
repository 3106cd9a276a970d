// What the parser hides from the grammar before parsing C and C++: each case shows the text
// and the same text with the masked part as spaces (lengths and lines unchanged).
#include "analysis/macro_mask.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrum::analysis {
namespace {

// One masking case: the text handed in and the exact text expected back.
struct MaskCase {
  // Printed with any failure, since the parameter index alone does not say which case broke.
  std::string label;
  std::string in;
  // The input with its masked characters turned into spaces and every newline kept, so the line
  // count matches.
  std::string out;
};

// Parameterised over kCases; every case runs the same check.
class MacroMask : public ::testing::TestWithParam<MaskCase> {};

TEST_P(MacroMask, BlanksOnlyWhatTheGrammarCannotRead) {
  const MaskCase& c = GetParam();
  // Called without project macros, so macro names are only blanked and never expanded.
  const std::string got = maskPreprocessorNoise(c.in);
  EXPECT_EQ(got, c.out) << c.label;
  // The output has the same size as the input, so every offset and line the parser reports still
  // points into the original text.
  EXPECT_EQ(got.size(), c.in.size()) << c.label;
}

// Space counts are the widths of what goes. "LOCKS_EXCLUDED(mu_, x)" is 22 characters, "FMT_INLINE
// FMT_API" is 18 with its inner blank, and the instantiation declaration before ";" is 39. The
// ABSL_FLAG arguments "int, limit, 1 << 2, \"h\"" are 23, so only the name, the parentheses and
// ";" survive. PARSE( and CHECK( keep 10 and 24 blanks for "int16_t, 0" and "unsigned long long,
// 7ULL". "#if X", "#else" and "#endif" become 5, 5 and 6 blanks, and "      a_(2)," becomes 12.
const MaskCase kCases[] = {
    {"lone macro lines", "FMT_BEGIN_NAMESPACE\nnamespace d {}\nFMT_END_NAMESPACE\n",
     "                   \nnamespace d {}\n                 \n"},
    {"a macro statement stays, a macro line without a semicolon goes",
     "int x;\nFOO(a);\nFMT_PRAGMA(b)\nclass C;\n", "int x;\nFOO(a);\n             \nclass C;\n"},
    {"the last enumerator of a list stays when it follows a comma", "enum { A,\n  LAST\n};\n",
     "enum { A,\n  LAST\n};\n"},
    {"export macro before a class name", "class LEVELDB_EXPORT Cache : public B {};",
     "class                Cache : public B {};"},
    {"a C variable of an upper-case struct type stays", "struct REDIS_OBJ obj;",
     "struct REDIS_OBJ obj;"},
    {"annotation after a parameter list", "void f() const LOCKS_EXCLUDED(mu_, x) {}",
     "void f() const " + std::string(22, ' ') + " {}"},
    {"annotation before the end of a declaration", "int g(int a) RAPIDHASH_NOEXCEPT;",
     "int g(int a)                   ;"},
    {"a call followed by an operator stays", "x = f(a) ? A_B : C_D;", "x = f(a) ? A_B : C_D;"},
    {"specifier macros before keywords", "static FMT_INLINE FMT_API void f();",
     "static " + std::string(18, ' ') + " void f();"},
    {"a type name in capitals before a variable stays", "BOOL_T ok = 1;", "BOOL_T ok = 1;"},
    {"comments and strings are never touched",
     "// class X_API Y {\nconst char* s = \"FOO_BAR void\";\n/* f() LOCKS(m) { */\n",
     "// class X_API Y {\nconst char* s = \"FOO_BAR void\";\n/* f() LOCKS(m) { */\n"},
    {"a raw string holding a quote", "auto s = R\"x(a\") A_B void)x\"; C_D void g();",
     "auto s = R\"x(a\") A_B void)x\";     void g();"},
    {"conditional inside an initializer list keeps the first branch",
     "A::A()\n    :\n#if X\n      a_(1),\n#else\n      a_(2),\n#endif\n      b_(0) {}\n",
     "A::A()\n    :\n     \n      a_(1),\n     \n            \n      \n      b_(0) {}\n"},
    {"a conditional with unbalanced branches keeps the first branch",
     "#ifdef W\nvoid f(int a) {\n#else\nvoid f() {\n#endif\n}\n",
     "        \nvoid f(int a) {\n     \n          \n      \n}\n"},
    {"a balanced conditional between declarations stays",
     "int a;\n#ifdef W\nvoid f() {}\n#else\nvoid g() {}\n#endif\n",
     "int a;\n#ifdef W\nvoid f() {}\n#else\nvoid g() {}\n#endif\n"},
    {"directives with continuation lines are never read as code",
     "#define M(x) \\\n  LOCKS(x) {\nint y;\n", "#define M(x) \\\n  LOCKS(x) {\nint y;\n"},
    {"a specifier macro before a constructor", "  LIB_CONSTEXPR Pipe(int fd) : fd_(fd) {}",
     "                Pipe(int fd) : fd_(fd) {}"},
    {"a specifier macro after a keyword before a constructor", "constexpr LIB_INLINE Pipe() {}",
     "constexpr            Pipe() {}"},
    {"a call statement of a macro stays", "void f() { LIB_LOG(x); LIB_CHECK(y) && z(); }",
     "void f() { LIB_LOG(x); LIB_CHECK(y) && z(); }"},
    {"a macro after a parameter name", "Pipe(int fd LIB_UNUSED, char* p LIB_OUT);",
     "Pipe(int fd           , char* p        );"},
    {"a parameter named in capitals stays", "void f(size_t MAX_LEN, char* OUT_BUF);",
     "void f(size_t MAX_LEN, char* OUT_BUF);"},
    {"a macro standing for constexpr after if", "if LIB_CONSTEXPR_IF (n > 1) g();",
     "if                  (n > 1) g();"},
    {"macros standing for try and catch", "LIB_TRY { g(); }\nLIB_CATCH(...) {}\n",
     "        { g(); }\n               {}\n"},
    {"a macro with arguments before a declaration keyword",
     "LIB_VISIBILITY(\"hidden\") auto f() -> int;", "                         auto f() -> int;"},
    {"lone macro lines in a row leave the conditional after them",
     "LIB_PRAGMA(push)\nLIB_PRAGMA(a)\n#if X\nint a;\n#endif\n",
     "                \n             \n#if X\nint a;\n#endif\n"},
    {"casts to a type of several keywords", "b = unsigned(x) < unsigned long(n);",
     "b =         (x) <              (n);"},
    {"a function pointer returning unsigned stays", "unsigned (*fp)(int);\nreturn long(x);",
     "unsigned (*fp)(int);\nreturn     (x);"},
    {"an explicit instantiation declaration", "extern template auto f<int>(int) -> int;\nint g;",
     std::string(39, ' ') + ";\nint g;"},
    {"block comments inside a directive of several lines",
     "#define SWAP(a, b) do { /* no temp */ \\\n  a ^= b; /* x\n y */ \\\n} while (0)\n"
     "#define ONE 1 /* kept */\nint g; /* kept */\n",
     "#define SWAP(a, b) do {               \\\n  a ^= b;     \n      \\\n} while (0)\n"
     "#define ONE 1 /* kept */\nint g; /* kept */\n"},
    {"extern declarations and explicit specialisations stay",
     "extern \"C\" int g();\nextern template<> int h<int>();",
     "extern \"C\" int g();\nextern template<> int h<int>();"},
    {"a macro call with literal arguments at namespace scope keeps only its parentheses",
     "namespace n {\nABSL_FLAG(int, limit, 1 << 2, \"h\");\n}\n",
     "namespace n {\nABSL_FLAG(" + std::string(23, ' ') + ");\n}\n"},
    {"a macro call of several lines without a semicolon goes",
     "DEFINE_bool(v, false,\n  \"x\")\nint y;\n", std::string(21, ' ') + "\n      \nint y;\n"},
    {"a macro call with literals inside a class or a function stays",
     "class C {\n  DECLARE(int, 1);\n};\nvoid f() {\n  CHECK_EQ(1, 2);\n}\n",
     "class C {\n  DECLARE(int, 1);\n};\nvoid f() {\n  CHECK_EQ(1, 2);\n}\n"},
    {"a macro statement given a builtin type loses its arguments, in nested blocks too",
     "void f() {\n  PARSE(int16_t, 0);\n  if (x) {\n    CHECK(unsigned long long, 7ULL);\n  }\n}\n",
     "void f() {\n  PARSE(" + std::string(10, ' ') + ");\n  if (x) {\n    CHECK(" +
         std::string(24, ' ') + ");\n  }\n}\n"},
    {"a builtin type beside other words, or a call that is no statement, stays",
     "void f() {\n  USE(int x, 1);\n  y = SIZE(int);\n  OF(sizeof(int));\n  g(int16_t, 1);\n}\n",
     "void f() {\n  USE(int x, 1);\n  y = SIZE(int);\n  OF(sizeof(int));\n  g(int16_t, 1);\n}\n"},
    {"a conditional branch ending in an assignment loses its directives",
     "int f() {\n#if V\n  int r;\n  r =\n#endif\n    g();\n  return 0;\n}\n",
     "int f() {\n     \n  int r;\n  r =\n      \n    g();\n  return 0;\n}\n"},
    {"alternative result types of one function: the first is kept",
     "#ifdef L\nstatic long\n#else\nstatic int\n#endif\nw(void) { return 8; }\n",
     std::string(8, ' ') + "\nstatic long\n" + std::string(5, ' ') + "\n" + std::string(10, ' ') +
         "\n" + std::string(6, ' ') + "\nw(void) { return 8; }\n"},
    {"branches that end their statements stay",
     "int f() {\n#if V\n  a();\n#else\n  b();\n#endif\n  return 0;\n}\n",
     "int f() {\n#if V\n  a();\n#else\n  b();\n#endif\n  return 0;\n}\n"},
};

// Runs BlanksOnlyWhatTheGrammarCannotRead once per kCases entry.
INSTANTIATE_TEST_SUITE_P(Cases, MacroMask, ::testing::ValuesIn(kCases));

// A masking case that also needs the project's macro definitions.
struct ProjectMaskCase {
  std::string label;
  std::string defines; // the project's #defines
  std::string in;
  std::string out;
};

// Parameterised over kProjectCases.
class ProjectMacroMask : public ::testing::TestWithParam<ProjectMaskCase> {};

// The project's own macros are written into the text as the preprocessor would expand them,
// within their own length.
TEST_P(ProjectMacroMask, ExpandsWithinTheMacrosLength) {
  const ProjectMaskCase& c = GetParam();
  // macroDefinitions reads the #define lines of the text; ProjectMacros is built from a list of
  // such results, here just one.
  const ProjectMacros macros({macroDefinitions(c.defines)});
  // Passing the macros lets known ones be expanded in place; without them the same names would
  // only be blanked.
  const std::string got = maskPreprocessorNoise(c.in, &macros);
  // A full-text comparison, so a wrong brace count or a shifted blank shows up.
  EXPECT_EQ(got, c.out) << c.label;
  EXPECT_EQ(got.size(), c.in.size()) << c.label;
}

// FMT_BEGIN_NAMESPACE has 19 characters: "namespace fmt{" takes 14, and five blanks fill the rest.
// The inline namespace is dropped, so FMT_END_NAMESPACE (17) becomes one brace and 16 blanks.
// NS_OPEN plus its 9 trailing blanks gives 16 columns, exactly "namespace a::bc{". NS_O has only
// 4, too few for its replacement, so its partner NS_C is blanked as well. In the export case
// FMT_BEGIN_EXPORT, FMT_EXPORT and FMT_END_EXPORT become 16, 10 and 14 blanks, and the namespace
// still closes with one brace.
const ProjectMaskCase kProjectCases[] = {
    {"namespaces, the inline one left out, closed by one brace",
     "#define FMT_BEGIN_NAMESPACE namespace fmt { inline namespace v11 {\n"
     "#define FMT_END_NAMESPACE }}\n",
     "FMT_BEGIN_NAMESPACE\nint x;\nFMT_END_NAMESPACE\n",
     "namespace fmt{     \nint x;\n}                \n"},
    {"nested names and the blanks after the macro",
     "#define NS_OPEN namespace a { namespace bc {\n#define NS_CLOSE } }\n",
     "NS_OPEN         \nint x;\nNS_CLOSE\n", "namespace a::bc{\nint x;\n}       \n"},
    {"a replacement that does not fit leaves both macros blank",
     "#define NS_O namespace too_long_for_it {\n#define NS_C }\n", "NS_O\nint x;\nNS_C\n",
     "    \nint x;\n    \n"},
    {"export and empty macros anywhere in code, but not in comments or strings",
     "#define DB_EXPORT __attribute__((visibility(\"default\")))\n#define NOTHING\n",
     "class DB_EXPORT X {};\nNOTHING int f(); // DB_EXPORT\nconst char* s = \"NOTHING\";\n",
     "class           X {};\n        int f(); // DB_EXPORT\nconst char* s = \"NOTHING\";\n"},
    {"a closing macro without its opening one closes braces written out", "#define END_NS }}\n",
     "namespace a { namespace b {\nint x;\nEND_NS\n",
     "namespace a { namespace b {\nint x;\n}}    \n"},
    {"a module's export block, empty where the headers are used alone, opens no namespace",
     "#define FMT_BEGIN_EXPORT\n#define FMT_END_EXPORT\n#define FMT_EXPORT\n"
     "#define FMT_BEGIN_EXPORT export {\n#define FMT_END_EXPORT }\n#define FMT_EXPORT export\n"
     "#define FMT_BEGIN_NAMESPACE namespace fmt {\n#define FMT_END_NAMESPACE }\n",
     "FMT_BEGIN_NAMESPACE\nFMT_BEGIN_EXPORT\nFMT_EXPORT int f();\nFMT_END_EXPORT\nint g;\n"
     "FMT_END_NAMESPACE\n",
     "namespace fmt{     \n" + std::string(16, ' ') + "\n" + std::string(10, ' ') + " int f();\n" +
         std::string(14, ' ') + "\nint g;\n}" + std::string(16, ' ') + "\n"},
};

// Runs ExpandsWithinTheMacrosLength once per kProjectCases entry.
INSTANTIATE_TEST_SUITE_P(Cases, ProjectMacroMask, ::testing::ValuesIn(kProjectCases));

} // namespace
} // namespace kestrum::analysis
