/*
 * Feeds model replies to ParseWarnings and checks each warning it returns, in order, by Type and
 * Message, with Confidence left empty and Line at zero. The cases show that only a line starting
 * exactly with "WARNING:" at its first character is read. That line is split at the next colon
 * into a type and a message, and both are trimmed of blanks, tabs and carriage returns. A line
 * with no second colon yields nothing.
 */
#include "llm/warnings.h"

#include <gtest/gtest.h>

namespace kestrum::llm {
namespace {

struct Case {
  const char* name;
  std::string reply;
  // The pairs in the order the warnings must come out; an empty vector means the reply yields no
  // warning.
  std::vector<std::pair<std::string, std::string>> want; // Type, Message
};

// gtest calls this to show a parameter in a failure, so only the case name is printed instead of
// the struct's bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ParseWarningsTest : public ::testing::TestWithParam<Case> {};

TEST_P(ParseWarningsTest, ReadsWarningLines) {
  const Case& c = GetParam();
  const auto got = ParseWarnings(c.reply);
  // An ASSERT stops the test here, so the loop below never indexes past either vector.
  ASSERT_EQ(got.size(), c.want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].Type, c.want[i].first) << i;
    EXPECT_EQ(got[i].Message, c.want[i].second) << i;
    // Confidence and Line must stay at their defaults for every parsed warning.
    EXPECT_EQ(got[i].Confidence, "") << i;
    EXPECT_EQ(got[i].Line, 0) << i;
  }
}

// The last lambda names each test after Case::name, so every name must be unique and made only of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Replies, ParseWarningsTest,
    ::testing::Values(Case{"ColonsStayInTheMessage",
                           "WARNING: security: weak hash: md5 used",
                           {{"security", "weak hash: md5 used"}}},
                      Case{"NoSecondColon", "WARNING: nothing else", {}},
                      Case{"EmptyType", "WARNING:: message only", {{"", "message only"}}},
                      Case{"EmptyMessage", "WARNING: style:", {{"style", ""}}},
                      Case{"LeadingBlank", " WARNING: a: b", {}},
                      Case{"MixedCase", "Warning: a: b", {}},
                      Case{"PrefixWithoutColon", "WARNING a: b", {}},
                      Case{"CarriageReturns",
                           "WARNING: perf: slow loop\r\nWARNING:\tbug\t: off by one \r\n",
                           {{"perf", "slow loop"}, {"bug", "off by one"}}},
                      Case{"EmptyReply", "", {}},
                      Case{"InOrderAmongProse",
                           "The function parses input.\nWARNING: bug: no bounds check\nMore text.\n"
                           "WARNING: style: long name\n",
                           {{"bug", "no bounds check"}, {"style", "long name"}}},
                      Case{"MidLineIsNotAWarning", "see WARNING: a: b", {}},
                      Case{"LastLineWithoutNewline", "x\nWARNING: t: m", {{"t", "m"}}}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace kestrum::llm
