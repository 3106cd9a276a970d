/*
 * Builds a gob stream in two parts. Each defineType call encodes one definition message (its
 * length, then the negated id and the descriptor) and appends it to definitions_. beginValue
 * reserves room in front of value_ for all of those messages plus a nine-byte length, then writes
 * the type id. finish fills that room from the back, length first, so the value is never moved.
 */
#include "gob/encoder.h"

namespace kestrum::gob {
namespace {

// Field numbers of the descriptor records, as every gob stream defines them.
enum WireTypeField { kArrayT = 0, kSliceT = 1, kStructT = 2, kMapT = 3, kGobEncoderT = 4 };

void writeCommon(Writer& w, const WireType& t, int64_t id) {
  StructWriter common(w);
  common.stringField(0, t.name);
  common.intField(1, id);
  common.end();
}

// The outer struct sets one field chosen by kind, and any kind other than array, slice, struct or
// map takes the GobEncoder field. In the inner struct, field 0 is the common part, and zero values
// such as an array length of 0 are left out.
void writeDescriptor(Writer& w, int64_t id, const WireType& t) {
  StructWriter wire(w);
  switch (t.kind) {
  case Kind::Array:
    wire.field(kArrayT);
    break;
  case Kind::Slice:
    wire.field(kSliceT);
    break;
  case Kind::Struct:
    wire.field(kStructT);
    break;
  case Kind::Map:
    wire.field(kMapT);
    break;
  default:
    wire.field(kGobEncoderT);
    break;
  }
  StructWriter inner(w);
  inner.field(0);
  writeCommon(w, t, id);
  switch (t.kind) {
  case Kind::Array:
    inner.intField(1, t.elem);
    inner.intField(2, t.length);
    break;
  case Kind::Slice:
    inner.intField(1, t.elem);
    break;
  case Kind::Map:
    inner.intField(1, t.key);
    inner.intField(2, t.elem);
    break;
  case Kind::Struct:
    if (!t.fields.empty()) {
      inner.field(1);
      // The fields go as a slice: the count, then each field as a {name, typeId} struct.
      w.writeUint(t.fields.size());
      for (const WireField& f : t.fields) {
        StructWriter field(w);
        field.stringField(0, f.name);
        field.intField(1, f.typeId);
        field.end();
      }
    }
    break;
  default:
    break;
  }
  inner.end();
  wire.end();
}

} // namespace

std::string encodeUint(uint64_t v) {
  Writer w;
  w.writeUint(v);
  return std::string(w.view());
}

std::string encodeTypeDefinition(int64_t id, const WireType& type) {
  Writer w;
  // The negated id marks a definition: id 65 becomes -65, which is written as the bytes FF 81.
  w.writeInt(-id);
  writeDescriptor(w, id, type);
  return std::string(w.view());
}

void Encoder::defineType(int64_t id, const WireType& type) {
  std::string body = encodeTypeDefinition(id, type);
  definitions_ += encodeUint(body.size());
  definitions_ += body;
}

Writer& Encoder::beginValue(int64_t id) {
  // Room for the definitions and the longest length encoding.
  value_.reserveFront(definitions_.size() + 9);
  valueStart_ = value_.size();
  value_.writeInt(id);
  return value_;
}

std::string Encoder::head(size_t valueSize) const { return definitions_ + encodeUint(valueSize); }

std::string_view Encoder::finish() {
  value_.prepend(encodeUint(value_.size() - valueStart_));
  value_.prepend(definitions_);
  return value_.view();
}

} // namespace kestrum::gob
