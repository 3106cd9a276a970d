// Runs template cases through both the Go peer (text/template) and this engine.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "support/process.h"
#include "templating/peer_data.h"
#include "templating/template.h"

namespace kestrum::templating::peer {

// What one engine made of one case. phase: "ok", "parse" or "exec".
struct Outcome {
  std::string phase;
  std::string output;
  std::string error;
};

struct Case {
  std::string name;
  std::string text;
  nlohmann::json data;
};

// The Go peer's outcome for each case, in order. Fails the test when the peer fails.
inline std::vector<Outcome> runGo(const std::string& peer, const std::vector<Case>& cases) {
  nlohmann::json input = nlohmann::json::array();
  for (const Case& c : cases) {
    input.push_back({{"name", c.name}, {"template", c.text}, {"data", c.data}});
  }
  testing::ProcessOptions options;
  options.input = input.dump();
  const testing::ProcessResult r = testing::runProcess({peer}, options);
  std::vector<Outcome> outcomes;
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  if (r.exitStatus != 0) return outcomes;
  for (const auto& o : nlohmann::json::parse(r.out)) {
    outcomes.push_back({o.at("phase"), o.at("output"), o.at("error")});
  }
  EXPECT_EQ(outcomes.size(), cases.size());
  return outcomes;
}

inline Outcome runOurs(const Case& c) {
  const Data data = dataFromJson(c.data.is_null() ? nlohmann::json::object() : c.data);
  Result<Template> t = Template::parse("p", c.text, peerFunctions());
  if (!t) return {"parse", "", t.error().message()};
  Result<std::string> out = t->execute(dataType().bind(data));
  if (!out) return {"exec", "", out.error().message()};
  return {"ok", *out, ""};
}

} // namespace kestrum::templating::peer
