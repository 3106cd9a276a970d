// A temporary file that large texts are moved out to, so that texts a run keeps but seldom
// reads take no room in memory. The file has no name (or loses it at once), so it vanishes
// with the process however the process ends.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace kestrum::base {

class SpillFile {
public:
  // A spill file in directory `dir`, or an error when none can be made there.
  static Result<std::shared_ptr<SpillFile>> open(const std::string& dir);

  SpillFile(const SpillFile&) = delete;
  SpillFile& operator=(const SpillFile&) = delete;
  ~SpillFile();

  // Writes `text` at the end of the file and returns where it starts; an error when the write
  // fails (a full disk), in which case nothing later refers to the bytes. Safe from any thread.
  Result<uint64_t> append(std::string_view text);
  // The `size` bytes at `offset`. Safe from any thread.
  Result<std::string> read(uint64_t offset, uint64_t size) const;
  // Reads the `size` bytes at `offset` into `out`, which has room for them.
  Status readInto(uint64_t offset, uint64_t size, char* out) const;

  // Bytes appended so far.
  uint64_t size() const { return end_.load(std::memory_order_relaxed); }

private:
  SpillFile(int fd, std::string dir) : fd_(fd), dir_(std::move(dir)) {}

  int fd_;
  std::string dir_;
  std::atomic<uint64_t> end_{0};
};

} // namespace kestrum::base
