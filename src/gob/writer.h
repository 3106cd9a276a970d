// Gob primitive encodings appended to one growing byte buffer. Everything is inline: the
// store encoder calls these once per field of every record.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include "gob/buffer_memory.h"

namespace kestrum::gob {

class Writer {
public:
  Writer() = default;
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  ~Writer() { release(data_, cap_); }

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

private:
  void ensure(size_t n) {
    if (cap_ - size_ >= n) return;
    size_t want = cap_ ? cap_ * 2 : 4096;
    while (want - size_ < n)
      want *= 2;
    data_ = grow(data_, size_, cap_, want);
    cap_ = want;
  }

  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t cap_ = 0;
  size_t front_ = 0;
};

// Writes the fields of one struct value: each present field as the delta from the previous
// field number, then its value; zero-valued fields are left out; a 0 byte ends the struct.
// Fields must be written in increasing field order.
class StructWriter {
public:
  explicit StructWriter(Writer& w) : w_(w) {}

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
  Writer& w_;
  int last_ = -1;
};

} // namespace kestrum::gob
