/*
 * Decodes a gob stream, a series of length-prefixed messages where a negative type id introduces a
 * type definition and a positive one starts a value. The cursor p_ reads up to end_, the end of
 * the current message, while streamEnd_ marks the end of the whole input. beginValue narrows end_
 * to each message and widens it again after a definition. Definitions are kept in types_ by id,
 * and bind caches, for each local struct slot, which wire field matches which local field. The
 * first error is recorded by fail, which also moves the cursor to the end so later reads find no
 * input.
 */
#include "gob/decoder.h"

#include <fmt/format.h>

namespace kestrum::gob {
namespace {

// Names used in wrong-type errors; "?" covers a value outside the listed kinds.
const char* kindName(Kind k) {
  switch (k) {
  case Kind::Bool:
    return "bool";
  case Kind::Int:
    return "int";
  case Kind::Uint:
    return "uint";
  case Kind::Float:
    return "float";
  case Kind::Bytes:
    return "[]byte";
  case Kind::String:
    return "string";
  case Kind::Complex:
    return "complex";
  case Kind::Interface:
    return "interface";
  case Kind::Array:
    return "array";
  case Kind::Slice:
    return "slice";
  case Kind::Struct:
    return "struct";
  case Kind::Map:
    return "map";
  case Kind::GobEncoder:
    return "GobEncoder";
  }
  return "?";
}

// Field numbers of the descriptor records every stream knows.
enum WireTypeField { kArrayT = 0, kSliceT, kStructT, kMapT, kGobEncoderT, kBinaryT, kTextT };

} // namespace

// All bounds start at the end of the input; end_ is narrowed to each message later.
Decoder::Decoder(std::string_view data)
    : begin_(reinterpret_cast<const uint8_t*>(data.data())), p_(begin_), end_(begin_ + data.size()),
      streamEnd_(end_) {}

Decoder::~Decoder() = default;

// Only the first message is kept. Setting p_ and end_ to streamEnd_ makes every bound check see no
// input left, so nested readers wind down without checking each step.
void Decoder::fail(std::string message) {
  if (error_.empty()) error_ = std::move(message);
  p_ = end_ = streamEnd_;
}

void Decoder::failTruncated() { fail("unexpected EOF"); }

// The first byte, read as signed, is minus the number of big-endian bytes that follow. Example:
// bytes FE 01 00 give n = 2 and value 256.
uint64_t Decoder::readLongUint() {
  if (p_ >= end_) {
    failTruncated();
    return 0;
  }
  int n = -static_cast<int>(static_cast<int8_t>(*p_));
  if (n <= 0 || n > 8) {
    fail("gob: encoded unsigned integer out of range");
    return 0;
  }
  // end_ - p_ - 1 leaves out the count byte itself.
  if (end_ - p_ - 1 < n) {
    failTruncated();
    return 0;
  }
  ++p_;
  uint64_t v = 0;
  for (int i = 0; i < n; ++i)
    v = (v << 8) | *p_++;
  return v;
}

bool Decoder::readBool() {
  uint64_t v = readUint();
  if (v > 1) fail("gob: invalid bool value");
  return v == 1;
}

// Bounds a count by the bytes left in the message, minBytes being the least each element takes, so
// an oversized count cannot drive a reserve or a loop past the input. Example: with 10 bytes left
// and minBytes 2, at most 5 are accepted; a minBytes of 0 counts as 1.
uint64_t Decoder::readCount(uint64_t minBytes) {
  uint64_t n = readUint();
  if (!ok()) return 0;
  uint64_t room = static_cast<uint64_t>(end_ - p_);
  if (minBytes == 0) minBytes = 1;
  // Dividing the room avoids n * minBytes overflowing.
  if (n > room / minBytes) {
    fail(fmt::format("gob: element count {} exceeds the remaining {} bytes", n, room));
    return 0;
  }
  return n;
}

// Bounds recursion depth; skip calls leave only after enter succeeded.
bool Decoder::enter() {
  if (depth_ >= kMaxDepth) {
    fail("gob: value nested too deeply");
    return false;
  }
  ++depth_;
  return true;
}

// Only user-defined types live in types_; an unknown id fails the stream and yields null.
const WireType* Decoder::wireType(int64_t id) {
  auto it = types_.find(id);
  if (it == types_.end()) {
    fail(fmt::format("gob: unknown type id {}", id));
    return nullptr;
  }
  return &it->second->wire;
}

// Built-in ids are answered without looking in types_.
bool Decoder::kindOf(int64_t id, Kind* kind) {
  if (builtinKind(id, kind)) return true;
  const WireType* t = wireType(id);
  if (!t) return false;
  *kind = t->kind;
  return true;
}

bool Decoder::expect(int64_t id, Kind kind) {
  Kind actual;
  if (!kindOf(id, &actual)) return false;
  if (actual == kind) return true;
  fail(fmt::format("gob: wrong type: expected {}, stream has {} (type id {})", kindName(kind),
                   kindName(actual), id));
  return false;
}

int64_t Decoder::sliceElem(int64_t id) {
  if (!expect(id, Kind::Slice)) return 0;
  return types_.find(id)->second->wire.elem;
}

bool Decoder::mapTypes(int64_t id, int64_t* key, int64_t* elem) {
  if (!expect(id, Kind::Map)) return false;
  const WireType& t = types_.find(id)->second->wire;
  *key = t.key;
  *elem = t.elem;
  return true;
}

// Matches wire field names to the caller's field names once per local struct slot and caches the
// result on the type entry. A wire field without a counterpart stays -1, and when a local name
// appears twice the later index wins. Example: wire {A, B, C} against local {C, A} gives {1, -1,
// 0}.
const Decoder::Binding* Decoder::bind(int64_t id, const LocalStruct& local) {
  if (!expect(id, Kind::Struct)) return nullptr;
  TypeEntry& entry = *types_.find(id)->second;
  std::unique_ptr<Binding>& b = entry.bindings[local.slot];
  if (!b) {
    b = std::make_unique<Binding>();
    b->wire = &entry.wire;
    b->local.assign(entry.wire.fields.size(), -1);
    for (size_t i = 0; i < entry.wire.fields.size(); ++i) {
      for (size_t j = 0; j < local.fields.size(); ++j) {
        if (entry.wire.fields[i].name == local.fields[j]) b->local[i] = static_cast<int16_t>(j);
      }
    }
  }
  return b.get();
}

// Reads message headers until one starts a value, consuming any type definitions on the way, and
// returns that value's type id. It returns 0 on failure, and at a clean end of input the error is
// "EOF".
int64_t Decoder::beginValue() {
  if (p_ == end_) {
    fail("EOF");
    return 0;
  }
  while (ok()) {
    uint64_t length = readUint();
    if (!ok()) return 0;
    if (length == 0) {
      fail("gob: empty message");
      return 0;
    }
    // A length reaching past the input means the stream was cut off.
    if (length > static_cast<uint64_t>(streamEnd_ - p_)) {
      failTruncated();
      return 0;
    }
    end_ = p_ + length; // reads stay inside this message
    int64_t id = readInt();
    if (id > 0) return id;
    // INT64_MIN is refused because its negation overflows.
    if (id == 0 || id == INT64_MIN) {
      fail("gob: invalid type id");
      return 0;
    }
    readTypeDefinition(-id);
    if (ok() && p_ != end_) fail("gob: extra data after type definition");
    // The next header is read against the whole input again.
    end_ = streamEnd_;
  }
  return 0;
}

// Ids below kFirstUserId belong to built-in types. A definition is stored only when its descriptor
// reads without error, so a failed one leaves types_ unchanged.
void Decoder::readTypeDefinition(int64_t id) {
  if (id < kFirstUserId) {
    fail(fmt::format("gob: type id {} is reserved", id));
    return;
  }
  if (types_.count(id)) {
    fail(fmt::format("gob: duplicate type id {}", id));
    return;
  }
  auto entry = std::make_unique<TypeEntry>();
  readDescriptor(&entry->wire, id);
  if (ok()) types_.emplace(id, std::move(entry));
}

// wireType: exactly one of its fields is present.
void Decoder::readDescriptor(WireType* out, int64_t id) {
  // which is a field delta from -1, so 1 to 7 select fields 0 to 6. Fields 4 to 6 are all kept as
  // GobEncoder.
  uint64_t which = readUint();
  if (!ok()) return;
  if (which == 0 || which > 7) {
    fail("gob: invalid type descriptor");
    return;
  }
  switch (which - 1) {
  case kArrayT:
    out->kind = Kind::Array;
    break;
  case kSliceT:
    out->kind = Kind::Slice;
    break;
  case kStructT:
    out->kind = Kind::Struct;
    break;
  case kMapT:
    out->kind = Kind::Map;
    break;
  default:
    out->kind = Kind::GobEncoder;
    break;
  }
  // The inner record: CommonType as field 0, then the kind's own fields.
  int field = -1;
  // Deltas accumulate from -1, and no kind has fields beyond 2. Example: deltas 1, 1, 1 on an
  // array read the common part, then elem, then length.
  while (ok()) {
    uint64_t delta = readUint();
    if (delta == 0) break;
    if (delta > 3 || field + static_cast<int>(delta) > 2) {
      fail("gob: invalid type descriptor");
      return;
    }
    field += static_cast<int>(delta);
    switch (out->kind) {
    case Kind::Array:
      if (field == 0)
        readCommon(out);
      else if (field == 1)
        out->elem = readInt();
      else
        out->length = readInt();
      break;
    case Kind::Slice:
      if (field == 0)
        readCommon(out);
      else if (field == 1)
        out->elem = readInt();
      else
        fail("gob: invalid type descriptor");
      break;
    case Kind::Map:
      if (field == 0)
        readCommon(out);
      else if (field == 1)
        out->key = readInt();
      else
        out->elem = readInt();
      break;
    case Kind::Struct:
      if (field == 0)
        readCommon(out);
      else if (field == 1)
        readFieldList(out);
      else
        fail("gob: invalid type descriptor");
      break;
    default:
      if (field == 0)
        readCommon(out);
      else
        fail("gob: invalid type descriptor");
      break;
    }
  }
  // This zero ends the outer wireType record; the inner one ended at the break.
  if (readUint() != 0 && ok()) fail("gob: invalid type descriptor");
  if (ok() && out->kind == Kind::Array && out->length < 0) fail("gob: negative array length");
  (void)id;
}

// CommonType holds the name as field 0 and the id as field 1.
void Decoder::readCommon(WireType* out) {
  int field = -1;
  while (ok()) {
    uint64_t delta = readUint();
    if (delta == 0) return;
    if (delta > 2 || field + static_cast<int>(delta) > 1) {
      fail("gob: invalid type descriptor");
      return;
    }
    field += static_cast<int>(delta);
    if (field == 0)
      out->name = std::string(readBytes());
    else
      readInt(); // the id repeated; the message already names it
  }
}

// A field record with neither name nor id present is still added with default values.
void Decoder::readFieldList(WireType* out) {
  uint64_t n = readCount(1);
  out->fields.reserve(n);
  for (uint64_t i = 0; i < n && ok(); ++i) {
    WireField f;
    int field = -1;
    while (ok()) {
      uint64_t delta = readUint();
      if (delta == 0) break;
      if (delta > 2 || field + static_cast<int>(delta) > 1) {
        fail("gob: invalid type descriptor");
        return;
      }
      field += static_cast<int>(delta);
      if (field == 0)
        f.name = std::string(readBytes());
      else
        f.typeId = readInt();
    }
    out->fields.push_back(std::move(f));
  }
}

// Complex is two unsigned integers; the other scalar kinds take one.
void Decoder::skipBuiltin(Kind kind) {
  switch (kind) {
  case Kind::Complex:
    readUint();
    readUint();
    break;
  case Kind::Bytes:
  case Kind::String:
    readBytes();
    break;
  case Kind::Interface:
    skipInterface();
    break;
  default:
    readUint();
    break;
  }
}

// The next message of the stream continues the current value: reads go on inside it.
void Decoder::continueInNextMessage() {
  if (!ok()) return;
  // end_ is widened first so the next message's length header can be read.
  end_ = streamEnd_;
  uint64_t length = readUint();
  if (!ok()) return;
  if (length == 0 || length > static_cast<uint64_t>(streamEnd_ - p_)) return failTruncated();
  end_ = p_ + length;
}

// A named concrete type, definitions of the types it needs, its id, then its value as a
// length-delimited block. A definition ends its message; the value goes on in the next one.
void Decoder::skipInterface() {
  // An empty name is a nil interface, with nothing after it.
  if (readBytes().empty()) return; // nil interface
  while (ok()) {
    int64_t id = readInt();
    if (!ok()) return;
    // The value block is passed over by its length, without decoding.
    if (id > 0) {
      uint64_t length = readUint();
      if (length > static_cast<uint64_t>(end_ - p_)) return failTruncated();
      p_ += length;
      return;
    }
    if (id == 0 || id == INT64_MIN) return fail("gob: invalid type id");
    readTypeDefinition(-id);
    // A definition that used up its message ends there, and the value goes on in the next message;
    // otherwise a delimiting count comes first.
    if (p_ == end_)
      continueInNextMessage();
    else
      readUint(); // a count that only delimits what follows
  }
}

// Skips one value of type id without storing it, recursing through element, key and field types.
void Decoder::skip(int64_t id) {
  Kind kind;
  if (builtinKind(id, &kind)) return skipBuiltin(kind);
  const WireType* t = wireType(id);
  if (!t || !enter()) return;
  switch (t->kind) {
  case Kind::Array:
  case Kind::Slice: {
    uint64_t n = readCount(1);
    for (uint64_t i = 0; i < n && ok(); ++i)
      skip(t->elem);
    break;
  }
  case Kind::Map: {
    // Each entry takes at least a byte for its key and one for its element.
    uint64_t n = readCount(2);
    for (uint64_t i = 0; i < n && ok(); ++i) {
      skip(t->key);
      skip(t->elem);
    }
    break;
  }
  case Kind::Struct: {
    // field starts at the largest size_t, so adding the first delta wraps to delta - 1, and count
    // - (field + 1) is the number of fields after the current one. Example: with 3 fields, the
    // first delta may be up to 3, and from field 0 a delta may be up to 2.
    size_t field = static_cast<size_t>(-1);
    size_t count = t->fields.size();
    while (ok()) {
      uint64_t delta = readUint();
      if (delta == 0) break;
      if (delta > count - (field + 1)) {
        fail("gob: field number out of range");
        break;
      }
      field += delta;
      skip(t->fields[field].typeId);
    }
    break;
  }
  default:
    // GobEncoder and other kinds not listed are skipped as one byte block.
    readBytes();
    break;
  }
  leave();
}

} // namespace kestrum::gob
