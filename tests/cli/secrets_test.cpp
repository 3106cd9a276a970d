// The API key must not leave the process except in the Authorization header: not on standard
// output or standard error at the debug log level, not in the store, the vault archive or the
// CPU profile, whether the server accepts the key, refuses it, fails, or echoes the request
// back in its error reply.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>

#include <nlohmann/json.hpp>

#include "hostile_support.h"
#include "raw_http_server.h"

namespace kestrum {
namespace {

using testing::has;
using testing::ProcessResult;
using testing::RawHttpServer;
using testing::ScopedTempDir;

namespace fs = std::filesystem;

constexpr const char* kKey = "sk-KESTRUM-SECRET-4f1c";

class Secrets : public ::testing::Test {
protected:
  // Runs the program in the test's directory and keeps what it wrote for the final check.
  ProcessResult run(const std::string& name, std::vector<std::string> args,
                    const std::map<std::string, std::string>& env = {}) {
    args.insert(args.begin(), testing::kestrumBinary());
    testing::ProcessOptions options = testing::runOptions(dir);
    for (const auto& [k, v] : env) {
      options.setEnv[k] = v;
      std::erase(options.unsetEnv, k);
    }
    ProcessResult r = testing::runProcess(args, options);
    EXPECT_FALSE(r.timedOut) << name;
    outputs.push_back({name + " stdout", r.out});
    outputs.push_back({name + " stderr", r.err});
    return r;
  }

  // Every output kept, every file the program left in the directory (name and content), and
  // the text of every vault page.
  void expectTheKeyNowhere() {
    for (const auto& [name, text] : outputs) {
      EXPECT_FALSE(has(text, kKey)) << name << ":\n" << text;
    }
    size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("standin", 0) == 0) continue; // the server's own files
      EXPECT_FALSE(has(entry.path().string(), kKey)) << entry.path();
      if (!entry.is_regular_file()) continue;
      ++files;
      EXPECT_FALSE(has(testing::readFile(entry.path()), kKey)) << entry.path();
      if (entry.path().extension() == ".zip") {
        ProcessResult pages = testing::runProcess({"unzip", "-p", entry.path().string()});
        ASSERT_EQ(pages.exitStatus, 0) << pages.err;
        EXPECT_FALSE(pages.out.empty());
        EXPECT_FALSE(has(pages.out, kKey)) << "a page of " << entry.path();
      }
    }
    EXPECT_GT(files, 0u);
  }

  ScopedTempDir dir;
  std::vector<std::pair<std::string, std::string>> outputs;
};

TEST_F(Secrets, AnAcceptedKeyAppearsNowhereAfterARunARegenerationAnExportAndAProfile) {
  testing::StandinProcess server(dir, "standin", {"--slots", "2", "--api-key", kKey});
  ASSERT_TRUE(server.running());
  // The slot probe is made too (-p is left to auto-detection) and carries the key.
  ProcessResult r = run("documentation run", {"-l", "debug", "-profile", "-r", testing::kSampleTree,
                                              "-db", "s.bin", "-u", server.url(), "-k", kKey});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_TRUE(has(r.err, "msg=\"Auto-detected LLM slots\"")) << r.err;
  ASSERT_TRUE(fs::exists(dir.file("cpu.prof")));
  auto s = testing::loadStore(dir.file("s.bin"));
  ASSERT_TRUE(s.ok()) << s.error().message();
  ASSERT_FALSE(s->Analysis.OverallSummary.empty()) << "the server did not accept the key";
  const int64_t id = s->Entities->begin()->first;

  r = run("regeneration",
          {"regen", "-id", std::to_string(id), "-database", "s.bin", "-url", server.url()},
          {{"OPENAI_API_KEY", kKey}});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_TRUE(has(r.out, "Regeneration complete.")) << r.out;

  r = run("export", {"-l", "debug", "-e", "vault.zip", "-db", "s.bin", "-k", kKey});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  ASSERT_TRUE(fs::exists(dir.file("vault.zip")));
  expectTheKeyNowhere();
}

