// Gob primitive encodings appended to one growing byte buffer, or streamed through fixed
// buffers to a ChunkSink; and SizeCounter, which only counts the bytes the same calls would
// write. Everything is inline: the store encoder calls these once per field of every record.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include "gob/buffer_memory.h"

namespace kestrum::gob {

// Where a streaming Writer hands its full buffers.
class ChunkSink {
public:
  virtual ~ChunkSink() = default;
  // Takes the `size` bytes at `full` and returns an empty buffer of the same capacity for the
  // writer to go on in (possibly `full` itself once its bytes are consumed).
  virtual uint8_t* exchange(uint8_t* full, size_t size) = 0;
};

class Writer {
public:
  // Grows one buffer that holds the whole encoding.
  Writer() = default;
  // Streams: writes into `buffer` (`capacity` bytes, owned by the caller) and hands it to
  // `sink` whenever it is full; flush() hands over the rest. reserveFront/prepend/view are
  // not for this mode.
  Writer(ChunkSink& sink, uint8_t* buffer, size_t capacity)
      : data_(buffer), cap_(capacity), sink_(&sink) {}
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  ~Writer() {
    if (!sink_) release(data_, cap_);
  }

  // Unsigned integer: below 128 one byte; otherwise the negated byte count, then the bytes
  // big-endian with leading zero bytes dropped.
  void writeUint(uint64_t v) {
    ensure(9);
    if (v < 0x80) {
      data_[size_++] = static_cast<uint8_t>(v);
      return;
    }
    int n = 8 - (__builtin_clzll(v) >> 3);
    data_[size_++] = static_cast<uint8_t>(-n);
    for (int i = n - 1; i >= 0; --i)
      data_[size_++] = static_cast<uint8_t>(v >> (8 * i));
  }

  // Signed integer: the sign in the low bit, the magnitude (complemented when negative) above.
  void writeInt(int64_t v) {
    uint64_t u = v < 0 ? (~static_cast<uint64_t>(v) << 1) | 1 : static_cast<uint64_t>(v) << 1;
    writeUint(u);
  }

  // Float: the IEEE bits byte-reversed, so short exponents and mantissas stay short.
  void writeFloat(double d) {
    uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    writeUint(__builtin_bswap64(bits));
  }

  // Strings and byte slices: the length, then the bytes.
  void writeBytes(std::string_view s) {
    if (sink_ && s.size() > cap_ / 2) return streamLarge(s);
    ensure(9 + s.size());
    writeUint(s.size());
    if (!s.empty()) std::memcpy(data_ + size_, s.data(), s.size());
    size_ += s.size();
  }

  void writeByte(uint8_t b) {
    ensure(1);
    data_[size_++] = b;
  }

  // Reserves `n` bytes at the front that prepend() can later fill from the back.
  void reserveFront(size_t n) {
    ensure(n);
    size_ += n;
    front_ = n;
  }
  // Writes `s` just before the current start of the content. REQUIRES: s fits the room left.
  void prepend(std::string_view s) {
    front_ -= s.size();
    std::memcpy(data_ + front_, s.data(), s.size());
  }

  size_t size() const { return size_; }
  // The content from the current front: what prepend() added, then everything written.
  std::string_view view() const {
    return {reinterpret_cast<const char*>(data_) + front_, size_ - front_};
  }
  size_t front() const { return front_; }

  // Streaming: hands what is buffered to the sink.
  void flush() {
    data_ = sink_->exchange(data_, size_);
    size_ = 0;
  }

private:
  void ensure(size_t n) {
    if (cap_ - size_ >= n) return;
    if (sink_) return flush(); // REQUIRES: n <= cap_, which writeBytes sees to
    size_t want = cap_ ? cap_ * 2 : 4096;
    while (want - size_ < n)
      want *= 2;
    data_ = grow(data_, size_, cap_, want);
    cap_ = want;
  }

  // A string longer than half a buffer, copied through in buffer-sized pieces.
  void streamLarge(std::string_view s) {
    writeUint(s.size());
    while (!s.empty()) {
      if (size_ == cap_) flush();
      const size_t n = std::min(s.size(), cap_ - size_);
      std::memcpy(data_ + size_, s.data(), n);
      size_ += n;
      s.remove_prefix(n);
    }
  }

  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t cap_ = 0;
  size_t front_ = 0;
  ChunkSink* sink_ = nullptr;
};

// Counts the bytes that the same calls on a Writer would write, without writing them: a
// stream's length prefix must be known before the value is streamed.
class SizeCounter {
public:
  void writeUint(uint64_t v) { n_ += v < 0x80 ? 1 : 1 + (8 - (__builtin_clzll(v) >> 3)); }
  void writeInt(int64_t v) {
    writeUint(v < 0 ? (~static_cast<uint64_t>(v) << 1) | 1 : static_cast<uint64_t>(v) << 1);
  }
  void writeFloat(double d) {
    uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    writeUint(__builtin_bswap64(bits));
  }
  void writeBytes(std::string_view s) { countBytes(s.size()); }
  // What writeBytes of a text of `size` bytes would write.
  void countBytes(size_t size) {
    writeUint(size);
    n_ += size;
  }
  void writeByte(uint8_t) { ++n_; }
  size_t size() const { return n_; }

private:
  size_t n_ = 0;
};

// Writes the fields of one struct value: each present field as the delta from the previous
// field number, then its value; zero-valued fields are left out; a 0 byte ends the struct.
// Fields must be written in increasing field order. W is Writer or SizeCounter.
template <typename W> class BasicStructWriter {
public:
  explicit BasicStructWriter(W& w) : w_(w) {}

  // Starts field `index` (0-based); the caller then writes its value.
  void field(int index) {
    w_.writeUint(static_cast<uint64_t>(index - last_));
    last_ = index;
  }
  void intField(int index, int64_t v) {
    if (v == 0) return;
    field(index);
    w_.writeInt(v);
  }
  void uintField(int index, uint64_t v) {
    if (v == 0) return;
    field(index);
    w_.writeUint(v);
  }
  // Both zeros compare equal to zero and are left out, as Go's encoder does; NaN is carried.
  void floatField(int index, double v) {
    if (v == 0) return;
    field(index);
    w_.writeFloat(v);
  }
  void stringField(int index, std::string_view v) {
    if (v.empty()) return;
    field(index);
    w_.writeBytes(v);
  }
  void end() { w_.writeByte(0); }

private:
  W& w_;
  int last_ = -1;
};

using StructWriter = BasicStructWriter<Writer>;

} // namespace kestrum::gob
