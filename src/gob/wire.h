// The gob wire vocabulary: predefined type ids and the description of a type as a stream
// defines it (the wireType descriptor). Shared by the encoder and the decoder.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kestrum::gob {

// Type ids every gob stream knows without a definition.
inline constexpr int64_t kBoolId = 1;
inline constexpr int64_t kIntId = 2;
inline constexpr int64_t kUintId = 3;
inline constexpr int64_t kFloatId = 4;
inline constexpr int64_t kBytesId = 5;
inline constexpr int64_t kStringId = 6;
inline constexpr int64_t kComplexId = 7;
inline constexpr int64_t kInterfaceId = 8;
// The first id a stream may define for its own types.
inline constexpr int64_t kFirstUserId = 65;

enum class Kind : uint8_t {
  Bool,
  Int,
  Uint,
  Float,
  Bytes,
  String,
  Complex,
  Interface,
  Array,
  Slice,
  Struct,
  Map,
  // A type that encodes itself into bytes (GobEncoder, BinaryMarshaler or TextMarshaler).
  GobEncoder,
};

struct WireField {
  std::string name;
  int64_t typeId = 0;
};

// One type as a stream describes it. `elem` is the element type of arrays, slices and maps,
// `key` the key type of maps, `length` the length of arrays, `fields` the fields of structs.
struct WireType {
  Kind kind = Kind::Struct;
  std::string name;
  int64_t elem = 0;
  int64_t key = 0;
  int64_t length = 0;
  std::vector<WireField> fields;
};

// The kind of a predefined type id, or false when `id` is not predefined.
bool builtinKind(int64_t id, Kind* kind);

} // namespace kestrum::gob
