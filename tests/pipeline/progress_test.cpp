#include "pipeline/progress.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "base/log.h"

#include "phase_fixture.h"

namespace kestrum::pipeline {
namespace {

using phasetest::PhaseHarness;

TEST(ProgressLine, NamePaddedCountsAndPercent) {
  EXPECT_EQ(progressLine("Phase 1: Summary", 7, 8), "\rPhase 1: Summary     [7/8]  87.5%   ");
  EXPECT_EQ(progressLine("Phase 3: File Summary", 1, 3), "\rPhase 3: File Summary [1/3]  33.3%   ");
  EXPECT_EQ(progressLine("x", 0, 0), "");
  EXPECT_EQ(progressLine("x", 3, -1), "");
}

// Runs in the child process on the pseudo-terminal: a display with 7 of 8 items done,
// stopped after a few ticks of a short period; then a display with total 0.
TEST(ProgressChild, DISABLED_Display) {
  // Disabled: started only by runOnTerminal, as the child on the pseudo-terminal.
  PhaseHarness h;
  h.d->total = 8;
  h.d->completed = 7;
  startProgressWithPeriod(*h.d, "Phase 1: Summary", std::chrono::milliseconds(50));
  // However slowly the display thread gets to run on a busy machine, the line is drawn at
  // least once before the display stops.
  for (int i = 0; i < 6000 && !base::statusLineShown(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  StopProgress(*h.d);
  h.d->total = 0;
  startProgressWithPeriod(*h.d, "Phase 4: Folders", std::chrono::milliseconds(50));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  StopProgress(*h.d);
}

// Everything the child writes on the terminal, until it exits.
std::string runOnTerminal() {
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    // The child's standard output stays the terminal too; only standard error matters.
    execl("/proc/self/exe", "progress_test", "--gtest_filter=ProgressChild.DISABLED_Display",
          "--gtest_also_run_disabled_tests", static_cast<char*>(nullptr));
    _exit(127);
  }
  EXPECT_GT(pid, 0);
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 30000) <= 0) break;
    ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break; // EIO once the child has gone
    out.append(buf, static_cast<size_t>(n));
  }
  close(master);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  return out;
}

TEST(Progress, OnATerminalTheLineIsRewrittenAndEndedByStop) {
  const std::string out = runOnTerminal();
  // The terminal turns "\n" into "\r\n".
  const std::string start = "Starting Phase 1: Summary [Total Items: 8]...\r\n";
  // Each tick erases the line and draws it again.
  const std::string line = "\r\033[KPhase 1: Summary     [7/8]  87.5%   ";
  const size_t at = out.find(start);
  ASSERT_NE(at, std::string::npos) << out;
  const size_t firstLine = out.find(line, at);
  ASSERT_NE(firstLine, std::string::npos) << out;
  const size_t second = out.find("Starting Phase 4: Folders [Total Items: 0]...\r\n", firstLine);
  ASSERT_NE(second, std::string::npos) << out;
  // Only whole progress lines between the start and the closing newline.
  std::string between = out.substr(at + start.size(), second - at - start.size());
  ASSERT_GE(between.size(), line.size() + 2);
  EXPECT_EQ(between.substr(between.size() - 2), "\r\n");
  between.resize(between.size() - 2);
  for (size_t pos = 0; pos < between.size(); pos += line.size()) {
    EXPECT_EQ(between.substr(pos, line.size()), line) << between;
  }
  // With total 0 the ticks print nothing: the start line and no progress line to end.
  const std::string tail =
      out.substr(second + std::string("Starting Phase 4: Folders [Total Items: 0]...\r\n").size());
  EXPECT_EQ(tail.find("[0/0]"), std::string::npos);
  EXPECT_NE(tail.substr(0, 2), "\r\n") << tail;
}

TEST(Progress, WithoutATerminalOnlyTheStartingLine) {
  PhaseHarness h;
  h.d->total = 3;
  char path[] = "/tmp/progress_stderr_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const int saved = dup(STDERR_FILENO);
  dup2(fd, STDERR_FILENO);
  startProgressWithPeriod(*h.d, "Phase 2: Refine", std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  StopProgress(*h.d);
  StopProgress(*h.d); // no display running: still nothing
  dup2(saved, STDERR_FILENO);
  close(saved);
  std::string text(4096, '\0');
  text.resize(static_cast<size_t>(pread(fd, text.data(), text.size(), 0)));
  close(fd);
  unlink(path);
  EXPECT_EQ(text, "Starting Phase 2: Refine [Total Items: 3]...\n");
  EXPECT_EQ(h.d->progressName, "Phase 2: Refine");
  EXPECT_EQ(h.d->progressDone, nullptr);
}

} // namespace
} // namespace kestrum::pipeline
