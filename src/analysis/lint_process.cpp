#include "analysis/lint_process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

extern char** environ;

namespace kestrum::analysis {
namespace {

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

// Reads both pipes until each reaches end-of-file; poll keeps a full pipe on one side from
// stalling the child while we wait on the other.
void drain(Pipe& out, Pipe& err, ChildRun& run) {
  char buf[65536];
  bool outOpen = true, errOpen = true;
  while (outOpen || errOpen) {
    pollfd fds[2];
    int n = 0;
    if (outOpen) fds[n++] = {out.read, POLLIN, 0};
    if (errOpen) fds[n++] = {err.read, POLLIN, 0};
    if (poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      const bool isOut = fds[i].fd == out.read;
      const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        (isOut ? run.out : run.err).append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        (isOut ? outOpen : errOpen) = false;
      }
    }
  }
}

std::string waitFor(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fmt::format("wait failed: {}", std::strerror(errno));
  }
  if (WIFEXITED(status)) {
    return WEXITSTATUS(status) == 0 ? "" : fmt::format("exit status {}", WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) return fmt::format("signal: {}", strsignal(WTERMSIG(status)));
  return "child ended abnormally";
}

} // namespace

ChildRun runChild(const std::vector<std::string>& argv, const std::string& workingDir) {
  ChildRun run;
  Pipe out, err;
  if (!out.open() || !err.open()) {
    run.failure = fmt::format("cannot create pipe: {}", std::strerror(errno));
    return run;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.write, 1);
  posix_spawn_file_actions_adddup2(&actions, err.write, 2);
  posix_spawn_file_actions_addchdir_np(&actions, workingDir.c_str());
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  out.closeWrite();
  err.closeWrite();
  if (rc != 0) {
    run.failure = fmt::format("cannot start {}: {}", argv[0], std::strerror(rc));
    return run;
  }
  drain(out, err, run);
  // Closed before waiting, so a child still writing cannot block the wait.
  out.closeRead();
  err.closeRead();
  run.failure = waitFor(pid);
  return run;
}

} // namespace kestrum::analysis
