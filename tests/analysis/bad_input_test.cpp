// Extraction on input that is large, deep, binary, not UTF-8 or empty: no crash, no hang,
// each case logged as documented.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "analysis/parser.h"
#include "analysis/source_file.h"
#include "base/log.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace kestrum::analysis {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::ScopedTempDir;

using kestrum::testing::LogCapture;

// Sets an environment variable for the life of the object (nullopt: unset).
class ScopedEnv {
public:
  // Reads the old value before changing the variable, so the destructor can restore exactly what
  // was there, keeping apart a variable that was unset and one set to an empty string.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

private:
  // Holds the caller's pointer, not a copy, so the string passed in must outlive the object; every
  // use here passes a literal.
  const char* name_;
  std::optional<std::string> old_;
};

// Records a non-fatal failure when the parser returns an error, and then hands back an empty batch
// so that the caller's size assertions fail instead of reading a missing value.
ParsedBatch parseOk(const std::string& lang, const std::vector<std::string>& paths) {
  Result<ParsedBatch> r = Parser().ParseFiles(lang, paths);
  EXPECT_TRUE(r.ok());
  return r.ok() ? std::move(r).value() : ParsedBatch{};
}

// Every record's byte range lies inside the file and its body is exactly those bytes.
void expectConsistentRanges(const ParsedBatch& b, const std::string& content) {
  // An ASSERT in this void helper returns only from the helper; the failure is recorded and the
  // calling test goes on.
  for (const auto& e : b.entities) {
    ASSERT_LE(e.Metadata.StartByte, e.Metadata.EndByte);
    ASSERT_LE(e.Metadata.EndByte, int64_t(content.size()));
    // Offsets are in bytes and the end is exclusive: a record from 10 to 25 must equal
    // content.substr(10, 15).
    EXPECT_EQ(e.Body, content.substr(size_t(e.Metadata.StartByte),
                                     size_t(e.Metadata.EndByte - e.Metadata.StartByte)));
    // Only the hash's length, 64 characters, is checked, not its value.
    EXPECT_EQ(e.BodyHash.size(), 64u);
  }
}

TEST(DepthLimit, FromEnvironment) {
  // Anything that is not a usable positive decimal number falls back to 256: unset, empty, zero,
  // negative, trailing letters, and a 20-digit value too large to hold. A leading plus sign is
  // accepted, so "+7" gives 7.
  struct Case {
    std::optional<std::string> value;
    int limit;
  } cases[] = {
      {std::nullopt, 256}, {"", 256}, {"0", 256}, {"-3", 256}, {"abc", 256},
      {"12x", 256},        {"1", 1},  {"12", 12}, {"+7", 7},   {"99999999999999999999", 256}};
  for (const Case& c : cases) {
    // Declared inside the loop body, so the variable is restored before the next case and after
    // the last.
    ScopedEnv env("KESTRUM_AST_DEPTH", c.value);
    EXPECT_EQ(astDepthLimit(), c.limit) << c.value.value_or("<unset>");
  }
}

TEST(DepthLimit, OneVisitsRootAndChildrenOnly) {
  // At limit 1 only the root and its direct children are visited; each node at depth 2 is cut and
  // warned about on its own.
  ScopedEnv env("KESTRUM_AST_DEPTH", "1");
  ScopedTempDir dir;
  std::string path = dir.write("a.go", "package p\nfunc a() { x() }\n");
  LogCapture log;
  ParsedBatch b = parseOk("go", {path});
  ASSERT_EQ(b.entities.size(), 1u);
  EXPECT_EQ(b.entities[0].Name, "a"); // named from the node itself, not from the walk
  // The call x() lies below the cut inside the body block, so no callee is recorded.
  EXPECT_THAT(b.entities[0].Callees, IsEmpty());
  // Grandchildren: "package", the package name; "func", the name, the parameters, the block.
  auto cut = log.matching("AST depth limit exceeded, skipping subtree");
  // Exactly six lines, one per depth-2 node; nothing deeper logs, so a cut subtree is not
  // descended.
  ASSERT_EQ(cut.size(), 6u);
  for (const auto& line : cut) {
    EXPECT_THAT(line, HasSubstr("level=WARN"));
    EXPECT_THAT(line, HasSubstr(" depth=2 limit=1"));
  }
}

