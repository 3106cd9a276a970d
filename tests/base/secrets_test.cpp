#include "base/secrets.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/log.h"

namespace kestrum::base {
namespace {

TEST(MaskUrlUserInfoTest, HidesOnlyTheUserInfoOfEachUrl) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"http://user:pw@host:8080/v1", "http://[redacted]@host:8080/v1"},
      {"https://token@h/x?q=a@b", "https://[redacted]@h/x?q=a@b"},
      {"http://host/v1/a@b", "http://host/v1/a@b"},
      {"http://host:1/v1", "http://host:1/v1"},
      {"a=http://u:p@h1/v1,http://h2/v1,https://x:y@h3",
       "a=http://[redacted]@h1/v1,http://h2/v1,https://[redacted]@h3"},
      {"Post \"http://u:p@w@h/chat\": refused", "Post \"http://[redacted]@h/chat\": refused"},
      {"mail me@example.com", "mail me@example.com"},
      {"http://", "http://"},
      {"http://@h", "http://[redacted]@h"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(maskUrlUserInfo(c.in), c.want) << c.in;
}

TEST(SecretsTest, KeysAreMaskedInEveryRecordPartAndShortTextsAreNotRegistered) {
  registerSecret("sk-unit-7788");
  registerSecret("abc");
  EXPECT_EQ(maskSecrets("a sk-unit-7788 b sk-unit-7788abc"), "a [redacted] b [redacted]abc");
  std::FILE* out = std::tmpfile();
  installTextLogger(static_cast<int>(LogLevel::kDebug), out);
  logWarn("key sk-unit-7788 seen", {{"header", "Authorization: Bearer sk-unit-7788"},
                                    {"url", "http://me:sk-unit-7788@h/v1"}});
  installPlainLogger(stderr);
  std::rewind(out);
  std::string line(4096, '\0');
  line.resize(std::fread(line.data(), 1, line.size(), out));
  std::fclose(out);
  EXPECT_NE(line.find("msg=\"key [redacted] seen\" header=\"Authorization: Bearer [redacted]\" "
                      "url=http://[redacted]@h/v1\n"),
            std::string::npos)
      << line;
  EXPECT_EQ(line.find("sk-unit"), std::string::npos);
}

TEST(SecretsTest, KeysWithALineBreakDoNotFitAHeader) {
  EXPECT_TRUE(keyFitsHeader("sk-abc"));
  EXPECT_TRUE(keyFitsHeader(""));
  EXPECT_FALSE(keyFitsHeader("sk\r\nX: y"));
  EXPECT_FALSE(keyFitsHeader("sk\n"));
  EXPECT_FALSE(keyFitsHeader("\rsk"));
}

} // namespace
} // namespace kestrum::base
