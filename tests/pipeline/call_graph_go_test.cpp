// The call graph kestrum stores for Go standard-library packages, against the calls that
// go/types resolves (tests/interop/callgraph_peer): precision and recall of the edges
// caller -> callee over functions and methods declared in the packages.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "analysis/parser.h"
#include "pipeline/dependency_graph.h"
#include "support/go_interop.h"
#include "support/process.h"

namespace kestrum::pipeline {
namespace {

// file (relative to the source root), line of "func", caller name, callee name
using Edge = std::tuple<std::string, int64_t, std::string, std::string>;

// This directory is the peer's working directory and the prefix stripped from stored paths. The
// test skips itself when the sources are not found here.
constexpr const char* kGoRoot = "/usr/lib/go-1.19/src";

struct Truth {
  std::vector<std::string> files;
  std::set<Edge> edges;
};

// Runs the peer on the package directories with modules off. It reads one JSON object per output
// line: a line without "caller" names a file to parse, and any other line is an edge. A line that
// is not JSON makes parse throw.
Truth goTypesEdges(const std::string& peer, const std::vector<std::string>& dirs) {
  std::vector<std::string> argv = {peer};
  argv.insert(argv.end(), dirs.begin(), dirs.end());
  testing::ProcessOptions opts;
  opts.workingDir = kGoRoot;
  opts.setEnv = {{"GOROOT", "/usr/lib/go-1.19"}, {"GOFLAGS", "-mod=mod"}, {"GO111MODULE", "off"}};
  const testing::ProcessResult r = testing::runProcess(argv, opts);
  // EXPECT rather than ASSERT, so whatever output a failed run printed is still read.
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  Truth t;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    const nlohmann::json j = nlohmann::json::parse(line);
    if (!j.contains("caller")) {
      t.files.push_back(j["file"]);
      continue;
    }
    t.edges.emplace(j["file"], j["line"], j["caller"], j["callee"]);
  }
  return t;
}

std::set<Edge> storedEdges(const std::vector<std::string>& files) {
  std::vector<std::string> paths;
  for (const std::string& f : files)
    paths.push_back(std::string(kGoRoot) + "/" + f);
  // Parses exactly the files the peer listed, so both sides cover the same declarations.
  Result<analysis::ParsedBatch> batch = analysis::Parser().ParseFiles("go", paths);
  EXPECT_TRUE(batch.ok());
  std::vector<records::EntityPtr> entities;
  if (batch.ok()) {
    for (auto& e : batch->entities)
      entities.push_back(std::make_shared<records::EntityData>(e));
  }
  // IDs are numbered from 1 in vector order, so ID id sits at index id - 1; the lookup in the loop
  // below relies on this.
  for (size_t i = 0; i < entities.size(); ++i)
    entities[i]->ID = static_cast<int64_t>(i + 1);
  // Fills each entity's CalleeIDs, which are the edges under test.
  ResolveDependencies(entities);
  // The root's length plus the slash, so substr turns "<root>/bufio/scan.go" into "bufio/scan.go",
  // as the peer writes paths.
  const size_t cut = std::string(kGoRoot).size() + 1;
  std::set<Edge> out;
  for (const auto& e : entities) {
    // Only function-to-function edges are compared; edges to or from other entity types are
    // dropped.
    if (e->EntityType != "function") continue;
    for (int64_t id : e->CalleeIDs) {
      const records::EntityData& callee = *entities.at(static_cast<size_t>(id - 1));
      if (callee.EntityType == "function") {
        out.emplace(e->Metadata.Filepath.substr(cut), e->Metadata.StartLine, e->Name, callee.Name);
      }
    }
  }
  return out;
}

TEST(GoCallGraph, AgreesWithGoTypes) {
  KESTRUM_GO_PROGRAM_OR_SKIP(peer, "callgraph_peer");
  if (!std::filesystem::exists(std::string(kGoRoot) + "/go/printer")) {
    GTEST_SKIP() << "Go 1.19 sources not found under " << kGoRoot;
  }
  const std::vector<std::string> dirs = {"go/printer",     "go/scanner",    "go/token", "go/ast",
                                         "text/tabwriter", "encoding/json", "bufio",    "strconv"};
  const Truth truth = goTypesEdges(peer, dirs);
  ASSERT_FALSE(truth.edges.empty());
  const std::set<Edge> ours = storedEdges(truth.files);
  size_t common = 0;
  for (const Edge& e : ours)
    common += truth.edges.count(e);
  // The share of stored edges that go/types also finds, taken as 0 when nothing is stored. For
  // example, 950 common edges out of 1000 stored gives 0.95. Recall cannot divide by zero because
  // the truth set was asserted non-empty.
  const double precision = ours.empty() ? 0 : double(common) / double(ours.size());
  const double recall = double(common) / double(truth.edges.size());
  std::printf("go/types edges %zu, stored %zu, in both %zu: precision %.4f, recall %.4f\n",
              truth.edges.size(), ours.size(), common, precision, recall);
  size_t shown = 0;
  for (const Edge& e : ours) {
    // shown++ is checked before it grows, so at most the first 15 stored-only edges are printed.
    if (truth.edges.count(e) == 0 && shown++ < 15) {
      std::printf("  stored only: %s:%lld %s -> %s\n", std::get<0>(e).c_str(),
                  static_cast<long long>(std::get<1>(e)), std::get<2>(e).c_str(),
                  std::get<3>(e).c_str());
    }
  }
  EXPECT_GE(precision, 0.95);
  EXPECT_GE(recall, 0.80);
}

} // namespace
} // namespace kestrum::pipeline
