/*
 * Checks splitString, joinStrings and trimSpace against fixed answers, then compares trimSpace
 * byte for byte with a Go peer program over many generated inputs. The interop test builds every
 * case from pairs of byte pieces. It sends the cases hex-encoded to the peer's "space" command and
 * expects one answer line per case, in the same order.
 */
#include "base/strings.h"

#include <gtest/gtest.h>

#include "base_peer.h"

namespace kestrum::base {
namespace {

using Pieces = std::vector<std::string>;

TEST(SplitString, KeepsEveryPiece) {
  EXPECT_EQ(splitString("a,b", ","), (Pieces{"a", "b"}));
  // Empty pieces are kept wherever they fall: the three separators in "a,,b," give four pieces,
  // and the last one is empty.
  EXPECT_EQ(splitString("a,,b,", ","), (Pieces{"a", "", "b", ""}));
  // An empty input still yields one empty piece, not an empty list.
  EXPECT_EQ(splitString("", ","), (Pieces{""}));
  // Pieces are not trimmed, so the spaces around a separator stay inside them.
  EXPECT_EQ(splitString(" a , b", ","), (Pieces{" a ", " b"}));
  EXPECT_EQ(splitString("a::b", "::"), (Pieces{"a", "b"}));
  EXPECT_EQ(joinStrings({"a", "", "b"}, ","), "a,,b");
}

TEST(TrimSpace, TrimsUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trimSpace("  http://a/v1 \t\n"), "http://a/v1");
  EXPECT_EQ(trimSpace("\xc2\xa0x\xe3\x80\x80"), "x");     // no-break and ideographic spaces
  EXPECT_EQ(trimSpace("\xe2\x80\x8bx"), "\xe2\x80\x8bx"); // zero width space is no space
  // Trimming stops at the first byte that does not begin a recognised space, so the invalid bytes
  // at both ends are kept, along with the spaces inside them.
  EXPECT_EQ(trimSpace("\x80 x \xc2"), "\x80 x \xc2");     // stray bytes stop the trim
  EXPECT_EQ(trimSpace(" \v\f\r "), "");
}

TEST(TrimSpaceInterop, MatchesGoStringsTrimSpace) {
  KESTRUM_GO_PROGRAM_OR_SKIP(peer, "base_peer");
  const std::vector<std::string> pieces = {" ",
                                           "\t",
                                           "\n",
                                           "\v",
                                           "\f",
                                           "\r",
                                           "\xc2\x85",
                                           "\xc2\xa0",
                                           "\xe1\x9a\x80",
                                           "\xe2\x80\x80",
                                           "\xe2\x80\x8a",
                                           "\xe2\x80\x8b",
                                           "\xe2\x80\xa8",
                                           "\xe2\x80\xa9",
                                           "\xe2\x80\xaf",
                                           "\xe2\x81\x9f",
                                           "\xe3\x80\x80",
                                           "\xef\xbb\xbf",
                                           "\x80",
                                           "\xc2",
                                           "\xe3\x80",
                                           "a",
                                           "\x1c"};
  // Each ordered pair (a, b) adds three cases: around a middle letter, the pair alone, and a
  // mirrored wrap around a word with an inner space. The 23 pieces therefore give 23 * 23 * 3 =
  // 1587 cases.
  std::vector<std::string> cases;
  for (const std::string& a : pieces) {
    for (const std::string& b : pieces) {
      cases.push_back(a + "x" + b);
      cases.push_back(a + b);
      cases.push_back(b + a + "y z" + a + b);
    }
  }
  // Cases travel hex-encoded, so arbitrary bytes, line breaks included, fit on one line each for
  // the peer.
  std::vector<std::string> input;
  for (const std::string& c : cases)
    input.push_back(toHex(c));
  const std::vector<std::string> want = runPeerLines(peer, "space", input);
  for (size_t i = 0; i < cases.size(); ++i) {
    // The comparison is done in hex so a mismatch prints readably, and the input hex names the
    // failing case. want must hold at least as many lines as there are cases.
    EXPECT_EQ(toHex(trimSpace(cases[i])), want[i]) << input[i];
  }
}

} // namespace
} // namespace kestrum::base
