#include "pipeline/phase_status.h"

#include <mutex>

#include "base/strings.h"
#include "llm/config.h"

namespace kestrum::pipeline {

void markCurrentEntity(Documenter& d, const store::EntityData& e) {
  std::lock_guard<std::mutex> lock(d.mu);
  d.prevFile = std::move(d.currentFile);
  d.prevEntity = std::move(d.currentEntity);
  d.currentFile = e.Metadata.Filepath;
  d.currentEntity = e.Name;
  d.currentEntityID = e.ID;
}

void setProgressCounts(Documenter& d, int64_t completed, int64_t total) {
  std::lock_guard<std::mutex> lock(d.mu);
  d.completed = completed;
  d.total = total;
}

int64_t countCompletion(Documenter& d) {
  int64_t completed = 0;
  int64_t total = 0;
  {
    std::lock_guard<std::mutex> lock(d.mu);
    completed = ++d.completed;
    total = d.total;
  }
  if (total <= 0) return 0;
  return static_cast<int64_t>(static_cast<double>(completed) / static_cast<double>(total) * 100);
}

std::string promptText(const Documenter& d, const std::string& key) {
  return d.cfg ? d.cfg->prompt(key) : std::string();
}

llm::QueryOptions queryOptions(const Documenter& d) {
  return llm::QueryOptions{d.DryRun, d.Verbose};
}

bool isBlank(std::string_view text) { return base::trimSpace(text).empty(); }

bool hasText(const std::optional<std::string>& text) { return text && !isBlank(*text); }

bool isFileOrFolder(const store::EntityData& e) {
  return e.EntityType == "file" || e.EntityType == "folder" || e.EntityType == "namespace";
}

store::Interaction pendingInteraction(std::string_view stage, const std::string& prompt) {
  store::Interaction interaction;
  interaction.Stage = std::string(stage);
  interaction.Prompt = prompt;
  interaction.Timestamp = store::Time::now();
  return interaction;
}

} // namespace kestrum::pipeline
