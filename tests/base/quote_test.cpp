#include "base/quote.h"

#include <gtest/gtest.h>

#include <random>

#include "base_peer.h"

namespace kestrum::base {
namespace {

TEST(GoQuote, EscapesLikeStrconvQuote) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x7f\x1b", R"("\x7f\x1b")"},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""}, // printable stays raw
      {"\xff\xfe", R"("\xff\xfe")"},                                // invalid bytes
      {"\xe2\x82", R"("\xe2\x82")"},                                // truncated sequence
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},                        // surrogate
      {"\xc0\xaf", R"("\xc0\xaf")"},                                // overlong
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},                         // U+FFFD itself
      {"\xc2\xa0", R"("\u00a0")"},                                  // no-break space
      {"\xc2\x85", R"("\u0085")"},                                  // C1 control
      {"\xe2\x80\x8b", R"("\u200b")"},                              // zero width space
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},                      // language tag
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},                      // unassigned
  };
  for (const auto& [in, want] : cases)
    EXPECT_EQ(goQuote(in), want) << toHex(in);
}

TEST(DecodeRune, ReportsInvalidSequencesAsOneByte) {
  EXPECT_EQ(decodeRune("").size, 0u);
  const DecodedRune euro = decodeRune("\xe2\x82\xac!");
  EXPECT_EQ(euro.rune, U'\u20ac');
  EXPECT_EQ(euro.size, 3u);
  for (std::string_view bad : {"\x80", "\xf5\x80\x80\x80", "\xe0\x80\x80", "\xf4\x90\x80\x80"}) {
    const DecodedRune d = decodeRune(bad);
    EXPECT_EQ(d.rune, U'\ufffd') << toHex(bad);
    EXPECT_EQ(d.size, 1u) << toHex(bad);
  }
}

// The printable table covers every code point exactly as Go's unicode.IsPrint does.
TEST(GoQuoteInterop, PrintableRunesMatchGoForEveryCodePoint) {
  KESTRUM_GO_PROGRAM_OR_SKIP(peer, "base_peer");
  const std::vector<std::string> ranges = runPeer(peer, "isprint", "");
  ASSERT_FALSE(ranges.empty());
  char32_t next = 0; // first code point not yet checked
  size_t mismatches = 0;
  auto expectRun = [&](char32_t lo, char32_t hi, bool printable) {
    for (char32_t r = lo; r <= hi; ++r) {
      if (isPrintableRune(r) != printable && ++mismatches <= 10) {
        ADD_FAILURE() << "U+" << std::hex << static_cast<uint32_t>(r) << " printable should be "
                      << printable;
      }
    }
  };
  for (const std::string& line : ranges) {
    const size_t space = line.find(' ');
    const auto lo = static_cast<char32_t>(std::stoul(line.substr(0, space), nullptr, 16));
    const auto hi = static_cast<char32_t>(std::stoul(line.substr(space + 1), nullptr, 16));
    if (lo > next) expectRun(next, lo - 1, false);
    expectRun(lo, hi, true);
    next = hi + 1;
  }
  expectRun(next, 0x10FFFF, false);
  EXPECT_EQ(mismatches, 0u);
}

std::vector<std::string> quoteCases() {
  std::vector<std::string> cases = {"",
                                    "abc",
                                    "\"\\",
                                    "tab\there",
                                    "\xff",
                                    "a\xe2\x82z",
                                    "\xef\xbf\xbd",
                                    "\xe2\x80\xa8",
                                    "\xf0\x9f\x98\x80",
                                    "\xf4\x90\x80\x80",
                                    "\xed\xbf\xbf",
                                    "\x7f"};
  // One case per interesting code point class: every rune up to U+0800, then a sample.
  for (char32_t r = 0; r < 0x800; ++r) {
    std::string s;
    if (r < 0x80) {
      s += static_cast<char>(r);
    } else {
      s += static_cast<char>(0xC0 | (r >> 6));
      s += static_cast<char>(0x80 | (r & 0x3F));
    }
    cases.push_back(s);
  }
  std::mt19937 rng(42);
  std::uniform_int_distribution<int> len(1, 12);
  std::uniform_int_distribution<int> byte(0, 255);
  for (int i = 0; i < 3000; ++i) {
    std::string s;
    for (int n = len(rng); n > 0; --n)
      s += static_cast<char>(byte(rng));
    cases.push_back(s);
  }
  std::uniform_int_distribution<uint32_t> rune(0x800, 0x10FFFF);
  for (int i = 0; i < 3000; ++i) {
    const uint32_t r = rune(rng);
    if (r >= 0xD800 && r <= 0xDFFF) continue;
    std::string s;
    if (r < 0x10000) {
      s += static_cast<char>(0xE0 | (r >> 12));
    } else {
      s += static_cast<char>(0xF0 | (r >> 18));
      s += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    }
    s += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (r & 0x3F));
    cases.push_back(s);
  }
  return cases;
}

TEST(GoQuoteInterop, MatchesStrconvQuote) {
  KESTRUM_GO_PROGRAM_OR_SKIP(peer, "base_peer");
  const std::vector<std::string> cases = quoteCases();
  std::vector<std::string> input;
  for (const std::string& c : cases)
    input.push_back(toHex(c));
  const std::vector<std::string> want = runPeerLines(peer, "quote", input);
  size_t mismatches = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    if (goQuote(cases[i]) != want[i] && ++mismatches <= 10) {
      ADD_FAILURE() << "input " << toHex(cases[i]) << ": got " << goQuote(cases[i]) << ", Go gives "
                    << want[i];
    }
  }
  EXPECT_EQ(mismatches, 0u);
}

} // namespace
} // namespace kestrum::base
