#include "llm/config.h"

#include <nlohmann/json.hpp>

namespace kestrum::embedded {
extern const std::string_view kPromptsJson;
} // namespace kestrum::embedded

namespace kestrum::llm {

std::string Config::prompt(const std::string& key) const {
  auto it = Prompts.find(key);
  return it == Prompts.end() ? std::string() : it->second;
}

Config parsePromptSet(std::optional<std::string_view> document) {
  Config cfg;
  if (!document) {
    cfg.Prompts["system_prompt"] = "You are a code analysis assistant.";
    return cfg;
  }
  const auto j = nlohmann::json::parse(*document, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return cfg; // not JSON, null, or not an object: no keys
  std::map<std::string, std::string> prompts;
  for (const auto& [key, value] : j.items()) {
    if (!value.is_string()) return cfg; // a table of texts or nothing
    prompts[key] = value.get<std::string>();
  }
  cfg.Prompts = std::move(prompts);
  return cfg;
}

Config Default() { return parsePromptSet(embedded::kPromptsJson); }

} // namespace kestrum::llm
