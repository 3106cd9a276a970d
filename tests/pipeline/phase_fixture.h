// A Documenter for the scheduler and phase tests: a store file in a fresh temporary
// directory, the embedded prompt set and clients for the given base URLs, or in-process
// models in their place.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "http_server.h"

#include "llm/client.h"
#include "llm/config.h"
#include "pipeline/documenter.h"
#include "support/fake_model.h"
#include "support/temp_dir.h"

namespace kestrum::pipeline::phasetest {

struct PhaseHarness {
  kestrum::testing::ScopedTempDir dir;
  std::unique_ptr<Documenter> d;

  explicit PhaseHarness(const std::vector<std::string>& urls = {}, int64_t parallel = 1) {
    auto m = store::Manager::NewManager(storePath());
    EXPECT_TRUE(m.ok());
    std::vector<std::shared_ptr<llm::Client>> clients;
    for (const auto& url : urls)
      clients.push_back(std::make_shared<llm::Client>(url, "", 30));
    d = New({}, std::make_shared<const store::Manager>(*m), nullptr, std::move(clients),
            std::make_shared<const llm::Config>(llm::Default()), parallel);
  }
  std::string storePath() const { return dir.file("kestrum.bin"); }

  // In-process models in place of the endpoints, one per endpoint (no clients, no pool).
  void useModels(std::vector<std::shared_ptr<const llm::ChatModel>> models) {
    d->llm.clear();
    d->pool.reset();
    d->models = std::move(models);
  }
  // One in-process model as the only endpoint.
  std::shared_ptr<kestrum::testing::FakeModel> useModel(kestrum::testing::FakeModel::Answer a) {
    auto model = std::make_shared<kestrum::testing::FakeModel>(std::move(a));
    useModels({model});
    return model;
  }

  // A new entity, stored in Entities and appended to allEntities.
  records::EntityPtr addEntity(int64_t id, std::string name, std::string path = "pkg/a.go") {
    auto e = std::make_shared<records::EntityData>();
    e->ID = id;
    e->Name = std::move(name);
    e->EntityType = "function";
    e->Body = "func " + e->Name + "() { work() }";
    e->BodyHash = "hash-" + std::to_string(id);
    e->Metadata.Filepath = std::move(path);
    e->Metadata.StartLine = id * 10;
    e->Metadata.EndLine = id * 10 + 5;
    e->Metadata.Language = "go";
    (*d->store->Entities)[id] = e;
    d->allEntities.push_back(e);
    return e;
  }
};

// A chat-completion server on loopback whose answer depends on the user prompt. Keeps the
// user prompts in arrival order.
class ModelServer {
public:
  using Answer = std::function<standin::HttpResponse(const std::string& userPrompt)>;
  explicit ModelServer(Answer answer)
      : answer_(std::move(answer)),
        server_([this](const standin::HttpRequest& r) { return handle(r); }) {
    EXPECT_TRUE(server_.start(0).ok());
  }
  std::string baseUrl() const {
    return "http://127.0.0.1:" + std::to_string(server_.port()) + "/v1";
  }
  std::vector<std::string> prompts() const {
    std::lock_guard<std::mutex> lock(mu_);
    return prompts_;
  }

private:
  standin::HttpResponse handle(const standin::HttpRequest& r) {
    // Only chat requests: a /tokenize finds nothing here, as on servers other than llama.cpp.
    if (r.target.find("/chat/completions") == std::string::npos)
      return standin::makeResponse(404, R"({"error":"not found"})");
    auto body = nlohmann::json::parse(r.body, nullptr, false);
    std::string user = body.is_discarded() ? "" : body["messages"][1]["content"].get<std::string>();
    {
      std::lock_guard<std::mutex> lock(mu_);
      prompts_.push_back(user);
    }
    return answer_(user);
  }

  Answer answer_;
  mutable std::mutex mu_;
  std::vector<std::string> prompts_;
  standin::HttpServer server_;
};

// A successful reply with this content, usage and llama.cpp timings.
inline standin::HttpResponse chatReply(const std::string& content) {
  nlohmann::json body = {
      {"choices", {{{"message", {{"role", "assistant"}, {"content", content}}}}}},
      {"usage", {{"prompt_tokens", 100}, {"completion_tokens", 20}}},
      {"timings",
       {{"prompt_n", 100}, {"prompt_ms", 50.0}, {"predicted_n", 20}, {"predicted_ms", 40.0}}}};
  return standin::makeResponse(200, body.dump());
}

// A refusal the client does not retry.
inline standin::HttpResponse badRequest() {
  return standin::makeResponse(400, R"({"error":{"code":400,"message":"rejected by the test"}})");
}

// The first line of a text.
inline std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// Items with IDs 0..n-1 (not stored).
inline std::vector<records::EntityPtr> makeItems(size_t n) {
  std::vector<records::EntityPtr> items;
  for (size_t i = 0; i < n; ++i) {
    auto e = std::make_shared<records::EntityData>();
    e->ID = static_cast<int64_t>(i);
    items.push_back(e);
  }
  return items;
}

// How many times s occurs in text.
inline size_t countOf(const std::string& text, const std::string& s) {
  size_t n = 0;
  for (size_t pos = text.find(s); pos != std::string::npos; pos = text.find(s, pos + 1))
    ++n;
  return n;
}

} // namespace kestrum::pipeline::phasetest
