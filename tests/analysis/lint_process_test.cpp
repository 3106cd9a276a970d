// The linter child runner against real processes: hangs, processes left behind holding the
// output, floods, and the environment a child sees.
#include <signal.h>
#include <sys/types.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../fixtures/lint/lint_fixture.h"
#include "analysis/lint_process.h"
#include "support/log_capture.h"

namespace kestrum::analysis {
namespace {

using kestrum::testing::LogCapture;
using lintfixture::ScopedEnv;
using ::testing::HasSubstr;
using ::testing::Not;

// Whether process `pid` is gone (or a zombie nobody reaped yet, which runs no code).
bool gone(pid_t pid) {
  // A pid whose /proc stat file is missing or empty is taken as gone.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  // The state letter follows the command name's closing parenthesis and one space; the name itself
  // may hold ")" or spaces, so the last ")" is searched for.
  const size_t close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

// Waits (up to a generous bound) for a killed process to disappear: SIGKILL is delivered
// asynchronously.
bool becomesGone(pid_t pid) {
  // Killed processes can take time to vanish on a loaded machine, so the wait polls every 10 ms up
  // to 60 s before giving up.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!gone(pid)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

pid_t readPid(const std::string& file) {
  std::ifstream in(file);
  long pid = 0;
  in >> pid;
  // Gives 0 when the file is missing or holds no number, since pid starts at 0.
  return static_cast<pid_t>(pid);
}

class ChildRunTest : public ::testing::Test {
protected:
  ChildRun sh(const std::string& script, const ChildLimits& limits = {}) {
    // Each script runs through "sh -c" with the temporary directory as working directory, so files
    // it writes, such as "grandchild", land in tmp_.
    return runChild({"sh", "-c", script}, tmp_.path().string(), limits);
  }
  std::string file(const std::string& name) const { return tmp_.file(name); }

  ::kestrum::testing::ScopedTempDir tmp_;
};

TEST_F(ChildRunTest, AChildThatNeverEndsIsKilledWithItsGroupAtTheTimeLimit) {
  ChildLimits limits;
  limits.timeout = std::chrono::seconds(1);
  // The backgrounded sleep shares the shell's process group; exec makes the shell itself the
  // second sleep, so only the time limit can end the run.
  const ChildRun run =
      sh("sleep 1000 & echo $! > grandchild; echo started; exec sleep 1000", limits);
  EXPECT_TRUE(run.timedOut);
  EXPECT_EQ(run.failure, "timed out after 1s");
  // Output written before the kill is kept.
  EXPECT_EQ(run.out, "started\n");
  const pid_t grandchild = readPid(file("grandchild"));
  ASSERT_GT(grandchild, 0);
  // The grandchild was never signalled on its own, so its death shows the whole process group was
  // killed.
  EXPECT_TRUE(becomesGone(grandchild));
}

TEST_F(ChildRunTest, AProcessLeftHoldingTheOutputDoesNotStallTheRun) {
  // No time limit at all: only the child's own exit may end the wait.
  const ChildRun run = sh("sleep 1000 & echo $! > daemon; echo report; exit 3");
  EXPECT_FALSE(run.timedOut);
  // leftBehind records that a process still held the output, and the daemon is then killed.
  EXPECT_TRUE(run.leftBehind);
  EXPECT_EQ(run.out, "report\n");
  EXPECT_EQ(run.failure, "exit status 3");
  EXPECT_TRUE(becomesGone(readPid(file("daemon"))));
}

TEST_F(ChildRunTest, OutputBeyondTheLimitIsCutAndTheChildStopped) {
  ChildLimits limits;
  limits.maxOutputBytes = 1 << 20;
  const ChildRun run = sh("echo $$ > pid; echo first; exec yes", limits);
  EXPECT_TRUE(run.truncated);
  // The limit counts both streams together: exactly 1 MiB across out and err, after which the
  // endless "yes" is killed.
  EXPECT_EQ(run.out.size() + run.err.size(), size_t{1} << 20);
  EXPECT_TRUE(run.out.starts_with("first\ny\ny\n"));
  EXPECT_EQ(run.failure, "signal: Killed");
}

TEST_F(ChildRunTest, BothStreamsAreReadWholeWhenTheChildEndsNormally) {
  // 2000 lines to each stream, so a runner that read one stream to its end before the other could
  // block.
  const ChildRun run = sh("i=0; while [ $i -lt 2000 ]; do echo out$i; echo err$i >&2; "
                          "i=$((i+1)); done; exit 0");
  EXPECT_FALSE(run.failed());
  EXPECT_FALSE(run.truncated || run.leftBehind || run.timedOut);
  EXPECT_THAT(run.out, HasSubstr("out1999\n"));
  EXPECT_THAT(run.err, HasSubstr("err1999\n"));
}

TEST_F(ChildRunTest, SignalsThisProcessBlocksAreNotBlockedInTheChild) {
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  // SIGTERM is blocked in this thread before the start; the child must begin with an empty mask or
  // "kill -TERM $$" would not end the shell.
  pthread_sigmask(SIG_BLOCK, &block, &old);
  const ChildRun run = sh("kill -TERM $$; sleep 1000");
  // The old mask comes back at once so the rest of the process is not left blocking SIGTERM.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  EXPECT_EQ(run.failure, "signal: Terminated");
}

TEST_F(ChildRunTest, TheKeyNeverReachesTheChildEnvironment) {
  ScopedEnv key("OPENAI_API_KEY", "sk-env-secret");
  ScopedEnv copy("SOME_OTHER_NAME", "sk-flag-secret");
  ScopedEnv harmless("KESTRUM_TEST_VISIBLE", "yes");
  // Registered before the source variable is set to another value: a name registered this way
  // stays hidden whatever it holds later, and any variable holding the registered value is hidden
  // too.
  hideFromChildren("KESTRUM_TEST_KEY_SOURCE", "sk-flag-secret");
  ScopedEnv source("KESTRUM_TEST_KEY_SOURCE", "other-value");
  const ChildRun run = runChild({"env"}, tmp_.path().string());
  ASSERT_FALSE(run.failed()) << run.failure;
  EXPECT_THAT(run.out, HasSubstr("KESTRUM_TEST_VISIBLE=yes\n"));
  EXPECT_THAT(run.out, Not(HasSubstr("OPENAI_API_KEY")));
  // No "sk-" text at all shows both the API key variable and SOME_OTHER_NAME, which only copies
  // the registered value, were dropped.
  EXPECT_THAT(run.out, Not(HasSubstr("sk-")));
  EXPECT_THAT(run.out, Not(HasSubstr("KESTRUM_TEST_KEY_SOURCE")));
}

TEST_F(ChildRunTest, NothingStartsOnceRunningChildrenWereKilled) {
  // Last in this binary's order on purpose: the stop is for the rest of the process.
  std::thread killer;
  ChildLimits limits;
  // A ten-minute limit, so only killRunningChildren can end the run within the test.
  limits.timeout = std::chrono::minutes(10);
  // The run ends only through killRunningChildren, called once the child has said it runs.
  ChildRun run;
  std::thread runner([&] { run = sh("echo up > up; exec sleep 1000", limits); });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Waits for the child to write "up" so the kill comes after it has started, bounded at 60 s.
  while (!std::filesystem::exists(file("up")) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Called from the main thread while the runner thread is blocked inside runChild.
  killRunningChildren();
  runner.join();
  EXPECT_FALSE(run.timedOut);
  EXPECT_EQ(run.failure, "signal: Killed");
  // After the kill no child may start again in this process: the run fails at once with empty
  // output.
  const ChildRun later = sh("echo never");
  EXPECT_EQ(later.out, "");
  EXPECT_THAT(later.failure, HasSubstr("cannot start sh"));
}

TEST(LintTimeoutTest, ReadsSecondsFromTheEnvironment) {
  struct Case {
    const char* value;
    std::chrono::milliseconds want;
  };
  // Only a positive whole number of seconds is used; empty, zero, negative, fractional,
  // non-numeric or overflowing values fall back to 30 minutes.
  const std::vector<Case> cases = {
      {"", std::chrono::minutes(30)},
      {"45", std::chrono::seconds(45)},
      {"0", std::chrono::minutes(30)},
      {"-5", std::chrono::minutes(30)},
      {"1.5", std::chrono::minutes(30)},
      {"ten", std::chrono::minutes(30)},
      {"99999999999999999999", std::chrono::minutes(30)},
  };
  for (const Case& c : cases) {
    ScopedEnv env("KESTRUM_LINT_TIMEOUT", c.value);
    EXPECT_EQ(lintTimeout(), c.want) << c.value;
  }
}

TEST(UsableRunTest, LogsEachLimitAndDropsOnlyATimedOutRun) {
  ChildRun timedOut;
  timedOut.timedOut = true;
  timedOut.failure = "timed out after 1s";
  ChildRun cut;
  cut.truncated = true;
  cut.out = "abc";
  LogCapture log;
  // A timed-out run is dropped, with a warning carrying its failure text.
  EXPECT_FALSE(usableRun("cppcheck", "src", timedOut));
  // A cut run is still used, with a warning; here limit_bytes=3 matches the three captured bytes
  // of out.
  EXPECT_TRUE(usableRun("golangci-lint", "src", cut));
  EXPECT_THAT(log.records(),
              ::testing::ElementsAre(
                  "level=WARN msg=\"Linter timed out; its process group was killed and its "
                  "findings dropped\" linter=cppcheck root=src error=\"timed out after 1s\"",
                  "level=WARN msg=\"Linter output exceeded the limit; reading what was "
                  "captured\" linter=golangci-lint root=src limit_bytes=3"));
}

} // namespace
} // namespace kestrum::analysis
