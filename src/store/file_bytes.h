// A whole file copied into private memory for decoding. The file is read, never mapped: a
// mapped file that someone truncates while it is decoded kills the process with SIGBUS, while
// a read just comes up short and the decoder reports the stream as cut off.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kestrum::store {

class FileBytes {
public:
  FileBytes() = default;
  ~FileBytes();
  FileBytes(const FileBytes&) = delete;
  FileBytes& operator=(const FileBytes&) = delete;

  // Reads the regular file open on `fd` up to the size it had when reading began (bytes
  // appended meanwhile are not read). Errors: "stat PATH: …", "read PATH: …",
  // "PATH: not a regular file".
  Status read(int fd, const std::string& path);

  std::string_view view() const { return {data_, size_}; }

  // Gives back the memory of the first `consumed` bytes: the decoder has copied what it
  // needed, so a large store does not sit in memory twice.
  void release(size_t consumed);

private:
  char* data_ = nullptr;
  size_t size_ = 0; // bytes read
  size_t capacity_ = 0;
  size_t released_ = 0;
};

} // namespace kestrum::store