// Nesting far deeper than the limit: the entity above the cut keeps what was found above it.
TEST(BadInput, NestingDeeperThanTheLimit) {
  // 20000 parentheses put deep() far below the default limit of 256, while top() sits shallow
  // enough to be seen.
  const int depth = 20000;
  std::string code = "int f(void) {\n  top();\n  return ";
  for (int i = 0; i < depth; ++i)
    code += "(";
  code += "deep()";
  for (int i = 0; i < depth; ++i)
    code += ")";
  code += ";\n}\nint g(void) { return 1; }\n";
  ScopedTempDir dir;
  std::string path = dir.write("deep.c", code);
  LogCapture log(base::LogLevel::kWarn);
  ParsedBatch b = parseOk("c", {path});
  ASSERT_EQ(b.entities.size(), 2u);
  EXPECT_EQ(b.entities[0].Name, "f");
  // Only top is a callee, because deep() lies beneath the cut.
  EXPECT_THAT(b.entities[0].Callees, ElementsAre("top"));
  // g comes after the deep function and is still found, so the walk goes on past a cut subtree.
  EXPECT_EQ(b.entities[1].Name, "g");
  auto cut = log.matching("AST depth limit exceeded, skipping subtree");
  ASSERT_FALSE(cut.empty());
  // The first cut is reported at depth 257, one past the default limit of 256.
  EXPECT_THAT(cut[0], HasSubstr("depth=257 limit=256"));
  expectConsistentRanges(b, code);
}

// A limit high enough to walk the whole deep tree must not exhaust the stack.
TEST(BadInput, DeepTreeWalkedWholeWithoutRecursion) {
  // Set far above the 100000 nesting levels below, so nothing is cut and deep() has to be reached.
  ScopedEnv env("KESTRUM_AST_DEPTH", "100000000");
  const int depth = 100000;
  std::string code = "package p\nfunc f() int {\n\treturn ";
  for (int i = 0; i < depth; ++i)
    code += "(";
  code += "deep()";
  for (int i = 0; i < depth; ++i)
    code += ")";
  code += "\n}\n";
  ScopedTempDir dir;
  std::string path = dir.write("deep.go", code);
  ParsedBatch b = parseOk("go", {path});
  ASSERT_EQ(b.entities.size(), 1u);
  // Finding deep proves the walk reached the innermost expression.
  EXPECT_THAT(b.entities[0].Callees, ElementsAre("deep"));
}

TEST(MaxFileBytes, FromEnvironment) {
  // 4u << 20 is 4194304 bytes (4 MiB), the value every unusable setting falls back to.
  constexpr uint64_t kDefault = 4u << 20;
  // Unlike the depth limit, a leading plus sign or a suffix such as M is refused here. A value too
  // large to hold is clamped to UINT64_MAX rather than falling back.
  struct Case {
    std::optional<std::string> value;
    uint64_t limit;
  } cases[] = {{std::nullopt, kDefault},
               {"", kDefault},
               {"0", kDefault},
               {"-3", kDefault},
               {"+7", kDefault},
               {"4M", kDefault},
               {"1", 1},
               {"65536", 65536},
               {"99999999999999999999999", UINT64_MAX}};
  for (const Case& c : cases) {
    ScopedEnv env("KESTRUM_MAX_FILE_BYTES", c.value);
    EXPECT_EQ(maxFileBytes(), c.limit) << c.value.value_or("<unset>");
  }
}

