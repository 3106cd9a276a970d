#include "analysis/lint_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "analysis/child_env.h"
#include "base/duration.h"
#include "base/log.h"

namespace kestrum::analysis {
namespace {

using Clock = std::chrono::steady_clock;

// How often a run whose output is still open looks whether the child itself has exited.
constexpr std::chrono::milliseconds kTick{20};

// Process groups of the runs in progress, so that an ending process can take them along.
struct Running {
  std::mutex mu;
  std::set<pid_t> groups;
  bool stopped = false;
};

Running& running() {
  static Running r;
  return r;
}

// Both pipes are close-on-exec, so a child started by another thread at the same moment
// never holds our write ends open (which would delay end-of-file here).
struct Pipe {
  int read = -1;
  int write = -1;
  bool open() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    read = fds[0];
    write = fds[1];
    return true;
  }
  void closeRead() { closeFd(read); }
  void closeWrite() { closeFd(write); }
  ~Pipe() {
    closeRead();
    closeWrite();
  }

private:
  static void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup(const Pipe& out, const Pipe& err, const std::string& workingDir) {
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out.write, 1);
    posix_spawn_file_actions_adddup2(&actions, err.write, 2);
    posix_spawn_file_actions_addchdir_np(&actions, workingDir.c_str());
    posix_spawnattr_init(&attr);
    // A group of its own (pgid = pid) so that a timeout or our own end kills whatever the
    // linter started. Signals this process blocks or ignores must not carry over.
    posix_spawnattr_setpgroup(&attr, 0);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGINT, SIGTERM, SIGPIPE, SIGXFSZ, SIGHUP})
      sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                        POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

// Starts the child and records its group, unless killRunningChildren already ran. A program
// file that some process still holds open for writing (one being installed, or inherited
// by a child that another thread is starting at that moment) cannot be executed for a short
// while (ETXTBSY); that is retried instead of reported.
int spawn(pid_t& pid, const std::vector<std::string>& argv, const SpawnSetup& setup) {
  std::vector<char*> args;
  for (const std::string& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  ChildEnvironment env = childEnvironment();
  int rc = ETXTBSY;
  for (int attempt = 1; rc == ETXTBSY && attempt <= 5; ++attempt) {
    if (attempt > 1) std::this_thread::sleep_for(std::chrono::milliseconds(20 * attempt));
    std::lock_guard lock(running().mu);
    if (running().stopped) return ECANCELED;
    rc = posix_spawnp(&pid, args[0], &setup.actions, &setup.attr, args.data(), env.pointers());
    if (rc == 0) running().groups.insert(pid);
  }
  return rc;
}

bool leaderExited(pid_t pid) {
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

// Reads both pipes until each reaches end-of-file and the child has exited, or a limit says
// stop; poll keeps a full pipe on one side from stalling the child while we wait on the other.
class Reader {
public:
  Reader(pid_t pid, Pipe& out, Pipe& err, const ChildLimits& limits, ChildRun& run)
      : pid_(pid), out_(out), err_(err), limits_(limits), run_(run) {}

  void readAll() {
    const Clock::time_point start = Clock::now();
    std::optional<Clock::time_point> exitedAt;
    while (outOpen_ || errOpen_ || !exitedAt) {
      const Clock::time_point now = Clock::now();
      if (limits_.timeout.count() > 0 && now - start >= limits_.timeout) {
        run_.timedOut = true;
        return;
      }
      if (exitedAt && now - *exitedAt >= limits_.exitGrace) {
        run_.leftBehind = true;
        return;
      }
      if (!pollOnce()) return;
      if (!exitedAt && leaderExited(pid_)) exitedAt = Clock::now();
    }
  }

private:
  // False when reading must stop (the output limit, or poll failing).
  bool pollOnce() {
    pollfd fds[2];
    int n = 0;
    if (outOpen_) fds[n++] = {out_.read, POLLIN, 0};
    if (errOpen_) fds[n++] = {err_.read, POLLIN, 0};
    if (poll(fds, static_cast<nfds_t>(n), static_cast<int>(kTick.count())) < 0) {
      return errno == EINTR;
    }
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      const bool isOut = fds[i].fd == out_.read;
      const ssize_t got = ::read(fds[i].fd, buf_, sizeof buf_);
      if (got > 0) {
        if (!keep(isOut ? run_.out : run_.err, static_cast<size_t>(got))) return false;
      } else if (got == 0 || errno != EINTR) {
        (isOut ? outOpen_ : errOpen_) = false;
      }
    }
    return true;
  }

  bool keep(std::string& to, size_t got) {
    const size_t have = run_.out.size() + run_.err.size();
    const size_t room = limits_.maxOutputBytes > have ? limits_.maxOutputBytes - have : 0;
    to.append(buf_, std::min(got, room));
    if (got <= room) return true;
    run_.truncated = true;
    return false;
  }

  pid_t pid_;
  Pipe& out_;
  Pipe& err_;
  const ChildLimits& limits_;
  ChildRun& run_;
  bool outOpen_ = true;
  bool errOpen_ = true;
  char buf_[65536];
};

std::string exitText(int status) {
  if (WIFEXITED(status)) {
    return WEXITSTATUS(status) == 0 ? "" : fmt::format("exit status {}", WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) return fmt::format("signal: {}", strsignal(WTERMSIG(status)));
  return "child ended abnormally";
}

// Kills what is left of the group while the unreaped child still holds its id (so the id
// cannot have passed to an unrelated group).
void killGroup(pid_t pid) {
  std::lock_guard lock(running().mu);
  ::kill(-pid, SIGKILL);
  running().groups.erase(pid);
}

std::string reap(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fmt::format("wait failed: {}", std::strerror(errno));
  }
  return exitText(status);
}

} // namespace

