// The program against the stand-in limited to a small context: the size is probed from
// /slots (or taken from KESTRUM_CONTEXT_TOKENS), an over-long function and a file of many
// entities are documented with reduced prompts, and the server refuses nothing.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "records/records.h"
#include "standin_process.h"
#include "store/manager.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace kestrum {
namespace {

using testing::ProcessResult;
using testing::ScopedTempDir;

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// tree/big/big.go: a 60 KB function and 150 small ones that call it.
void writeTree(const ScopedTempDir& dir) {
  std::filesystem::create_directories(dir.file("tree/big"));
  std::ofstream out(dir.file("tree/big/big.go"));
  out << "package big\n\nfunc Huge(n int) int {\n\ttotal := 0\n";
  for (int i = 0; i < 2400; ++i)
    out << fmt::format("\ttotal += n * {}\n", i);
  out << "\treturn total\n}\n";
  for (int i = 0; i < 150; ++i)
    out << fmt::format("\nfunc Caller{}() int {{\n\treturn Huge({})\n}}\n", i, i);
}

ProcessResult runKestrum(const ScopedTempDir& dir, const std::vector<std::string>& args,
                         std::map<std::string, std::string> env = {}) {
  std::vector<std::string> argv{testing::kestrumBinary(), "-r", "tree", "-db", "s.bin"};
  argv.insert(argv.end(), args.begin(), args.end());
  testing::ProcessOptions options;
  options.workingDir = dir.path().string();
  options.unsetEnv = {"OPENAI_API_KEY", "KESTRUM_MODEL_NAME"};
  if (env.count("KESTRUM_CONTEXT_TOKENS") == 0)
    options.unsetEnv.push_back("KESTRUM_CONTEXT_TOKENS");
  options.setEnv = std::move(env);
  options.timeout = std::chrono::seconds(240);
  return testing::runProcess(argv, options);
}

bool hasContextWarning(const std::vector<records::Warning>& warnings) {
  for (const auto& w : warnings)
    if (w.Type == "CONTEXT") return true;
  return false;
}

// One of the stand-in's counts from its /stats ("refused_for_size", "chat_requests").
int64_t serverCount(const testing::StandinProcess& server, const char* name) {
  std::string url = server.url();
  url.resize(url.size() - 3); // without "/v1"
  ProcessResult stats = testing::runProcess({"curl", "-s", url + "/stats"});
  EXPECT_EQ(stats.exitStatus, 0) << stats.err;
  const auto j = nlohmann::json::parse(stats.out, nullptr, false);
  return j.is_object() ? j.value(name, int64_t{-1}) : -1;
}

int64_t refusedForSize(const testing::StandinProcess& server) {
  return serverCount(server, "refused_for_size");
}

void expectDocumentedWithinContext(const ScopedTempDir& dir, const ProcessResult& r,
                                   const testing::StandinProcess& server) {
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_TRUE(has(r.out, "failed=0 abandoned=0 not_reached=0; phase 2") && !has(r.out, "failed=1"))
      << r.out;
  EXPECT_EQ(refusedForSize(server), 0);
  auto m = store::Manager::NewManager(dir.file("s.bin"));
  ASSERT_TRUE(m.ok());
  auto s = m->Load();
  ASSERT_TRUE(s.ok()) << s.error().message();
  ASSERT_TRUE(s->Entities.has_value());
  bool sawHuge = false;
  for (const auto& [id, e] : *s->Entities) {
    if (e->EntityType == "file" || e->EntityType == "folder") continue;
    EXPECT_TRUE(e->Phase1Summary && e->RefinedSummary) << e->Name;
    if (e->Name.find("Huge") == std::string::npos) continue;
    sawHuge = true;
    EXPECT_TRUE(hasContextWarning(e->Phase1Warnings)) << e->Name;
    EXPECT_TRUE(hasContextWarning(e->RefinedWarnings)) << e->Name;
  }
  EXPECT_TRUE(sawHuge);
  EXPECT_FALSE(s->Analysis.OverallSummary.empty());
}

TEST(Context, ProbedFromSlotsAndEveryItemDocumented) {
  ScopedTempDir dir;
  writeTree(dir);
  testing::StandinProcess server(dir, "standin", {"--slots", "2", "--context-tokens", "4096"});
  ASSERT_TRUE(server.running());
  ProcessResult r = runKestrum(dir, {"-u", server.url()});
  EXPECT_TRUE(has(r.err, "msg=\"Detected model context size\" tokens=4096")) << r.err;
  expectDocumentedWithinContext(dir, r, server);
}

TEST(Context, TakenFromTheEnvironment) {
  ScopedTempDir dir;
  writeTree(dir);
  // The server takes 12,000 bytes; 3,000 tokens at three bytes each fit below that.
  testing::StandinProcess server(dir, "standin", {"--slots", "2", "--context-bytes", "12000"});
  ASSERT_TRUE(server.running());
  ProcessResult r =
      runKestrum(dir, {"-u", server.url(), "-p", "2"}, {{"KESTRUM_CONTEXT_TOKENS", "3000"}});
  EXPECT_TRUE(has(r.err, "msg=\"Context size from KESTRUM_CONTEXT_TOKENS\" tokens=3000")) << r.err;
  expectDocumentedWithinContext(dir, r, server);
}

TEST(Context, LearntFromARefusalAndKeptForTheNextRun) {
  ScopedTempDir dir;
  writeTree(dir);
  // Without the slot listing the server reports no context: the first run learns it from a
  // refusal.
  testing::StandinProcess server(dir, "standin",
                                 {"--slots", "2", "--context-tokens", "4096", "--no-slots"});
  ASSERT_TRUE(server.running());
  ProcessResult first = runKestrum(dir, {"-u", server.url(), "-p", "2"});
  ASSERT_EQ(first.exitStatus, 0) << first.err;
  EXPECT_GE(refusedForSize(server), 1);
  auto m = store::Manager::NewManager(dir.file("s.bin"));
  ASSERT_TRUE(m.ok());
  auto s = m->Load();
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(s->ContextTokens, 4096);

  // The second run starts from the stored size, so the reduced prompts come out as before and
  // nothing is asked again.
  const int64_t refused = refusedForSize(server);
  const int64_t asked = serverCount(server, "chat_requests");
  ProcessResult second = runKestrum(dir, {"-u", server.url(), "-p", "2"});
  EXPECT_EQ(second.exitStatus, 0) << second.err;
  EXPECT_TRUE(has(second.err, "msg=\"Context size taken from the store\" context_tokens=4096"))
      << second.err;
  EXPECT_EQ(serverCount(server, "chat_requests"), asked) << second.out;
  EXPECT_EQ(refusedForSize(server), refused);
}

} // namespace
} // namespace kestrum