// Random bytes are not read as source; handed to the extractor anyway, they yield nothing
// that points outside the file.
TEST(BadInput, BinaryFileNamedC) {
  // A fixed seed gives the same bytes, and so the same outcome, on every run.
  std::mt19937 rng(42);
  std::string bytes(64 * 1024, '\0');
  for (char& c : bytes)
    c = char(rng() & 0xFF);
  // Writes 30 bytes at offset 1000: a 28-character C function followed by two NUL bytes, so a real
  // function lies among the noise.
  bytes.replace(1000, 30, "int f(void) { return g(); }\n\0\0", 30);
  ScopedTempDir dir;
  std::string path = dir.write("x.c", bytes);
  LogCapture log(base::LogLevel::kInfo);
  // Read from disk, the file fails the text check and yields no entities.
  ParsedBatch skipped = parseOk("c", {path});
  EXPECT_THAT(skipped.entities, IsEmpty());
  auto lines = log.matching("Skipping file that is not text");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("level=WARN"));
  // The reason names the offset of the NUL byte that decided the check.
  EXPECT_THAT(lines[0], HasSubstr("path=" + path + " reason=\"NUL byte at offset "));
  // The same bytes go to ParseContents directly; only the consistency of whatever records come out
  // is checked, not how many there are.
  Result<ParsedBatch> b = Parser().ParseContents("c", {{path, bytes}});
  ASSERT_TRUE(b.ok());
  expectConsistentRanges(*b, bytes);
}

// What is text: the share of bytes outside UTF-8 decides, counted by the byte; overlong forms,
// surrogates and code points above U+10FFFF are not UTF-8.
TEST(NotText, NulBytesAndTooManyBytesOutsideUtf8) {
  struct Case {
    std::string content;
    std::string why; // empty: text
  } cases[] = {
      {"int x;\n", ""},
      {"// caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 ok\n", ""},
      {"// caf\xE9 au lait, one Latin-1 byte\n", ""},
      {std::string("int\0x;\n", 7), "NUL byte at offset 3"},
      {"\xC0\xAF\xE0\x80\xAFxyz", "5 of 8 bytes are not UTF-8"},          // overlong
      {"\xED\xA0\x80xyzxyz", "3 of 9 bytes are not UTF-8"},               // surrogate
      {"\xF4\x90\x80\x80xyzxyz", "4 of 10 bytes are not UTF-8"},          // > U+10FFFF
      {"\xE2\x82" + std::string(16, 'a'), "2 of 18 bytes are not UTF-8"}, // cut short
      {std::string(9, 'a') + "\xFF", ""},                                 // one in ten
      {std::string(8, 'a') + "\xFF", "1 of 9 bytes are not UTF-8"},
  };
  // The cases show the rule. A NUL byte makes content not text, and so does a share of non-UTF-8
  // bytes above one in ten: 1 of 10 passes and 1 of 9 fails. The Latin-1 line has one such byte
  // among 34, so it passes. A sequence cut short counts both its bytes, giving 2 of 18.
  for (const Case& c : cases)
    EXPECT_EQ(notTextBecause(c.content), c.why) << ::testing::PrintToString(c.content);
}

TEST(BadInput, NonUtf8BytesAreKeptAsTheyAre) {
  const std::string code =
      "package p\n// \xff\xfe comment\nfunc f() { g(\"\xc3\x28\") }\nvar s = \"\x80\"\n"
      "func h\xe9() { k() }\n";
  ScopedTempDir dir;
  std::string path = dir.write("bytes.go", code);
  ParsedBatch b = parseOk("go", {path});
  // At least one entity is required and only the first is checked, so the count does not depend on
  // how the function whose name holds a raw byte is treated.
  ASSERT_GE(b.entities.size(), 1u);
  EXPECT_EQ(b.entities[0].Name, "f");
  EXPECT_THAT(b.entities[0].Callees, ElementsAre("g"));
  // The body keeps the raw bytes, including the invalid pair inside the string literal.
  EXPECT_EQ(b.entities[0].Body, "func f() { g(\"\xc3\x28\") }");
  // The var declaration is no entity; it lands in the file's ambient text, keyed by path.
  ASSERT_EQ(b.ambient.count(path), 1u);
  EXPECT_THAT(b.ambient.at(path), HasSubstr("s = \"\x80\"\n"));
  expectConsistentRanges(b, code);
}

