// Reads one gob stream from a span of memory: the type definitions, then one value.
//
// The caller walks the value with the typed reads below, guided by the wire type ids the
// stream declares; fields are matched to the caller's own fields by name (LocalStruct), and
// anything the caller does not know is skipped whatever its type.
//
// Errors are sticky: the first failure is recorded, every later read returns a zero value,
// and ok() turns false. Every count is checked against the bytes that remain before it is
// used, and nesting is limited, so hostile input fails cleanly.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "gob/wire.h"

namespace kestrum::gob {

// The caller's view of a struct: its field names, matched by name against the stream's.
// `slot` is a small number, unique per LocalStruct, below kMaxSlots.
struct LocalStruct {
  static constexpr int kMaxSlots = 64;
  int slot;
  std::span<const std::string_view> fields;
};

class Decoder {
public:
  static constexpr int kMaxDepth = 100;

  explicit Decoder(std::string_view data);
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;
  ~Decoder();

  // Reads type definitions up to the first value message and returns the value's type id.
  // A value that is not a struct arrives as field 0 of a one-field struct.
  int64_t beginValue();

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  // Records `message` as the error unless one is already recorded, and stops reading.
  void fail(std::string message);
  // Bytes of the input consumed so far.
  size_t position() const { return static_cast<size_t>(p_ - begin_); }

  uint64_t readUint() {
    if (p_ < end_ && *p_ < 0x80) return *p_++;
    return readLongUint();
  }
  int64_t readInt() {
    uint64_t u = readUint();
    return (u & 1) ? static_cast<int64_t>(~(u >> 1)) : static_cast<int64_t>(u >> 1);
  }
  double readFloat() {
    uint64_t bits = __builtin_bswap64(readUint());
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
  }
  bool readBool();
  // A string or byte slice; the view points into the input.
  std::string_view readBytes() {
    uint64_t n = readUint();
    if (n > static_cast<uint64_t>(end_ - p_)) {
      failTruncated();
      return {};
    }
    std::string_view s(reinterpret_cast<const char*>(p_), n);
    p_ += n;
    return s;
  }
  // An element count of a slice, array or map whose elements take at least `minBytes`
  // bytes each; fails when the remaining input cannot hold that many.
  uint64_t readCount(uint64_t minBytes);

  // The kind of type `id` (predefined or defined by the stream); fails when unknown.
  bool kindOf(int64_t id, Kind* kind);
  // The definition of a type the stream defined, or null (and a failure) when there is none.
  const WireType* wireType(int64_t id);
  // Fails with a mismatch message unless type `id` has kind `kind`.
  bool expect(int64_t id, Kind kind);
  // For a slice (or array) type: its element type id, or 0 after a failure.
  int64_t sliceElem(int64_t id);
  // For a map type: its key and element type ids; false after a failure.
  bool mapTypes(int64_t id, int64_t* key, int64_t* elem);

  // Reads one struct value of wire type `id`. For each field the caller knows, calls
  // onField(localIndex, fieldTypeId), which must read exactly that field's value; other
  // fields are skipped.
  template <typename F> void readStruct(int64_t id, const LocalStruct& local, F&& onField) {
    const Binding* b = bind(id, local);
    if (!b || !enter()) return;
    size_t field = static_cast<size_t>(-1);
    size_t count = b->wire->fields.size();
    while (ok()) {
      uint64_t delta = readUint();
      if (delta == 0) break;
      if (delta > count - (field + 1)) {
        fail("gob: field number out of range");
        break;
      }
      field += delta;
      int64_t typeId = b->wire->fields[field].typeId;
      int localIndex = b->local[field];
      if (localIndex < 0)
        skip(typeId);
      else
        onField(localIndex, typeId);
    }
    leave();
  }

  // Skips one value of type `id`, whatever it is.
  void skip(int64_t id);

  // Nesting guard for composite values: enter() fails past kMaxDepth.
  bool enter();
  void leave() { --depth_; }

private:
  struct Binding {
    const WireType* wire = nullptr;
    std::vector<int16_t> local; // stream field index -> caller field index or -1
  };
  struct TypeEntry {
    WireType wire;
    std::unique_ptr<Binding> bindings[LocalStruct::kMaxSlots];
  };

  uint64_t readLongUint();
  void failTruncated();
  const Binding* bind(int64_t id, const LocalStruct& local);
  void readTypeDefinition(int64_t id);
  void readDescriptor(WireType* out, int64_t id);
  void readCommon(WireType* out);
  void readFieldList(WireType* out);
  void skipInterface();
  void continueInNextMessage();
  void skipBuiltin(Kind kind);

  const uint8_t* begin_;
  const uint8_t* p_;
  const uint8_t* end_;       // end of the current message
  const uint8_t* streamEnd_; // end of the input
  int depth_ = 0;
  std::string error_;
  std::unordered_map<int64_t, std::unique_ptr<TypeEntry>> types_;
};

} // namespace kestrum::gob