TEST_F(Secrets, ARefusedKeyAppearsNowhere) {
  testing::StandinProcess server(dir, "standin", {"--slots", "2", "--api-key", "another-key"});
  ASSERT_TRUE(server.running());
  ProcessResult r = run("documentation run", {"-l", "debug", "-r", testing::kSampleTree, "-db",
                                              "s.bin", "-u", server.url(), "-k", kKey});
  EXPECT_TRUE(has(r.err, "status 401: ")) << r.err;
  EXPECT_TRUE(has(r.err, "msg=\"Failed to detect LLM slots")) << r.err;
  auto s = testing::loadStore(dir.file("s.bin"));
  ASSERT_TRUE(s.ok()) << s.error().message();
  r = run("regeneration", {"regen", "-id", std::to_string(s->Entities->begin()->first), "-database",
                           "s.bin", "-url", server.url(), "-api-key", kKey});
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_TRUE(has(r.err, "Regeneration failed: status 401: ")) << r.err;
  expectTheKeyNowhere();
}

// A server that fails and writes the whole request, headers included, into its error reply:
// 500 for the first request, 401 for every later one.
std::string echoReply(const std::string& request, bool first) {
  const std::string body = "cannot serve this request:\n" + request;
  return std::string(first ? "HTTP/1.1 500 Internal Server Error" : "HTTP/1.1 401 Unauthorized") +
         "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

TEST_F(Secrets, AKeyEchoedByAFailingServerIsNotRepeated) {
  std::atomic<int> served{0};
  RawHttpServer server([&](int fd, const std::string& request, const std::atomic<bool>& stopping) {
    return RawHttpServer::sendAll(fd, echoReply(request, served++ == 0), stopping);
  });
  ProcessResult r = run(
      "documentation run",
      {"-l", "debug", "-r", testing::kSampleTree, "-db", "s.bin", "-u", server.url(), "-p", "4"},
      {{"OPENAI_API_KEY", kKey}});
  ASSERT_FALSE(server.requests().empty());
  // The server did get the key, and its replies did quote it.
  EXPECT_TRUE(has(server.requests().back(), std::string("Authorization: Bearer ") + kKey));
  EXPECT_TRUE(has(r.err, "status 401: cannot serve this request:")) << r.err;
  EXPECT_TRUE(has(r.err, "Authorization: Bearer [redacted]")) << r.err;
  auto s = testing::loadStore(dir.file("s.bin"));
  ASSERT_TRUE(s.ok()) << s.error().message();
  r = run("regeneration", {"regen", "-id", std::to_string(s->Entities->begin()->first), "-database",
                           "s.bin", "-url", server.url(), "-api-key", kKey});
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_TRUE(has(r.err, "Regeneration failed: status 401: cannot serve")) << r.err;
  expectTheKeyNowhere();
}

// A reply with reasoning and no content is printed raw on standard output; this server puts
// the request it got, headers and all, into that reasoning.
TEST_F(Secrets, TheDataAnomalyPrintDoesNotRepeatAnEchoedKey) {
  RawHttpServer server([&](int fd, const std::string& request, const std::atomic<bool>& stopping) {
    const std::string body =
        nlohmann::json{
            {"choices", {{{"message", {{"content", ""}, {"reasoning_content", request}}}}}}}
            .dump();
    return RawHttpServer::sendAll(fd,
                                  "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                  "Content-Length: " +
                                      std::to_string(body.size()) + "\r\n\r\n" + body,
                                  stopping);
  });
  ProcessResult r = run("documentation run",
                        {"-r", testing::kSampleTree, "-db", "s.bin", "-u", server.url(), "-p", "2"},
                        {{"OPENAI_API_KEY", kKey}});
  ASSERT_FALSE(server.requests().empty());
  EXPECT_TRUE(has(server.requests().back(), std::string("Authorization: Bearer ") + kKey));
  EXPECT_TRUE(has(r.out, "!!! DATA ANOMALY DETECTED !!!")) << r.out;
  EXPECT_TRUE(has(r.out, "Authorization: Bearer [redacted]")) << testing::tailOf(r.out);
  expectTheKeyNowhere();
}

TEST_F(Secrets, CredentialsInTheServerUrlAreMaskedInEveryLogRecord) {
  testing::StandinProcess server(dir, "standin", {"--slots", "2"});
  ASSERT_TRUE(server.running());
  std::string url = server.url();
  url.insert(url.find("://") + 3, "alice:pw-in-url-77@");
  ProcessResult r = run("documentation run",
                        {"-l", "debug", "-r", testing::kSampleTree, "-db", "s.bin", "-u", url});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_TRUE(has(r.err, "msg=\"Auto-detected LLM slots\" url=http://[redacted]@")) << r.err;
  EXPECT_FALSE(has(r.err + r.out, "pw-in-url-77")) << r.err;
  EXPECT_FALSE(has(r.err + r.out, "alice")) << r.err;
}

TEST_F(Secrets, AKeyWithALineBreakIsRefusedBeforeAnythingIsSent) {
  std::atomic<int> served{0};
  RawHttpServer server([&](int, const std::string&, const std::atomic<bool>&) {
    ++served;
    return false;
  });
  struct Case {
    std::string label;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
  };
  const std::string injected = "sk-abc\r\nX-Injected: 1";
  const std::vector<Case> cases = {
      {"flag, documentation run", {"-r", testing::kSampleTree, "-u", server.url(), "-k", injected}},
      {"environment, documentation run",
       {"-r", testing::kSampleTree, "-u", server.url()},
       {{"OPENAI_API_KEY", "sk-abc\n"}}},
      {"environment, regeneration",
       {"regen", "-id", "7", "-url", server.url()},
       {{"OPENAI_API_KEY", "sk-abc\rX: y"}}},
  };
  for (const Case& c : cases) {
    ProcessResult r = run(c.label, c.args, c.env);
    EXPECT_EQ(r.exitStatus, 2) << c.label << ": " << r.err;
    EXPECT_TRUE(has(r.err, "error: the API key contains a line break (CR or LF)")) << r.err;
  }
  EXPECT_EQ(served.load(), 0);
  EXPECT_FALSE(fs::exists(dir.file("outputs/kestrum.bin")));
}

// A stand-in cppcheck that writes its whole environment where the test can read it.
TEST_F(Secrets, LintersDoNotSeeTheKey) {
  fs::create_directories(dir.path() / "bin");
  const fs::path tool = dir.path() / "bin" / "cppcheck";
  {
    std::ofstream out(tool);
    out << "#!/bin/sh\nenv > \"" << dir.file("linter-env") << "\"\n";
  }
  fs::permissions(tool, fs::perms::owner_all);
  testing::ProcessOptions options = testing::runOptions(dir);
  options.setEnv["PATH"] = dir.file("bin") + ":/usr/bin:/bin";
  options.setEnv["OPENAI_API_KEY"] = kKey;
  options.setEnv["KESTRUM_TEST_KEY_COPY"] = kKey;
  std::erase(options.unsetEnv, "OPENAI_API_KEY");
  ProcessResult r = testing::runProcess(
      {testing::kestrumBinary(), "-ao", "-r", testing::kSampleTree, "-db", "s.bin"}, options);
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  const std::string env = testing::readFile(dir.file("linter-env"));
  ASSERT_TRUE(has(env, "PATH=")) << env;
  EXPECT_FALSE(has(env, "OPENAI_API_KEY")) << env;
  EXPECT_FALSE(has(env, kKey)) << env;
}

} // namespace
} // namespace kestrum
