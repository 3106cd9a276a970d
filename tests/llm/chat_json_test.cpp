/*
 * Tests the chat and tokenize JSON coding on literal bodies. The encoders must write members in a
 * fixed order and leave out unset optional ones. The decoders read only named members, leave
 * absent or null ones at zero, and reject wrongly typed ones with a message that names the member.
 * They must also stay bounded on huge, deeply nested or padded input. Results are checked through
 * ok(), the value, and error().message().
 */
#include "llm/chat_json.h"

#include <gtest/gtest.h>

namespace kestrum::llm {
namespace {

TEST(EncodeChatRequest, ModelThenMessagesAndReasoningOnlyWhenSet) {
  // An empty reasoning is left out of the JSON; the tab is escaped as \t, while <, & and > are
  // written as they are.
  ChatRequest r{"m", {{"system", "s", ""}, {"user", "u\t<&>", "why"}}};
  auto json = encodeChatRequest(r);
  ASSERT_TRUE(json.ok());
  EXPECT_EQ(*json, R"({"model":"m","messages":[{"role":"system","content":"s"},)"
                   R"({"role":"user","content":"u\t<&>","reasoning_content":"why"}]})");
}

TEST(EncodeChatRequest, MaxTokensOnlyWhenAboveZero) {
  // The third field is MaxTokens; at 0 the max_tokens member is dropped.
  ChatRequest r{"m", {{"user", "u", ""}}, 256};
  auto json = encodeChatRequest(r);
  ASSERT_TRUE(json.ok());
  EXPECT_EQ(*json, R"({"model":"m","messages":[{"role":"user","content":"u"}],"max_tokens":256})");
  r.MaxTokens = 0;
  EXPECT_EQ(*encodeChatRequest(r), R"({"model":"m","messages":[{"role":"user","content":"u"}]})");
}

TEST(DecodeChatResponse, ReadsTheFinishReasonAndTheCachedTokensOfUsageAndTimings) {
  // As llama.cpp answers: the cached count twice, in the usage's details and the timings.
  auto r = decodeChatResponse(R"({
    "choices": [{"finish_reason": "length", "index": 0,
                 "message": {"role": "assistant", "content": "cut"}}],
    "usage": {"completion_tokens": 5, "prompt_tokens": 63, "total_tokens": 68,
              "prompt_tokens_details": {"cached_tokens": 40}},
    "timings": {"cache_n": 40, "prompt_n": 23, "prompt_ms": 5.1, "predicted_n": 5,
                "predicted_ms": 2.4}
  })");
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r->Choices.size(), 1u);
  EXPECT_EQ(r->Choices[0].FinishReason, "length");
  EXPECT_EQ(r->Usage.PromptTokens, 63);
  EXPECT_EQ(r->Usage.CachedTokens, 40);
  ASSERT_TRUE(r->Timings.has_value());
  EXPECT_EQ(r->Timings->CacheN, 40);
  EXPECT_EQ(r->Timings->PromptN, 23);

  // prompt_tokens_details must be an object; a number fails with a message naming that member.
  auto bad = decodeChatResponse(R"({"usage":{"prompt_tokens_details":7}})");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().message().find("prompt_tokens_details"), std::string::npos);
}

TEST(TokenizeJson, TheRequestCarriesTheTextAndTheReplyIsCountedWithoutKeepingIt) {
  // Quotes and the newline are escaped inside the content string.
  EXPECT_EQ(encodeTokenizeRequest("a \"b\"\n"), R"({"content":"a \"b\"\n"})");
  EXPECT_EQ(*decodeTokenCount(R"({"tokens":[1,2,3]})"), 3);
  EXPECT_EQ(*decodeTokenCount(R"({"tokens":[]})"), 0);
  // The pieces form ({"id":…,"piece":…}) counts its elements alike; other members are passed.
  EXPECT_EQ(*decodeTokenCount(R"({"x":[9,9],"tokens":[{"id":1,"piece":[1,2]},{"id":2}],"y":1})"),
            2);
  // 200000 tokens in one array, to be counted as the test name says, without being kept.
  std::string many = R"({"tokens":[0)";
  for (int i = 1; i < 200000; ++i)
    many += "," + std::to_string(i % 32000);
  EXPECT_EQ(*decodeTokenCount(many + "]}"), 200000);
  // An empty body, non-JSON, a top-level array, tokens that are not an array, no tokens and a
  // truncated array each fail.
  for (const char* body :
       {"", "not json", "[1,2]", R"({"tokens":3})", R"({"count":3})", R"({"tokens":[1,2)"}) {
    EXPECT_FALSE(decodeTokenCount(body).ok()) << body;
  }
}

TEST(DecodeChatResponse, ReadsNamedMembersAndIgnoresTheRest) {
  auto r = decodeChatResponse(R"({
    "id": "x", "object": "chat.completion", "extra": {"deep": [1, 2, {"a": null}]},
    "choices": [{"index": 0, "message": {"role": "assistant", "content": "hi",
                 "reasoning_content": "because", "tool_calls": []}, "finish_reason": "stop"},
                {"message": {"content": "second"}}],
    "usage": {"prompt_tokens": 12, "completion_tokens": 3, "total_tokens": 15},
    "timings": {"prompt_n": 12, "prompt_ms": 1.5, "predicted_n": 3, "predicted_ms": 30}
  })");
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r->Choices.size(), 2u);
  // reasoning_content goes into the third Message field and tool_calls is ignored; the second
  // choice's missing role stays empty.
  EXPECT_EQ(r->Choices[0].Message, (Message{"assistant", "hi", "because"}));
  EXPECT_EQ(r->Choices[1].Message.Content, "second");
  EXPECT_EQ(r->Usage.PromptTokens, 12);
  EXPECT_EQ(r->Usage.CompletionTokens, 3);
  ASSERT_TRUE(r->Timings.has_value());
  EXPECT_EQ(r->Timings->PromptMS, 1.5);
  EXPECT_EQ(r->Timings->PredictedMS, 30);
}

