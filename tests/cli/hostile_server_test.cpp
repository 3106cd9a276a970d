// Documentation runs against chat servers that misbehave: one that accepts and never answers,
// one whose reply body never ends, one that answers with 10 MB of JSON. The run must end within
// its time limits, keep its memory bounded, report the failures as the system does and keep
// the store it had.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "hostile_support.h"
#include "store/manager.h"
#include "support/http_server.h"

namespace kestrum {
namespace {

using kestrum::testing::HttpServer;
using testing::countOf;
using testing::has;
using testing::ScopedTempDir;

// A run of the program with its output in files and its peak memory measured.
struct MeasuredRun {
  int exitStatus = -1;
  bool timedOut = false;
  long maxRssKiB = 0;
  std::string err;
};

// AddressSanitizer keeps up to 256 MiB of freed memory from reuse to catch late accesses;
// held small, the peak is the program's own.
const std::string kSmallQuarantine = "quarantine_size_mb=4";

MeasuredRun runMeasured(const ScopedTempDir& dir, std::vector<std::string> args,
                        std::chrono::seconds limit,
                        const std::vector<std::pair<std::string, std::string>>& env = {}) {
  args.insert(args.begin(), testing::kestrumBinary());
  const std::string errPath = dir.file("run.err");
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int out = ::open(dir.file("run.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || err < 0 || ::chdir(dir.path().c_str()) != 0) ::_exit(126);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::unsetenv("OPENAI_API_KEY");
    ::unsetenv("KESTRUM_MODEL_NAME");
    ::setenv("PATH", "/nonexistent", 1);
    const char* asan = std::getenv("ASAN_OPTIONS");
    ::setenv(
        "ASAN_OPTIONS",
        (asan == nullptr ? kSmallQuarantine : std::string(asan) + ":" + kSmallQuarantine).c_str(),
        1);
    for (const auto& [name, value] : env)
      ::setenv(name.c_str(), value.c_str(), 1);
    std::vector<char*> argv;
    for (auto& a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  MeasuredRun run;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  rusage usage{};
  while (::wait4(pid, &status, WNOHANG, &usage) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      run.timedOut = true;
      ::kill(pid, SIGKILL);
      ::wait4(pid, &status, 0, &usage);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  run.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.maxRssKiB = usage.ru_maxrss;
  run.err = testing::readFile(errPath);
  return run;
}

// A store of the sample documented by the stand-in, made once; runs resumed from it at the
// audit phase send exactly one guarded query: the store forgets what its audit was made from,
// so the unchanged audit is not simply kept.
const std::string& documentedStore() {
  static const std::string bytes = [] {
    ScopedTempDir dir;
    testing::StandinProcess standin(dir, "standin", {"--slots", "2"});
    EXPECT_TRUE(standin.running());
    testing::ProcessResult r =
        testing::runProcess({testing::kestrumBinary(), "-r", testing::kSampleTree, "-db", "s.bin",
                             "-u", standin.url(), "-p", "2"},
                            testing::runOptions(dir));
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    auto manager = store::Manager::NewManager(dir.file("s.bin"));
    EXPECT_TRUE(manager.ok());
    auto s = manager->Load();
    EXPECT_TRUE(s.ok() && s->InputHashes && s->InputHashes->erase("project") == 1);
    EXPECT_TRUE(manager->Save(*s).ok());
    return testing::readFile(dir.file("s.bin"));
  }();
  return bytes;
}

std::vector<std::string> auditRun(const std::string& url, const std::string& timeout) {
  return {"-r",   testing::kSampleTree, "-db", "s.bin", "-u", url, "-p", "1", "-sp", "5", "-to",
          timeout};
}

// The audit of the documented store.
std::string documentedAudit() {
  ScopedTempDir dir;
  dir.write("s.bin", documentedStore());
  auto s = testing::loadStore(dir.file("s.bin"));
  EXPECT_TRUE(s.ok());
  return s.ok() ? s->Analysis.OverallSummary : "";
}

// After a failed audit the store still loads with every summary of the earlier run, the
// earlier audit included: a failed query never replaces a result.
void expectStoreAfterFailedAudit(const ScopedTempDir& dir) {
  auto s = testing::loadStore(dir.file("s.bin"));
  ASSERT_TRUE(s.ok()) << s.error().message();
  ASSERT_EQ(s->Entities->size(), 9u);
  for (const auto& [id, e] : *s->Entities) {
    if (e->EntityType == "namespace") continue; // documented through its members
    EXPECT_FALSE(e->Phase1Summary.value_or("").empty()) << e->Name;
  }
  EXPECT_FALSE(s->Analysis.OverallSummary.empty());
  EXPECT_EQ(s->Analysis.OverallSummary, documentedAudit());
}

// The longest line of a log.
size_t longestLine(const std::string& text) {
  size_t longest = 0;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    longest = std::max(longest, end - at);
    at = end + 1;
  }
  return longest;
}

// The requests a server got for `path`: the chat requests, or the counts of their prompts'
// tokens (llama.cpp's /tokenize) that go before them while the context size is known.
size_t requestsFor(const HttpServer& server, const std::string& path = "/v1/chat/completions") {
  const std::vector<std::string> paths = server.paths();
  return static_cast<size_t>(std::count(paths.begin(), paths.end(), path));
}

bool holdUntilStopped(int, const std::string&, const std::atomic<bool>& stopping) {
  while (!stopping)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return false;
}

TEST(HostileServer, AServerThatNeverAnswersIsBoundedByTheTimeout) {
  ScopedTempDir dir;
  dir.write("s.bin", documentedStore());
  HttpServer server(holdUntilStopped);
  // No reply headers within the time limit is a failure to reach the endpoint: three attempts
  // of one second each, with pauses of 2 and 4 seconds between them and none after the last,
  // and the audit fails: about 9 seconds, after the slot probe's one. The store holds the
  // context size, so each attempt counts the prompt's tokens first; with no reply to that
  // the attempt ends there, without a chat request. Three failures in a row leave the endpoint
  // in the pool.
  MeasuredRun r = runMeasured(dir, auditRun(server.url(), "1"), std::chrono::seconds(150));
  ASSERT_FALSE(r.timedOut) << testing::tailOf(r.err);
  EXPECT_EQ(r.exitStatus, 3) << r.err; // finished, the audit failed
  EXPECT_EQ(requestsFor(server, "/tokenize"), 3u);
  EXPECT_EQ(requestsFor(server), 0u);
  EXPECT_EQ(countOf(r.err, "level=WARN msg=\"LLM query attempt failed, retrying\""), 2u) << r.err;
  EXPECT_FALSE(has(r.err, "msg=\"LLM endpoint removed from the pool")) << r.err;
  EXPECT_EQ(countOf(r.err, "level=ERROR msg=\"LLM query failed after maximum retries\" "
                           "error=\"Post \\\"" +
                               server.url("/tokenize") + "\\\": Operation timed out after "),
            1u)
      << r.err;
  EXPECT_TRUE(has(r.err, "level=WARN msg=\"LLM query failed\" project=")) << r.err;
  EXPECT_FALSE(has(r.err, "msg=\"Documentation complete\"")) << r.err;
  expectStoreAfterFailedAudit(dir);
}

// Replies whose body never ends: after the head, the same block again and again until the
// client goes away.
struct EndlessCase {
  const char* name;
  std::string head;
  std::string opening; // first bytes of the body
  bool chunked;
  int slots;                       // -p
  size_t replyLimit;               // KESTRUM_MAX_REPLY_BYTES; 0: the default
  size_t requests;                 // sent by the one guarded query of an audit; 0: a whole run
  std::vector<std::string> errors; // the error the queries end with starts with one of these
};

bool sendEndless(int fd, const EndlessCase& c, const std::atomic<bool>& stopping) {
  auto frame = [&](const std::string& data) {
    if (!c.chunked) return data;
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return size + data + "\r\n";
  };
  if (!HttpServer::sendAll(fd, c.head + frame(c.opening), stopping)) return false;
  const std::string block = frame(std::string(1 << 16, 'x'));
  while (HttpServer::sendAll(fd, block, stopping)) {
  }
  return false;
}

// What the program takes before any reply arrives (under AddressSanitizer, its shadow memory
// included: about 90 MiB), with room to spare.
constexpr long kProgramKiB = 256L << 10;

#if defined(__SANITIZE_THREAD__)
#define KESTRUM_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KESTRUM_TSAN 1
#endif
#endif
#ifdef KESTRUM_TSAN
// ThreadSanitizer's shadow and metadata take several times the memory the program touches.
constexpr long kSanitizerFactor = 4;
#else
constexpr long kSanitizerFactor = 1;
#endif

// One reply per slot in flight, each within the reply limit; twice that covers a body's buffer
// and an error reply's text copied from it.
long memoryBoundKiB(const EndlessCase& c) {
  const size_t limit = c.replyLimit != 0 ? c.replyLimit : size_t{16} << 20;
  return kSanitizerFactor * (kProgramKiB + static_cast<long>(c.slots * 2 * (limit >> 10)));
}

std::vector<std::string> endlessRun(const EndlessCase& c, const std::string& url) {
  // A time limit that a reply at the size limit rarely reaches; where it does, it ends the
  // exchange as well.
  const std::string timeout = "30";
  if (c.requests != 0) return auditRun(url, timeout);
  return {"-r", testing::kSampleTree,    "-db", "s.bin", "-u", url,
          "-p", std::to_string(c.slots), "-to", timeout};
}

// Whichever comes first, the reply's size limit or its time limit, ends the exchange: the run
// ends, its memory stays within one reply limit per slot, and the log says which.
TEST(HostileServer, AnEndlessReplyBodyEndsWithBoundedMemoryAndTheLogSaysWhy) {
  const std::string chunkedHead =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string answerOpening = R"({"choices":[{"message":{"role":"assistant","content":")";
  const std::string failed = "level=ERROR msg=\"LLM query failed after maximum retries\" ";
  const std::vector<std::string> cutOff = {
      failed + "error=\"reading reply body: Operation timed out after ",
      failed + "error=\"reply body larger than "};
  const EndlessCase cases[] = {
      // Each of the three exchanges is cut off and retried at once.
      {"chunked answer", chunkedHead, answerOpening, true, 1, 0, 3, cutOff},
      // Not retried; what arrived is the error text, cut short.
      {"error status with a huge length",
       "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\n"
       "Content-Length: 1000000000000\r\n\r\n",
       "no such model: ",
       false,
       1,
       0,
       1,
       {failed + "error=\"status 404: no such model: xxxx"}},
      // Four replies in flight at once, under a limit set by the environment.
      {"chunked answers on four slots", chunkedHead, answerOpening, true, 4, size_t{4} << 20, 0,
       cutOff},
  };
  for (const EndlessCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir dir;
    if (c.requests != 0) dir.write("s.bin", documentedStore());
    HttpServer server([&](int fd, const std::string&, const std::atomic<bool>& stopping) {
      return sendEndless(fd, c, stopping);
    });
    std::vector<std::pair<std::string, std::string>> env;
    if (c.replyLimit != 0)
      env.emplace_back("KESTRUM_MAX_REPLY_BYTES", std::to_string(c.replyLimit));
    MeasuredRun r = runMeasured(dir, endlessRun(c, server.url()), std::chrono::seconds(600), env);
    ASSERT_FALSE(r.timedOut) << testing::tailOf(r.err);
    EXPECT_EQ(r.exitStatus, 3) << testing::tailOf(r.err);
    if (c.requests != 0) {
      EXPECT_EQ(requestsFor(server), c.requests);
    }
    size_t why = 0;
    for (const std::string& error : c.errors)
      why += countOf(r.err, error);
    EXPECT_GE(why, 1u) << testing::tailOf(r.err);
    EXPECT_EQ(why, countOf(r.err, failed)) << testing::tailOf(r.err);
    EXPECT_TRUE(has(r.err, "msg=\"Documentation incomplete;")) << testing::tailOf(r.err);
    if (c.requests != 0) {
      EXPECT_TRUE(has(r.err, "level=WARN msg=\"LLM query failed\" project="))
          << testing::tailOf(r.err);
    }
    EXPECT_LT(r.maxRssKiB, memoryBoundKiB(c)) << "peak memory in KiB";
    // No record carries the stream: an error quotes at most 64 KiB of a reply.
    EXPECT_LT(longestLine(r.err), size_t{70} << 10);
    if (c.requests != 0) expectStoreAfterFailedAudit(dir);
    std::printf("%s: %zu requests, peak memory %ld MiB (bound %ld MiB), log %zu bytes\n", c.name,
                server.requests().size(), r.maxRssKiB / 1024, memoryBoundKiB(c) / 1024,
                r.err.size());
  }
}

std::string withLength(const std::string& statusLine, const std::string& body) {
  return statusLine +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

TEST(HostileServer, TenMegabytesOfJsonAreReadWholeOrRejectedWithTheSystemsError) {
  const std::string text(10 << 20, 'a');
  const std::string answer =
      R"({"choices":[{"message":{"role":"assistant","content":")" + text + R"("}}]})";
  const std::string mistyped = R"({"choices":")" + text + R"("})";
  const std::string errorBody = R"({"error":{"message":")" + text + R"(","code":400}})";
  struct Case {
    const char* name;
    std::string reply;
    size_t requests;
    bool answered;
    std::string logged; // a record the run writes
  } cases[] = {
      {"an answer", withLength("HTTP/1.1 200 OK", answer), 1, true,
       "level=INFO msg=\"Completed project kestrumation\""},
      {"choices of the wrong type", withLength("HTTP/1.1 200 OK", mistyped), 3, false,
       "level=ERROR msg=\"LLM query failed after maximum retries\" error=\"invalid JSON reply: "},
      {"an error object", withLength("HTTP/1.1 400 Bad Request", errorBody), 1, false,
       "level=ERROR msg=\"LLM query failed after maximum retries\" error=\"status 400: "
       "{\\\"error\\\":{\\\"message\\\":\\\"aaaa"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir dir;
    dir.write("s.bin", documentedStore());
    HttpServer server([&](int fd, const std::string&, const std::atomic<bool>& stopping) {
      return HttpServer::sendAll(fd, c.reply, stopping);
    });
    MeasuredRun r = runMeasured(dir, auditRun(server.url(), "60"), std::chrono::seconds(120));
    ASSERT_FALSE(r.timedOut) << testing::tailOf(r.err);
    EXPECT_EQ(r.exitStatus, c.answered ? 0 : 3) << testing::tailOf(r.err);
    EXPECT_EQ(requestsFor(server), c.requests);
    EXPECT_TRUE(has(r.err, c.logged)) << testing::tailOf(r.err);
    EXPECT_LT(longestLine(r.err), size_t{70} << 10);
    auto s = testing::loadStore(dir.file("s.bin"));
    ASSERT_TRUE(s.ok()) << s.error().message();
    if (c.answered) {
      // An answer over 1 MiB is kept cut at 1 MiB, with a warning.
      EXPECT_EQ(s->Analysis.OverallSummary, text.substr(0, size_t{1} << 20));
      EXPECT_TRUE(has(r.err, "msg=\"Reply text longer than the limit; stored truncated\""))
          << testing::tailOf(r.err);
    } else {
      EXPECT_EQ(s->Analysis.OverallSummary, documentedAudit());
    }
  }
}

} // namespace
} // namespace kestrum
