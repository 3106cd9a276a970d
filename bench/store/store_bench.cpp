// Save and load throughput of the store file, and the peak memory of a load.
//   store_bench save FILE   builds the synthetic store, saves it to FILE (timed), then writes
//                           as many bytes as dd conv=fsync would (timed), and reports how much
//                           the save raised the process's peak memory
//   store_bench load FILE   loads FILE (timed) in a fresh process
// Each prints one line of key=value figures for bench/store/run.sh.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gob/encoder.h"
#include "store/manager.h"
#include "store/store_codec.h"
#include "synthetic_store.h"

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// CPU time of the process (all threads, user and system): unlike wall time it does not
// count the time other processes on a busy machine take.
double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec +
         (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

long peakRssKb() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// What `dd if=/dev/zero of=PATH bs=1M conv=fsync` does for `bytes` bytes: the disk's own
// speed for a file of the store's size, measured in the same run as the save.
double ddSeconds(const std::string& path, size_t bytes) {
  std::vector<char> block(1 << 20, 0);
  auto start = Clock::now();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  for (size_t left = bytes; left > 0;) {
    size_t n = std::min(left, block.size());
    ssize_t w = ::write(fd, block.data(), n);
    if (w <= 0) break;
    left -= static_cast<size_t>(w);
  }
  ::fsync(fd);
  ::close(fd);
  double s = secondsSince(start);
  ::unlink(path.c_str());
  return s;
}

int save(const std::string& path) {
  const char* n = std::getenv("STORE_BENCH_ENTITIES");
  int entities = n ? std::atoi(n) : 100000;
  kestrum::records::ProjectStore s =
      kestrum::bench::syntheticStore(entities, entities / 10, std::max(1, entities / 50));
  auto m = kestrum::store::Manager::NewManager(path);
  if (!m.ok()) return fprintf(stderr, "%s\n", m.error().message().c_str()), 1;
  // The save first, as the Go side does.
  const long rssBefore = peakRssKb();
  auto start = Clock::now();
  double cpu = cpuSeconds();
  kestrum::Status st = m->Save(s);
  double total = secondsSince(start);
  double totalCpu = cpuSeconds() - cpu;
  const long saveExtraKb = peakRssKb() - rssBefore;
  if (!st.ok()) return fprintf(stderr, "%s\n", st.error().message().c_str()), 1;
  struct stat fileStat {};
  ::stat(path.c_str(), &fileStat);
  const double dd = ddSeconds(path + ".dd", static_cast<size_t>(fileStat.st_size));
  double encode, encodeCpu;
  size_t bytes;
  {
    auto start = Clock::now();
    double cpu = cpuSeconds();
    kestrum::gob::Encoder enc;
    auto stream = kestrum::store::encodeStore(s, enc);
    encode = secondsSince(start);
    encodeCpu = cpuSeconds() - cpu;
    bytes = stream->size();
  }
  printf("bytes=%zu encode_s=%.3f save_s=%.3f encode_cpu_s=%.3f save_cpu_s=%.3f dd_s=%.3f "
         "save_peak_growth_kb=%ld\n",
         bytes, encode, total, encodeCpu, totalCpu, dd, saveExtraKb);
  return 0;
}

int load(const std::string& path) {
  auto m = kestrum::store::Manager::NewManager(path);
  if (!m.ok()) return fprintf(stderr, "%s\n", m.error().message().c_str()), 1;
  auto start = Clock::now();
  double cpu = cpuSeconds();
  auto s = m->Load();
  double total = secondsSince(start);
  double totalCpu = cpuSeconds() - cpu;
  if (!s.ok()) return fprintf(stderr, "%s\n", s.error().message().c_str()), 1;
  printf("entities=%zu load_s=%.3f load_cpu_s=%.3f peak_rss_kb=%ld\n", s->Entities->size(), total,
         totalCpu, peakRssKb());
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  if (argc != 3) return fprintf(stderr, "usage: store_bench save|load FILE\n"), 2;
  if (std::strcmp(argv[1], "save") == 0) return save(argv[2]);
  if (std::strcmp(argv[1], "load") == 0) return load(argv[2]);
  return fprintf(stderr, "unknown mode %s\n", argv[1]), 2;
}