TEST(DecodeChatResponse, AbsentAndNullMembersStayZero) {
  // A literal null body and null members decode as empty; null entries in choices still become
  // Choices entries with an empty Message.
  for (const char* body :
       {"{}", "null", R"({"choices":null,"usage":null,"timings":null})",
        R"({"choices":[null,{"message":null}],"usage":{"prompt_tokens":null}})"}) {
    auto r = decodeChatResponse(body);
    ASSERT_TRUE(r.ok()) << body << ": " << r.error().message();
    EXPECT_FALSE(r->Timings.has_value()) << body;
    EXPECT_EQ(r->Usage.PromptTokens, 0) << body;
    for (const auto& c : r->Choices)
      EXPECT_EQ(c.Message, Message{}) << body;
  }
}

// Presence is kept apart from values: {} sets Timings although it holds no member.
TEST(DecodeChatResponse, AnEmptyTimingsObjectIsPresent) {
  auto r = decodeChatResponse(R"({"timings":{}})");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->Timings.has_value());
}

struct BadCase {
  const char* name;
  std::string body;
  // Only the start of the error message is compared with want.
  std::string want; // expected message
};

// gtest prints a parameter through PrintTo; this prints only the case name.
void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

class DecodeErrors : public ::testing::TestWithParam<BadCase> {};

TEST_P(DecodeErrors, AreClearErrors) {
  auto r = decodeChatResponse(GetParam().body);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().substr(0, GetParam().want.size()), GetParam().want)
      << r.error().message();
}

// Type words read "a array" and "a object"; 2^64-1 is out of the int64 range, so it is an error,
// not a wrapped value.
INSTANTIATE_TEST_SUITE_P(
    Bodies, DecodeErrors,
    ::testing::Values(
        BadCase{"Empty", "", "invalid JSON reply: parse error at line 1, column 1"},
        BadCase{"Html", "<html>busy</html>", "invalid JSON reply: parse error"},
        BadCase{"Truncated", R"({"choices":[{"message":{"content":"hal)",
                "invalid JSON reply: parse error"},
        BadCase{"TrailingGarbage", R"({} {})", "invalid JSON reply: parse error"},
        BadCase{"InvalidUtf8", "{\"choices\":[{\"message\":{\"content\":\"\xff\"}}]}",
                "invalid JSON reply: parse error"},
        BadCase{"Array", "[]", "invalid JSON reply: member \"(reply)\" is a array, want object"},
        BadCase{"ChoicesObject", R"({"choices":{}})",
                "invalid JSON reply: member \"choices\" is a object"},
        BadCase{"ContentNumber", R"({"choices":[{"message":{"content":5}}]})",
                "invalid JSON reply: member \"content\" is a number, want string"},
        BadCase{"FractionalTokens", R"({"usage":{"prompt_tokens":1.5}})",
                "invalid JSON reply: member \"prompt_tokens\" is a number, want integer"},
        BadCase{
            "TokensTooLarge", R"({"usage":{"completion_tokens":18446744073709551615}})",
            "invalid JSON reply: member \"completion_tokens\" is out of the 64-bit integer range"},
        BadCase{"ContentNestedList", R"({"choices":[{"message":{"content":[[1,{"a":2}]]}}]})",
                "invalid JSON reply: member \"content\" is a array, want string"},
        BadCase{"TimingsString", R"({"timings":"fast"})",
                "invalid JSON reply: member \"timings\" is a string"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DecodeChatResponse, DecoderMessagesAreCutShort) {
  // The parser quotes the token it failed in; a huge token must not make a huge error.
  const std::string body = "{\"choices\": \"" + std::string(1 << 20, 'a') + "\xff\"}";
  auto r = decodeChatResponse(body);
  ASSERT_FALSE(r.ok());
  EXPECT_LE(r.error().message().size(), 330u);
}

TEST(DecodeChatResponse, DeepNestingDoesNotCrash) {
  // 200000 nested arrays in an ignored member must parse without crashing and leave Choices empty.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  auto r = decodeChatResponse("{\"extra\":" + deep + ",\"choices\":[]}");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(r->Choices.empty());
}

// Padding at every level where the decoder reads: the members it names come through, the
// rest is dropped while parsing (memory follows what is kept).
TEST(DecodeChatResponse, PaddingAtEveryLevelIsDroppedAndTheNamedMembersKept) {
  // About 300,000 bytes of empty objects, put beside the named members at every level.
  std::string junk = "[";
  for (int i = 0; i < 100000; ++i)
    junk += i == 0 ? "{}" : ",{}";
  junk += "]";
  const std::string body = R"({"junk":)" + junk + R"(,"choices":[{"junk":)" + junk +
                           R"(,"message":{"junk":)" + junk +
                           R"(,"role":"assistant","content":"kept"}}],"usage":{"junk":)" + junk +
                           R"(,"prompt_tokens":7},"timings":{"prompt_n":3,"junk":)" + junk + "}}";
  auto r = decodeChatResponse(body);
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r->Choices.size(), 1u);
  EXPECT_EQ(r->Choices[0].Message.Content, "kept");
  EXPECT_EQ(r->Choices[0].Message.Role, "assistant");
  EXPECT_EQ(r->Usage.PromptTokens, 7);
  ASSERT_TRUE(r->Timings.has_value());
  EXPECT_EQ(r->Timings->PromptN, 3);
}

} // namespace
} // namespace kestrum::llm
