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

// A server hands the key back in whatever spelling its JSON or URL encoder chose.
TEST(MaskSecretTest, FindsTheKeyInEachFormAReplyMayCarryIt) {
  const std::string key = "sk-abc/def+ghi/jkl==";
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"a sk-abc/def+ghi/jkl== b", "a [redacted] b"},
      {R"("Bearer sk-abc\/def+ghi\/jkl==")", R"("Bearer [redacted]")"},
      {R"(sk-abc/def\u002bghi/jkl\u003d\u003D)", "[redacted]"},
      {R"(sk-abc\u002Fdef\u002Bghi\u002fjkl==)", "[redacted]"},
      // JSON quoted inside JSON: every backslash doubled.
      {R"(x sk-abc\\\/def\\u002bghi\\/jkl== y)", "x [redacted] y"},
      {"sk-abc%2Fdef%2bghi%2Fjkl%3D%3D&x=1", "[redacted]&x=1"},
      {R"(\u0073\u006b\u002d\u0061\u0062\u0063\/def+ghi/jkl==)", "[redacted]"},
      {"sk-abc/def+ghi/jkl==sk-abc/def+ghi/jkl==", "[redacted][redacted]"},
      // Not the whole key, or another character in its place: left as it is.
      {"sk-abc/def+ghi/jkl=", "sk-abc/def+ghi/jkl="},
      {R"(sk-abc\/def\u002cghi/jkl==)", R"(sk-abc\/def\u002cghi/jkl==)"},
      {R"(sk-abc\ndef+ghi/jkl==)", R"(sk-abc\ndef+ghi/jkl==)"},
      {R"(\\\\\\\\ %% \u00)", R"(\\\\\\\\ %% \u00)"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(maskSecret(c.in, key), c.want) << c.in;
}

TEST(MaskSecretTest, QuotesBackslashesAndCharactersBeyondAscii) {
  struct Case {
    std::string key, in;
  };
  const std::vector<Case> cases = {
      {"ab\"cd-1", R"({"k":"ab\"cd-1"})"},
      {"ab\\cd-2", R"({"k":"ab\\cd-2"})"},
      {"ab\\cd-3", R"({"k":"ab\\\\cd-3"})"},
      {"cl\u00e9-4", R"({"k":"cl\u00e9-4"})"},
      {"cl\u00e9-5", "{\"k\":\"cl\u00e9-5\"}"},
      {"cl\u00e9-6", R"({"k":"cl%C3%A9-6"})"},
      {"k\U0001F600-7", R"({"k":"k\ud83d\ude00-7"})"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(maskSecret(c.in, c.key), R"({"k":"[redacted]"})") << c.in;
  EXPECT_EQ(maskSecret("nothing to hide", ""), "nothing to hide");
}

TEST(MaskUrlQueryCredentialsTest, HidesTheValuesOfCredentialParametersOnly) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"url=http://h/v1?api_key=s3cr3t&page=2", "url=http://h/v1?api_key=[redacted]&page=2"},
      {"Post \"http://h/v1?api_key=k1/chat/completions\": refused",
       "Post \"http://h/v1?api_key=[redacted]\": refused"},
      {"http://h/?x=1&Access_Token=abc#top", "http://h/?x=1&Access_Token=[redacted]#top"},
      {"https://h/?PASSWORD=pw,http://h2/?sig=zz&q=apikey",
       "https://h/?PASSWORD=[redacted],http://h2/?sig=[redacted]&q=apikey"},
      {"GET /v1?client_secret=a&auth=b HTTP/1.1",
       "GET /v1?client_secret=[redacted]&auth=[redacted] HTTP/1.1"},
      {"http://h/v1?token=&page=2", "http://h/v1?token=&page=2"},
      {"http://h/v1?page=2&lang=go", "http://h/v1?page=2&lang=go"},
      {"what? key=value", "what? key=value"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(maskUrlQueryCredentials(c.in), c.want) << c.in;
}

// The values a URL option carries are masked wherever a server echoes them, also where no URL
// shape is left around them (a request line, a header).
TEST(SecretsTest, CredentialsOfTheUrlOptionAreRegistered) {
  registerUrlSecrets("http://alice:p%40ss-in-url@h1/v1?api_key=qk-1234567&page=2, "
                     "http://h2/v1?x=1&token=tk-7654321");
  EXPECT_EQ(maskRegisteredSecrets("POST /v1?api_key=qk-1234567/chat HTTP/1.1"),
            "POST /v1?api_key=[redacted]/chat HTTP/1.1");
  EXPECT_EQ(maskRegisteredSecrets("password p@ss-in-url, p%40ss-in-url; token tk-7654321"),
            "password [redacted], [redacted]; token [redacted]");
  // How the HTTP client sends the user-info: base64 of "alice:p@ss-in-url".
  EXPECT_EQ(maskRegisteredSecrets("Authorization: Basic YWxpY2U6cEBzcy1pbi11cmw=\r\n"),
            "Authorization: Basic [redacted]\r\n");
  EXPECT_EQ(maskRegisteredSecrets("user alice, page 2, h1, h2"), "user alice, page 2, h1, h2");
}

TEST(SecretsTest, KeysAreMaskedInEveryRecordPartAndShortTextsAreNotRegistered) {
  registerSecret("sk-unit-7788");
  registerSecret("abc");
  EXPECT_EQ(maskSecrets("a sk-unit-7788 b sk-unit-7788abc"), "a [redacted] b [redacted]abc");
  std::FILE* out = std::tmpfile();
  installTextLogger(static_cast<int>(LogLevel::kDebug), out);
  logWarn("key sk-unit-7788 seen", {{"header", "Authorization: Bearer sk-unit-7788"},
                                    {"url", "http://me:sk-unit-7788@h/v1"},
                                    {"body", R"({"auth":"\u0073k-unit-7788"})"},
                                    {"query", "http://h/v1?api_key=other"}});
  installPlainLogger(stderr);
  std::rewind(out);
  std::string line(4096, '\0');
  line.resize(std::fread(line.data(), 1, line.size(), out));
  std::fclose(out);
  EXPECT_NE(line.find("msg=\"key [redacted] seen\" header=\"Authorization: Bearer [redacted]\" "
                      "url=http://[redacted]@h/v1 body=\"{\\\"auth\\\":\\\"[redacted]\\\"}\" "
                      "query=\"http://h/v1?api_key=[redacted]\"\n"),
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