TEST(BadInput, EmptyFileIsSkippedWithAWarning) {
  ScopedTempDir dir;
  std::string empty = dir.write("empty.c", "");
  // Whitespace-only content gives no entity and no log line. Only the zero-byte file is warned
  // about, which is why exactly one line is expected.
  std::string blank = dir.write("blank.c", " \n\n\t");
  LogCapture log(base::LogLevel::kInfo);
  ParsedBatch b = parseOk("c", {empty, blank});
  EXPECT_THAT(b.entities, IsEmpty());
  EXPECT_TRUE(b.ambient.empty());
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("level=WARN msg=\"Skipping empty file\" path=" + empty));
}

TEST(BadInput, UnreadablePathsAreLoggedAndSkipped) {
  ScopedTempDir dir;
  dir.write("sub/a.c", "int a(void) { return 0; }\n");
  std::string good = dir.write("b.c", "int b(void) { return 0; }\n");
  LogCapture log(base::LogLevel::kInfo);
  // A missing file and a directory come before a readable file. Each failure is logged on its own,
  // and the batch still succeeds with b.
  ParsedBatch b = parseOk("c", {dir.file("missing.c"), dir.file("sub"), good});
  ASSERT_EQ(b.entities.size(), 1u);
  EXPECT_EQ(b.entities[0].Name, "b");
  auto failed = log.matching("Failed to read file");
  ASSERT_EQ(failed.size(), 2u);
  // The missing file fails at open and the directory only at read, as the error texts show. The
  // lines follow input order.
  EXPECT_THAT(failed[0], HasSubstr("level=ERROR"));
  EXPECT_THAT(failed[0], HasSubstr("path=" + dir.file("missing.c") + " err=\"open " +
                                   dir.file("missing.c") + ": no such file or directory\""));
  EXPECT_THAT(failed[1], HasSubstr("err=\"read " + dir.file("sub") + ": is a directory\""));
}

TEST(BadInput, DebugRecordsNameEveryFileAndEntity) {
  ScopedTempDir dir;
  std::string path = dir.write("a.go", "package a\nfunc A() {}\ntype T int\n");
  // Debug level is needed for these per-file and per-entity lines.
  LogCapture log(base::LogLevel::kDebug);
  ParsedBatch b = parseOk("go", {path});
  ASSERT_EQ(b.entities.size(), 2u);
  EXPECT_EQ(log.matching("msg=\"Parsing file\" path=" + path).size(), 1u);
  EXPECT_EQ(log.matching("msg=\"Entities discovered in file\" path=" + path + " count=2").size(),
            1u);
  // type gives the entity's kind: function for A, type for the type declaration T.
  EXPECT_EQ(log.matching("msg=\"Entity found\" path=" + path + " name=A type=function").size(), 1u);
  EXPECT_EQ(log.matching("msg=\"Entity found\" path=" + path + " name=T type=type").size(), 1u);
}

// About 50 MB of generated C, functions with long comments: parsed whole, every function
// found, byte offsets past 32 MiB right.
TEST(BadInput, FiftyMegabyteFile) {
  // 64 MiB lifts the default 4 MiB limit, which would otherwise skip this file.
  ScopedEnv limit("KESTRUM_MAX_FILE_BYTES", std::to_string(64u << 20));
  // Grows in 22-character steps from 2 to 4006 characters, then is closed to 4009, so each
  // function carries a comment of about 4 KB.
  std::string filler = "/*";
  while (filler.size() < 4000)
    filler += " generated filler text";
  filler += " */";
  std::string code;
  // Reserving 52 MiB up front avoids repeated reallocation while about 50 MiB is appended.
  code.reserve(52u << 20);
  int count = 0;
  size_t lastStart = 0;
  while (code.size() < (50u << 20)) {
    const std::string n = std::to_string(count++);
    // Taken before appending, so when the loop ends it holds the start of the last function.
    lastStart = code.size();
    code += "static int fn" + n + "(struct item *it, int n) {\n  " + filler +
            "\n  return helper(it->values[n], " + n + ");\n}\n\n";
  }
  ScopedTempDir dir;
  std::string path = dir.write("big.c", code);
  ParsedBatch b = parseOk("c", {path});
  ASSERT_EQ(b.entities.size(), size_t(count));
  const auto& last = b.entities.back();
  EXPECT_EQ(b.entities.front().Name, "fn0");
  EXPECT_EQ(last.Name, "fn" + std::to_string(count - 1));
  EXPECT_EQ(last.Signature, "fn" + std::to_string(count - 1) + "(struct item *it, int n)");
  EXPECT_THAT(last.Callees, ElementsAre("helper"));
  EXPECT_THAT(last.TypeRefs, ElementsAre("item"));
  EXPECT_EQ(last.Metadata.StartLine, int64_t(count) * 5 - 4);
  EXPECT_EQ(last.Metadata.EndLine, int64_t(count) * 5 - 1);
  EXPECT_EQ(last.Metadata.StartByte, int64_t(lastStart));
  // The body ends at the closing brace, before the final newline and the blank line, hence two
  // bytes short of the file's end.
  EXPECT_EQ(last.Metadata.EndByte, int64_t(code.size()) - 2);
}

