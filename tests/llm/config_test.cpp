/*
 * Checks the built-in prompt set and the parser that reads a prompt set from JSON. The default set
 * must hold seven prompts, keyed as listed below, each with fixed rules about template braces.
 * parsePromptSet falls back to a lone system prompt when there is no document at all, and to an
 * empty set for anything but a flat object of string values.
 */
#include "llm/config.h"

#include <gtest/gtest.h>

namespace kestrum::llm {
namespace {

TEST(Default, HoldsExactlyTheSevenPrompts) {
  const Config cfg = Default();
  std::vector<std::string> keys;
  // Prompts is a std::map, so keys come out sorted and the expected list must stay in that order.
  for (const auto& [k, v] : cfg.Prompts)
    keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"dead_code_prompt", "entity_refine_prompt",
                                            "entity_summary_prompt", "file_summary_prompt",
                                            "folder_summary_prompt", "project_kestrum_prompt",
                                            "system_prompt"}));
  EXPECT_EQ(cfg.prompt("dead_code_prompt"), "");
  EXPECT_EQ(cfg.prompt("system_prompt").find("{{"), std::string::npos);
  EXPECT_GT(cfg.prompt("system_prompt").size(), 400u);
  for (const char* key : {"entity_summary_prompt", "entity_refine_prompt", "file_summary_prompt",
                          "folder_summary_prompt", "project_kestrum_prompt"}) {
    EXPECT_NE(cfg.prompt(key).find("{{"), std::string::npos) << key;
    // No action trims white space.
    EXPECT_EQ(cfg.prompt(key).find("{{-"), std::string::npos) << key;
    EXPECT_EQ(cfg.prompt(key).find("-}}"), std::string::npos) << key;
  }
}

TEST(Config, AMissingKeyReadsAsEmpty) { EXPECT_EQ(Default().prompt("nope"), ""); }

TEST(ParsePromptSet, FallbacksForUnusableDocuments) {
  const Config unreadable = parsePromptSet(std::nullopt);
  EXPECT_EQ(unreadable.Prompts, (std::map<std::string, std::string>{
                                    {"system_prompt", "You are a code analysis assistant."}}));
  // One bad value, trailing text or a non-object top level empties the whole set, string entries
  // included.
  for (const char* doc : {"", "null", "not json", "[\"a\"]", R"({"a":"x","b":1})", R"({"a":null})",
                          "{\"a\":\"x\"} junk"}) {
    EXPECT_TRUE(parsePromptSet(std::string_view(doc)).Prompts.empty()) << doc;
  }
  EXPECT_EQ(parsePromptSet(std::string_view(R"({"a":"x\ny","b":""})")).Prompts,
            (std::map<std::string, std::string>{{"a", "x\ny"}, {"b", ""}}));
}

} // namespace
} // namespace kestrum::llm
