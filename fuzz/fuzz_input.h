// Small helpers shared by the fuzz targets.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace kestrum::fuzz {

inline std::string_view asText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Aborts (so libFuzzer records the input) when a property of the code under test fails.
inline void require(bool condition) {
  if (!condition) std::abort();
}

// An in-memory file that code reading by path can open through /proc/self/fd. One per
// process; each fill replaces the whole content.
class MemoryFile {
public:
  MemoryFile() : fd_(memfd_create("fuzz-input", 0)) { require(fd_ >= 0); }
  const std::string& fill(std::string_view content) {
    require(ftruncate(fd_, 0) == 0);
    size_t done = 0;
    while (done < content.size()) {
      ssize_t n = pwrite(fd_, content.data() + done, content.size() - done, off_t(done));
      require(n > 0);
      done += size_t(n);
    }
    path_ = "/proc/self/fd/" + std::to_string(fd_);
    return path_;
  }

private:
  int fd_;
  std::string path_;
};

} // namespace kestrum::fuzz
