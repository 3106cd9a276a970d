// The API key must not leave the process except in the Authorization header: not on standard
// output or standard error at the debug log level, not in the store, the vault archive or the
// CPU profile, whether the server accepts the key, refuses it, fails, or echoes the request
// back in its error reply.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "hostile_support.h"
#include "support/http_server.h"

namespace kestrum {
namespace {

using kestrum::testing::HttpServer;
using testing::has;
using testing::ProcessResult;
using testing::ScopedTempDir;
using testing::tailOf;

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
  // the text of every vault page hold none of `secrets`.
  void expectTheKeyNowhere(const std::vector<std::string>& secrets = {kKey}) {
    auto expectNone = [&](const std::string& text, const std::string& where) {
      for (const std::string& secret : secrets)
        EXPECT_FALSE(has(text, secret)) << secret << " in " << where << ":\n" << tailOf(text);
    };
    for (const auto& [name, text] : outputs)
      expectNone(text, name);
    size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("standin", 0) == 0) continue; // the server's own files
      expectNone(entry.path().string(), "a path");
      if (!entry.is_regular_file()) continue;
      ++files;
      expectNone(testing::readFile(entry.path()), entry.path().string());
      if (entry.path().extension() == ".zip") {
        ProcessResult pages = testing::runProcess({"unzip", "-p", entry.path().string()});
        ASSERT_EQ(pages.exitStatus, 0) << pages.err;
        EXPECT_FALSE(pages.out.empty());
        expectNone(pages.out, "a page of " + entry.path().string());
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
  EXPECT_EQ(r.exitStatus, 1) << r.err;
  EXPECT_TRUE(has(r.err, "level=ERROR msg=\"LLM endpoint refused the credentials")) << r.err;
  EXPECT_TRUE(has(r.err, "status 401: ")) << r.err;
  // The refused run made nothing; the regeneration needs a store, which an analysis makes.
  ASSERT_EQ(run("analysis", {"-ao", "-r", testing::kSampleTree, "-db", "s.bin"}).exitStatus, 0);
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
  HttpServer server([&](int fd, const std::string& request, const std::atomic<bool>& stopping) {
    return HttpServer::sendAll(fd, echoReply(request, served++ == 0), stopping);
  });
  ProcessResult r = run(
      "documentation run",
      {"-l", "debug", "-r", testing::kSampleTree, "-db", "s.bin", "-u", server.url(), "-p", "4"},
      {{"OPENAI_API_KEY", kKey}});
  ASSERT_FALSE(server.requests().empty());
  // The server did get the key, and its replies did quote it.
  EXPECT_TRUE(has(server.requests().back(), std::string("Authorization: Bearer ") + kKey));
  // The probe's 401 ended the run; the error quotes the reply.
  EXPECT_EQ(r.exitStatus, 1) << r.err;
  EXPECT_TRUE(has(r.err, "status 401: cannot serve this request:")) << r.err;
  EXPECT_TRUE(has(r.err, "Authorization: Bearer [redacted]")) << r.err;
  ASSERT_EQ(run("analysis", {"-ao", "-r", testing::kSampleTree, "-db", "s.bin"}).exitStatus, 0);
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
  HttpServer server([&](int fd, const std::string& request, const std::atomic<bool>& stopping) {
    const std::string body =
        nlohmann::json{
            {"choices", {{{"message", {{"content", ""}, {"reasoning_content", request}}}}}}}
            .dump();
    return HttpServer::sendAll(fd,
                               "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                               "Content-Length: " +
                                   std::to_string(body.size()) + "\r\n\r\n" + body,
                               stopping);
  });
  ProcessResult r = run(
      "documentation run",
      {"-l", "debug", "-r", testing::kSampleTree, "-db", "s.bin", "-u", server.url(), "-p", "2"},
      {{"OPENAI_API_KEY", kKey}});
  ASSERT_FALSE(server.requests().empty());
  EXPECT_TRUE(has(server.requests().back(), std::string("Authorization: Bearer ") + kKey));
  EXPECT_TRUE(has(r.out, "!!! DATA ANOMALY DETECTED !!!")) << r.out;
  EXPECT_TRUE(has(r.out, "Authorization: Bearer [redacted]")) << testing::tailOf(r.out);
  // The raw reply is debug output: below the debug level it is not printed at all.
  for (const char* level : {"info", "none"}) {
    r = run(std::string("run at ") + level, {"-l", level, "-r", testing::kSampleTree, "-db",
                                             "s.bin", "-u", server.url(), "-p", "2"});
    EXPECT_FALSE(has(r.out, "DATA ANOMALY")) << level << ": " << tailOf(r.out);
    EXPECT_FALSE(has(r.out, "Raw JSON")) << level;
  }
  expectTheKeyNowhere();
}

// Where the user puts the secret: after -k, in the URL's query, or in its user-info.
enum class Given { kFlag, kQuery, kUserInfo };

// How a server spells a secret it quotes: it replaces `key` with `spelled` in the JSON text it
// sends. `sent` is how the request carries a secret not given with -k.
struct EchoCase {
  std::string label;
  std::string key;
  std::string spelled;
  Given given = Given::kFlag;
  std::string sent;
};

std::string respelled(std::string text, const EchoCase& c) {
  for (size_t at = text.find(c.key); at != std::string::npos;
       at = text.find(c.key, at + c.spelled.size())) {
    text.replace(at, c.key.size(), c.spelled);
  }
  return text;
}

std::string httpReply(const char* status, const std::string& body) {
  return std::string("HTTP/1.1 ") + status + "\r\nContent-Type: application/json\r\n" +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The n-th reply of a server that quotes the head of each request (request line and headers)
// as JSON text, with the key spelled its own way: as the answer, as reasoning without an
// answer, or in an error reply, in turn. The answers reach the store and later prompts.
std::string echoInTurn(const std::string& request, const EchoCase& c, int n) {
  const std::string head = request.substr(0, request.find("\r\n\r\n"));
  const std::string quoted = respelled(nlohmann::json(head).dump(), c);
  if (n % 3 == 2) {
    return httpReply("400 Bad Request", respelled(nlohmann::json{{"error", head}}.dump(), c));
  }
  const nlohmann::json message =
      n % 3 == 0 ? nlohmann::json{{"content", quoted}}
                 : nlohmann::json{{"content", ""}, {"reasoning_content", quoted}};
  return httpReply("200 OK",
                   respelled(nlohmann::json{{"choices", {{{"message", message}}}}}.dump(), c));
}

std::string escapedEveryCharacter(const std::string& text) {
  std::string out;
  for (const char ch : text)
    out += fmt::format("\\u{:04x}", static_cast<unsigned char>(ch));
  return out;
}

TEST_F(Secrets, AKeyEchoedInAnySpellingIsMaskedInTheStoreTheVaultAndTheOutput) {
  const std::string slashPlus = "sk-abc/def+ghi/jkl==";
  const std::vector<EchoCase> cases = {
      {"as it is", kKey, kKey},
      {"slashes escaped", slashPlus, "sk-abc\\/def+ghi\\/jkl=="},
      {"unicode escapes", slashPlus, "sk-abc\\u002fdef\\u002bghi\\u002Fjkl\\u003d\\u003D"},
      {"every character escaped", kKey, escapedEveryCharacter(kKey)},
      {"in the URL's query", "qk-QUERY-SECRET-5e2a", "qk-QUERY-SECRET-5e2a", Given::kQuery,
       "?api_key=qk-QUERY-SECRET-5e2a/chat/completions"},
      // The HTTP client sends a URL's user-info as base64 of "alice:pw-in-url-99".
      {"in the URL's user-info", "YWxpY2U6cHctaW4tdXJsLTk5", "YWxpY2U6cHctaW4tdXJsLTk5",
       Given::kUserInfo, "Authorization: Basic YWxpY2U6cHctaW4tdXJsLTk5"},
  };
  std::vector<std::string> secrets{"pw-in-url-99"};
  for (size_t i = 0; i < cases.size(); ++i) {
    const EchoCase& c = cases[i];
    secrets.push_back(c.key);
    secrets.push_back(c.spelled);
    std::atomic<int> served{0};
    HttpServer server([&](int fd, const std::string& request, const std::atomic<bool>& stopping) {
      return HttpServer::sendAll(fd, echoInTurn(request, c, served++), stopping);
    });
    const std::string store = "s" + std::to_string(i) + ".bin";
    std::vector<std::string> args{"-l", "debug", "-r", testing::kSampleTree, "-db", store, "-u"};
    std::string url = server.url();
    if (c.given == Given::kQuery) url += "?api_key=" + c.key;
    if (c.given == Given::kUserInfo) url.insert(url.find("://") + 3, "alice:pw-in-url-99@");
    args.push_back(url);
    if (c.given == Given::kFlag) args.insert(args.end(), {"-k", c.key});
    ProcessResult r = run(c.label, args);
    ASSERT_FALSE(server.requests().empty()) << c.label;
    const std::string sent = c.given == Given::kFlag ? "Authorization: Bearer " + c.key : c.sent;
    EXPECT_TRUE(has(server.requests().back(), sent)) << c.label;
    // The echoes did arrive, in every place they go, and were masked there.
    EXPECT_TRUE(has(testing::readFile(dir.file(store)), "[redacted]")) << c.label;
    EXPECT_TRUE(has(r.out, "Raw JSON: ")) << c.label;
    EXPECT_TRUE(has(r.out, "[redacted]")) << c.label;
    EXPECT_TRUE(has(r.err, "status 400: ")) << c.label;
    EXPECT_TRUE(has(r.err, "[redacted]")) << c.label;
    if (c.given == Given::kQuery) {
      EXPECT_TRUE(has(r.err, "?api_key=[redacted]")) << tailOf(r.err);
    }
    r = run(c.label + ", export", {"-e", "vault" + std::to_string(i) + ".zip", "-db", store});
    ASSERT_EQ(r.exitStatus, 0) << c.label << ": " << r.err;
  }
  expectTheKeyNowhere(secrets);
}

// The arguments of a running process, as every user of the machine can read them.
std::string commandLineOf(pid_t pid) {
  std::string line = testing::readFile("/proc/" + std::to_string(pid) + "/cmdline");
  std::replace(line.begin(), line.end(), '\0', ' ');
  return line;
}

TEST_F(Secrets, AKeyGivenAsAFlagIsGoneFromTheCommandLineWhileTheProgramRuns) {
  ProcessResult r = run("analysis", {"-ao", "-r", testing::kSampleTree, "-db", "s.bin"});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  auto s = testing::loadStore(dir.file("s.bin"));
  ASSERT_TRUE(s.ok()) << s.error().message();
  const std::string id = std::to_string(s->Entities->begin()->first);
  const std::string url = "URL";
  struct Case {
    std::vector<std::string> args;
    std::string flagLeft; // what stays of the key's argument
  };
  const std::string k = kKey;
  const std::vector<Case> cases = {
      {{"-r", testing::kSampleTree, "-db", "s.bin", "-u", url, "-k", k}, " -k xxxx"},
      {{"-r", testing::kSampleTree, "-db", "s.bin", "-u", url, "-k=" + k}, " -k=xxxx"},
      {{"--api-key", k, "-db", "s.bin", "-u", url, "-r", testing::kSampleTree}, " --api-key xxxx"},
      {{"-db", "s.bin", "--api-key=" + k, "-u", url, "-r", testing::kSampleTree},
       " --api-key=xxxx"},
      {{"regen", "-id", id, "-database", "s.bin", "-url", url, "-api-key", k}, " -api-key xxxx"},
      {{"regen", "-id", id, "-url", url, "--api-key=" + k, "-database", "s.bin"},
       " --api-key=xxxx"},
  };
  for (Case c : cases) {
    std::atomic<bool> read{false};
    HttpServer server([&](int fd, const std::string&, const std::atomic<bool>& stopping) {
      // The program waits for this reply: its command line is read meanwhile.
      while (!read && !stopping)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return HttpServer::sendAll(fd, httpReply("400 Bad Request", "{}"), stopping);
    });
    std::replace(c.args.begin(), c.args.end(), url, server.url());
    const std::string label = c.args.front() + " " + c.flagLeft;
    testing::BackgroundProgram program(dir, "argv", c.args);
    ASSERT_TRUE(program.started());
    for (int i = 0; i < 6000 && server.requests().empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_FALSE(server.requests().empty()) << label;
    const std::string line = commandLineOf(program.pid());
    read = true;
    EXPECT_TRUE(has(server.requests().front(), std::string("Authorization: Bearer ") + kKey))
        << label;
    EXPECT_FALSE(has(line, kKey)) << line;
    EXPECT_TRUE(has(line, c.flagLeft)) << line;
    // The other arguments are left as they were.
    EXPECT_TRUE(has(line, " " + server.url() + " ")) << line;
    EXPECT_TRUE(has(line, " s.bin")) << line;
  }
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
  HttpServer server([&](int, const std::string&, const std::atomic<bool>&) {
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
