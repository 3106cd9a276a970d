#include "cli/cpu_profile.h"

#include <fcntl.h>
#include <gperftools/profiler.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/system_error.h"

namespace kestrum::cli {
namespace {

constexpr const char* kProfilePath = "cpu.prof";
bool profiling = false;

} // namespace

Status startCPUProfile() {
  const int fd = ::open(kProfilePath, O_CREAT | O_TRUNC | O_RDWR | O_CLOEXEC, 0666);
  if (fd < 0)
    return Error::wrap("could not create CPU profile", base::sysError("open", kProfilePath, errno));
  ::close(fd);
  if (ProfilerStart(kProfilePath) == 0) {
    return Error("could not start CPU profile: the profiler did not start");
  }
  profiling = true;
  return {};
}

void stopCPUProfile() {
  if (!profiling) return;
  ProfilerStop();
  profiling = false;
}

} // namespace kestrum::cli
