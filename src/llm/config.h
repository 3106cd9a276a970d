// The prompt set: the system prompt and the templates, compiled into the program.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kestrum::llm {

struct Config {
  // Prompt key to prompt text. Only read once Default has returned.
  std::map<std::string, std::string> Prompts;

  // The prompt under key, or the empty text when the set lacks it.
  std::string prompt(const std::string& key) const;
};

// A new Config from the embedded prompts.json. Never fails: an undecodable set gives no keys.
Config Default();

// The Config of a prompt-set document: nullopt (the document could not be read) gives only a
// plain "system_prompt"; a document that is not one JSON object of texts gives no keys.
Config parsePromptSet(std::optional<std::string_view> document);

} // namespace kestrum::llm
