// Writes one gob stream: the definitions of the types it uses, then one value.
//
//   Encoder enc;
//   int64_t id = enc.newTypeId();
//   enc.defineType(id, WireType{...});      // every definition before beginValue
//   Writer& w = enc.beginValue(id);         // then the value's encoding into w
//   std::string_view stream = enc.finish();
//
// The value is written straight into one buffer with room left in front of it; finish()
// puts the type definitions and the message length into that room, so the value is never
// copied.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "gob/wire.h"
#include "gob/writer.h"

namespace kestrum::gob {

class Encoder {
public:
  // A fresh id for a type of this stream.
  int64_t newTypeId() { return nextId_++; }

  // Adds the definition of type `id` to the stream. REQUIRES: called before beginValue.
  void defineType(int64_t id, const WireType& type);

  // Starts the one value of the stream, of type `id`. A struct type's fields follow
  // directly; any other value must be written as field 0 of a one-field struct
  // (StructWriter::field(0), the value, StructWriter::end()).
  Writer& beginValue(int64_t id);

  // The complete stream. Valid until the Encoder is destroyed.
  std::string_view finish();

  // For a value written elsewhere (streamed): the stream's bytes before it, the type
  // definitions and the length of the value message, `valueSize` bytes counting the type id.
  std::string head(size_t valueSize) const;

private:
  int64_t nextId_ = kFirstUserId;
  std::string definitions_;
  Writer value_;
  size_t valueStart_ = 0;
};

// The encoding of one type definition message body (the negated id, then the descriptor).
std::string encodeTypeDefinition(int64_t id, const WireType& type);

// The encoding of an unsigned integer, on its own.
std::string encodeUint(uint64_t v);

} // namespace kestrum::gob
