// Reads file paths (one a line) from standard input, extracts their entities by language
// (.go, .c, everything else as C++), resolves the calls as the pipeline does (with the files'
// #include lines) and prints one JSON object per entity: ID (its position from 1), path,
// name, type, start and end line, signature, callees (names) and callee IDs (the entities the
// calls were resolved to, as the pipeline links them).
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "analysis/parser.h"
#include "pipeline/dependency_graph.h"

namespace {

std::string languageOf(const std::string& path) {
  if (path.ends_with(".go")) return "go";
  if (path.ends_with(".c")) return "c";
  return "cpp";
}

} // namespace

int main() {
  std::vector<std::string> byLang[3];
  const char* const langs[3] = {"go", "c", "cpp"};
  for (std::string line; std::getline(std::cin, line);) {
    if (line.empty()) continue;
    const std::string lang = languageOf(line);
    for (int i = 0; i < 3; ++i) {
      if (lang == langs[i]) byLang[i].push_back(line);
    }
  }
  std::vector<kestrum::records::EntityPtr> entities;
  std::map<std::string, kestrum::records::Text> ambient;
  for (int i = 0; i < 3; ++i) {
    auto batch = kestrum::analysis::Parser().ParseFiles(langs[i], byLang[i]);
    if (!batch.ok()) {
      std::cerr << batch.error().message() << "\n";
      return 1;
    }
    for (auto& e : batch->entities) {
      entities.push_back(std::make_shared<kestrum::records::EntityData>(std::move(e)));
    }
    ambient.merge(batch->ambient);
  }
  for (size_t i = 0; i < entities.size(); ++i)
    entities[i]->ID = static_cast<int64_t>(i + 1);
  kestrum::pipeline::ResolveDependencies(entities, &ambient);
  for (const auto& e : entities) {
    nlohmann::json j = {{"id", e->ID},
                        {"path", e->Metadata.Filepath},
                        {"name", e->Name},
                        {"type", e->EntityType},
                        {"line", e->Metadata.StartLine},
                        {"end", e->Metadata.EndLine},
                        {"signature", e->Signature},
                        {"callees", e->Callees},
                        {"callee_ids", e->CalleeIDs}};
    std::cout << j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
  }
  return 0;
}
