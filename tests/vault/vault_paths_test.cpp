/*
 * Checks the helpers that turn store data into vault paths and page text. One group derives a path
 * relative to the project root. Another escapes a name into a file name that unescapes back to it.
 * A third numbers repeats inside one directory. The rest cover link labels, containment of paths
 * in the vault, case folding and page text. Most cases are table rows in parameterised suites. The
 * NameAllocator tests depend on call order, because each repeat is numbered from the names already
 * handed out.
 */
#include "vault/vault_paths.h"

#include "vault/page_names.h"

#include <gtest/gtest.h>

#include <set>

namespace kestrum::vault {
namespace {

struct RelCase {
  std::string root;
  std::string path;
  std::string want;
};

class VaultRelativePath : public ::testing::TestWithParam<RelCase> {};

// Each row shows that root and path lose doubled slashes and "." elements before comparing. A path
// equal to the root gives ".", and a path outside the root climbs out with "..": /home/p and
// /etc/passwd give ../../etc/passwd.
TEST_P(VaultRelativePath, FollowsTheLexicalRules) {
  EXPECT_EQ(vaultRelativePath(GetParam().root, GetParam().path), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VaultRelativePath,
    ::testing::Values(
        RelCase{"/home/p", "", "unknown"}, RelCase{"/home/p", "/home/p/pkg/a.go", "pkg/a.go"},
        RelCase{"/home/p/", "/home/p//pkg/./a.go", "pkg/a.go"}, RelCase{"/home/p", "/home/p", "."},
        RelCase{".", "pkg/a.go", "pkg/a.go"}, RelCase{"", "./pkg/a.go", "pkg/a.go"},
        // A relative root is joined in front of a relative path, so it shows up again.
        RelCase{"shop", "shop/a.go", "shop/a.go"},
        RelCase{"/home/p", "/etc/passwd", "../../etc/passwd"},
        RelCase{"proj", "../../etc/x", "../../etc/x"}, RelCase{"/home/p", "../x.go", "../x.go"},
        // One of root and path is absolute: no relative path, the path stays as it is.
        RelCase{"src", "/etc/x", "/etc/x"}, RelCase{"../..", "/x//a.go", "/x//a.go"},
        RelCase{"../..", "../x/a.go", "../x/a.go"},
        // The target "." keeps its element, as the lexical operation does.
        RelCase{"a", "..", "../."}));

struct NameCase {
  std::string name;
  std::string want;
};

class SafeName : public ::testing::TestWithParam<NameCase> {};

TEST_P(SafeName, EscapesWhatSomeFileSystemOrObsidianRefuses) {
  EXPECT_EQ(safeName(GetParam().name), GetParam().want);
}

// Bytes are escaped as % and two upper-case hex digits, and "%" itself becomes %25. A leading dot
// and trailing dots or spaces are escaped. A reserved device name has only its first letter
// escaped, in its own case: "CON" gives %43ON and "con.txt" gives %63on.txt. Longer names such as
// CONSOLE and COM10 are left alone.
INSTANTIATE_TEST_SUITE_P(
    Cases, SafeName,
    ::testing::Values(
        NameCase{"Cache.Get", "Cache.Get"}, NameCase{"operator()", "operator()"},
        NameCase{"Größe", "Größe"}, NameCase{"operator/", "operator%2F"},
        NameCase{"operator[]", "operator%5B%5D"}, NameCase{"operator|", "operator%7C"},
        NameCase{"a#b^c%d", "a%23b%5Ec%25d"}, NameCase{"Circle::area", "Circle%3A%3Aarea"},
        NameCase{"geo::Vec::operator<", "geo%3A%3AVec%3A%3Aoperator%3C"},
        NameCase{"operator\"\"_m", "operator%22%22_m"},
        NameCase{"..\\..\\evil", "%2E.%5C..%5Cevil"}, NameCase{"a*b?c>d", "a%2Ab%3Fc%3Ed"},
        NameCase{"tab\there\n", "tab%09here%0A"}, NameCase{".", "%2E"}, NameCase{"..", "%2E%2E"},
        NameCase{"...", "%2E%2E%2E"}, NameCase{".hidden", "%2Ehidden"},
        NameCase{"end. ", "end%2E%20"}, NameCase{"a b", "a b"}, NameCase{"CON", "%43ON"},
        NameCase{"con.txt", "%63on.txt"}, NameCase{"Lpt1", "%4Cpt1"},
        NameCase{"CONSOLE", "CONSOLE"}, NameCase{"COM10", "COM10"}, NameCase{"", "(unnamed)"}));

// The list puts names beside their own escaped forms. If "%" were not escaped, "operator/" and
// "operator%2F" would both become operator%2F, and the set would end up smaller than the list.
TEST(SafeName, IsReversibleAndKeepsDistinctNamesApart) {
  const std::vector<std::string> names = {
      "operator/", "operator%2F", "operator%252F", ".",  "..", "%2E", "%2E%2E",
      "a|b",       "a%7Cb",       "[[x]]",         "#^", "a:", "a",   "a/../b",
      "%",         "CON",
  };
  std::set<std::string> escaped;
  for (const std::string& n : names) {
    const std::string e = safeName(n);
    EXPECT_EQ(unescapeName(e), n) << e;
    escaped.insert(e);
  }
  EXPECT_EQ(escaped.size(), names.size());
}

// Long names are cut to kMaxNameBytes and marked, so two 300-byte names that differ only in the
// last byte still differ. Repeating a call gives the same result.
TEST(SafeName, ShortensLongNamesKeepingThemApart) {
  const std::string a = safeName(std::string(300, 'x'));
  const std::string b = safeName(std::string(299, 'x') + "y");
  EXPECT_LE(a.size(), kMaxNameBytes);
  EXPECT_LE(b.size(), kMaxNameBytes);
  EXPECT_NE(a, b);
  EXPECT_TRUE(a.starts_with(std::string(100, 'x'))) << a;
  EXPECT_EQ(a, safeName(std::string(300, 'x')));
  // A cut never splits an escape or a UTF-8 sequence.
  for (const std::string& n : {std::string(200, ':'), std::string(199, ':') + "x", [] {
                                 std::string s;
                                 for (int i = 0; i < 100; ++i)
                                   s += "ö";
                                 return s;
                               }()}) {
    const std::string e = safeName(n);
    // The part before the first '~' is the kept prefix. A cut inside an escape would leave "%" or
    // "%X" at its end. A cut inside a UTF-8 sequence would leave a lead byte, whose top two bits
    // are both set.
    const std::string kept = e.substr(0, e.find('~'));
    EXPECT_FALSE(kept.ends_with("%") || (kept.size() > 1 && kept[kept.size() - 2] == '%')) << e;
    EXPECT_NE(static_cast<unsigned char>(kept.back()) & 0xC0, 0xC0u) << e;
  }
}

// One allocator serves every call. "f" twice gives (2), and "F" counts as a third repeat of the
// same name, so it gets (3). The reserved "Files" turns "files" into "files (2)". A directory
// "f.md" in d clashes with the page d/f.md. The same key "dir:f.md" gets its earlier name back,
// while the key "file:f.md" gets the next number.
TEST(NameAllocator, NumbersRepeatsAndCaseVariantsAndSharesFoldersByIdentity) {
  NameAllocator names;
  names.reserve("", "Files");
  EXPECT_EQ(names.file("d", "f", ".md"), "d/f.md");
  EXPECT_EQ(names.file("d", "f", ".md"), "d/f (2).md");
  EXPECT_EQ(names.file("d", "F", ".md"), "d/F (3).md");
  EXPECT_EQ(names.directory("", "x", "files"), "files (2)");
  EXPECT_EQ(names.directory("d", "dir:f.md", "f.md"), "d/f.md (2)");
  EXPECT_EQ(names.directory("d", "dir:f.md", "f.md"), "d/f.md (2)");
  EXPECT_EQ(names.directory("d", "file:f.md", "f.md"), "d/f.md (3)");
}

// Names that case-insensitive file systems take for one: letters of any script in either case.
TEST(NameAllocator, CaseVariantsOfEveryScriptAreRepeats) {
  // A fresh allocator for each pair leaves the second spelling as the only repeat, so it gets (2).
  const std::pair<const char*, const char*> pairs[] = {
      {"ΦType", "φType"}, {"Äpfel.go", "äpfel.go"}, {"Straße", "STRAßE"},
      {"ΣΑΣ", "σας"},     {"Ωmega", "ωMEGA"},       {"Ünïcödé", "ÜNÏCÖDÉ"}};
  for (const auto& [first, second] : pairs) {
    NameAllocator names;
    EXPECT_EQ(names.file("d", first, ".md"), std::string("d/") + first + ".md");
    EXPECT_EQ(names.file("d", second, ".md"), std::string("d/") + second + " (2).md");
  }
  // Different letters stay apart, and bytes that are no UTF-8 are compared as they are.
  EXPECT_EQ(foldCase("Straße"), "straße");
  EXPECT_NE(foldCase("Straße"), foldCase("Strasse"));
  EXPECT_EQ(foldCase("A\xff\xc3"), "a\xff\xc3");
}

// Only brackets and the vertical bar, which would break a wiki link, become full-width
// look-alikes, and a newline becomes a space. Slashes, "#" and dots stay.
TEST(LinkLabel, ShowsTheNameWithLookAlikesForLinkSyntax) {
  EXPECT_EQ(linkLabel("Run()"), "Run()");
  EXPECT_EQ(linkLabel("operator/()"), "operator/()");
  EXPECT_EQ(linkLabel("a#b"), "a#b");
  EXPECT_EQ(linkLabel(".."), "..");
  EXPECT_EQ(linkLabel("operator[]()"), "operator［］()");
  EXPECT_EQ(linkLabel("operator||"), "operator｜｜");
  EXPECT_EQ(linkLabel("a\nb"), "a b");
}

// A path is outside only when it is absolute or its first element is exactly ".."; names that
// merely start with dots stay inside.
TEST(InsideVault, RejectsPathsThatClimbOut) {
  EXPECT_TRUE(insideVault("."));
  EXPECT_TRUE(insideVault("Entities/a.md"));
  EXPECT_TRUE(insideVault("..md"));
  EXPECT_TRUE(insideVault("...md"));
  EXPECT_FALSE(insideVault(".."));
  EXPECT_FALSE(insideVault("../x.md"));
  EXPECT_FALSE(insideVault("/etc/x.md"));
}

} // namespace
} // namespace kestrum::vault

namespace kestrum::vault {
namespace {

// Escape sequences lose their ESC and BEL bytes but keep their printable rest. A carriage return
// before a newline is dropped, and so is the two-byte C1 control. Other non-ASCII text and a
// truncated sequence at the end are kept.
TEST(PageText, LeavesOutControlCharactersButTabAndNewline) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain text\n\twith tab", "plain text\n\twith tab"},
      {std::string("a\0b", 3), "ab"},
      {"\x1b[2J\x1b]0;title\x07gone", "[2J]0;titlegone"},
      {"crlf\r\nline", "crlf\nline"},
      {"del\x7f", "del"},
      {"csi\xc2\x9b"
       "31m",
       "csi31m"},
      {"\xc2\xa0nbsp and \xc3\xa9", "\xc2\xa0nbsp and \xc3\xa9"},
      {"broken \xc2", "broken \xc2"},
  };
  for (const auto& [in, want] : cases)
    EXPECT_EQ(pageText(in), want) << in;
}

} // namespace
} // namespace kestrum::vault