ChildRun runChild(const std::vector<std::string>& argv, const std::string& workingDir,
                  const ChildLimits& limits) {
  ChildRun run;
  Pipe out, err;
  if (!out.open() || !err.open()) {
    run.failure = fmt::format("cannot create pipe: {}", std::strerror(errno));
    return run;
  }
  pid_t pid = 0;
  int rc = 0;
  {
    const SpawnSetup setup(out, err, workingDir);
    rc = spawn(pid, argv, setup);
  }
  out.closeWrite();
  err.closeWrite();
  if (rc != 0) {
    run.failure = fmt::format("cannot start {}: {}", argv[0], std::strerror(rc));
    return run;
  }
  Reader(pid, out, err, limits, run).readAll();
  killGroup(pid);
  out.closeRead();
  err.closeRead();
  const std::string ended = reap(pid);
  run.failure = run.timedOut
                    ? fmt::format("timed out after {}", base::compactDuration(limits.timeout))
                    : ended;
  return run;
}

void killRunningChildren() {
  std::lock_guard lock(running().mu);
  running().stopped = true;
  for (pid_t group : running().groups)
    ::kill(-group, SIGKILL);
}

ChildLimits lintLimits() {
  ChildLimits limits;
  limits.timeout = lintTimeout();
  return limits;
}

bool usableRun(std::string_view linter, const std::string& root, const ChildRun& run) {
  if (run.timedOut) {
    base::logWarn("Linter timed out; its process group was killed and its findings dropped",
                  {{"linter", linter}, {"root", root}, {"error", run.failure}});
    return false;
  }
  if (run.truncated) {
    base::logWarn(
        "Linter output exceeded the limit; reading what was captured",
        {{"linter", linter},
         {"root", root},
         {"limit_bytes", static_cast<unsigned long long>(run.out.size() + run.err.size())}});
  }
  if (run.leftBehind) {
    base::logWarn("Linter left a process holding its output; its process group was killed",
                  {{"linter", linter}, {"root", root}});
  }
  return true;
}

std::chrono::milliseconds lintTimeout() {
  constexpr std::chrono::minutes kDefault{30};
  const char* v = std::getenv("KESTRUM_LINT_TIMEOUT");
  if (v == nullptr || *v == '\0') return kDefault;
  char* end = nullptr;
  errno = 0;
  const long long secs = std::strtoll(v, &end, 10);
  if (errno != 0 || *end != '\0' || secs <= 0 || secs > 7 * 24 * 3600) return kDefault;
  return std::chrono::seconds(secs);
}

} // namespace kestrum::analysis