// Tree-sitter takes at most 4 GiB - 1 bytes; a larger file is skipped unread rather than
// parsed cut short, even when the size limit would let it through.
TEST(BadInput, FileBeyondFourGibibytesIsSkippedUnread) {
  // 8 GiB lets the size check pass, so the skip below has to come from the parser's own limit.
  ScopedEnv limit("KESTRUM_MAX_FILE_BYTES", std::to_string(uint64_t(8) << 30));
  ScopedTempDir dir;
  std::string path = dir.write("huge.c", "int f(void) { return 0; }\n");
  // Extending the file to 2^32 + 10 bytes makes it sparse without writing those bytes; where the
  // filesystem refuses, the test is skipped.
  if (::truncate(path.c_str(), (int64_t(1) << 32) + 10) != 0) GTEST_SKIP() << "no sparse file";
  std::string small = dir.write("small.c", "int g(void) { return 0; }\n");
  LogCapture log(base::LogLevel::kInfo);
  // The small file after the huge one is still parsed, so one skip does not stop the batch.
  ParsedBatch b = parseOk("c", {path, small});
  ASSERT_EQ(b.entities.size(), 1u);
  EXPECT_EQ(b.entities[0].Name, "g");
  auto lines = log.matching("Tree-sitter parsing failed, skipping file");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("level=WARN"));
  EXPECT_THAT(lines[0], HasSubstr("path=" + path));
}

// A file over the size limit is skipped unread; one at the limit is parsed.
TEST(BadInput, FileOverTheSizeLimitIsSkippedUnread) {
  ScopedEnv limit("KESTRUM_MAX_FILE_BYTES", "100");
  const std::string code = "int f(void) { return 0; }\n";
  ScopedTempDir dir;
  // code is 26 bytes; padding with newlines makes at.c exactly 100 bytes and over.c 101.
  std::string at = dir.write("at.c", code + std::string(100 - code.size(), '\n'));
  std::string over = dir.write("over.c", code + std::string(101 - code.size(), '\n'));
  std::string huge = dir.write("huge.c", code);
  // At 2^32 + 10 bytes, huge.c is turned away by the size limit of 100 alone. Only two lines are
  // logged, so no parser warning is expected for it.
  if (::truncate(huge.c_str(), (int64_t(1) << 32) + 10) != 0) GTEST_SKIP() << "no sparse file";
  LogCapture log(base::LogLevel::kInfo);
  ParsedBatch b = parseOk("c", {over, at, huge});
  ASSERT_EQ(b.entities.size(), 1u);
  EXPECT_EQ(b.entities[0].Metadata.Filepath, at);
  auto lines = log.lines();
  // Two warnings, in input order: over.c, then huge.c. at.c sits exactly at the limit, so it logs
  // nothing and yields the one entity.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr("level=WARN msg=\"Skipping file larger than the size limit\" "
                                  "path=" +
                                  over + " size=101 limit=100"));
  EXPECT_THAT(lines[1], HasSubstr("path=" + huge + " size=4294967306 limit=100"));
}

} // namespace
} // namespace kestrum::analysis
