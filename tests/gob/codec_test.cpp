// The gob primitives and messages against the encodings the format's documentation gives,
// and the decoder's handling of malformed and hostile streams.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "gob/decoder.h"
#include "gob/encoder.h"

namespace kestrum::gob {
namespace {

// Builds a string from byte values written as ints, keeping the low eight bits of each, so
// expected encodings can be listed.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b)
    s.push_back(static_cast<char>(x));
  return s;
}

// Gives back what fn wrote to a fresh Writer, so each expectation sees the bytes of one call only.
template <typename Fn> std::string encoded(Fn fn) {
  Writer w;
  fn(w);
  return std::string(w.view());
}

TEST(Writer, DocumentedEncodings) {
  EXPECT_EQ(encoded([](Writer& w) { w.writeUint(7); }), bytes({0x07}));
  EXPECT_EQ(encoded([](Writer& w) { w.writeUint(256); }), bytes({0xfe, 0x01, 0x00}));
  EXPECT_EQ(encoded([](Writer& w) { w.writeInt(-129); }), bytes({0xfe, 0x01, 0x01}));
  EXPECT_EQ(encoded([](Writer& w) { w.writeFloat(17.0); }), bytes({0xfe, 0x31, 0x40}));
  // The largest unsigned value takes nine bytes in all, the longest form an unsigned integer has.
  EXPECT_EQ(encoded([](Writer& w) { w.writeUint(~0ull); }),
            bytes({0xf8, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}));
  EXPECT_EQ(encoded([](Writer& w) { w.writeBytes("hi"); }), bytes({0x02, 'h', 'i'}));
}

// The save's length prefix comes from SizeCounter: it must count what Writer writes, at every
// width of the variable-length integers.
TEST(SizeCounter, CountsWhatTheWriterWrites) {
  // Each power of two, its neighbours on both sides and its complement land on both sides of every
  // boundary where the integer's byte width changes.
  for (int shift = 0; shift < 64; ++shift) {
    for (const uint64_t v : {uint64_t{1} << shift, (uint64_t{1} << shift) - 1,
                             (uint64_t{1} << shift) + 1, ~(uint64_t{1} << shift)}) {
      SCOPED_TRACE(v);
      Writer w;
      SizeCounter c;
      w.writeUint(v);
      c.writeUint(v);
      w.writeInt(static_cast<int64_t>(v));
      c.writeInt(static_cast<int64_t>(v));
      double d;
      // The same 64 bits read as a double, so floats of every width, NaNs included, are counted
      // too.
      std::memcpy(&d, &v, sizeof d);
      w.writeFloat(d);
      c.writeFloat(d);
      // Byte strings of 0 to 299 bytes, so their length prefix also takes more than one width.
      w.writeBytes(std::string(v % 300, 'x'));
      c.writeBytes(std::string(v % 300, 'x'));
      w.writeByte(0);
      c.writeByte(0);
      EXPECT_EQ(c.size(), w.view().size());
    }
  }
}

TEST(Writer, IntegersAndFloatsRoundTrip) {
  // Values next to the points where the signed encoding changes width, plus both int64 extremes.
  const int64_t ints[] = {0,
                          1,
                          -1,
                          63,
                          64,
                          -64,
                          -65,
                          127,
                          128,
                          255,
                          256,
                          -129,
                          std::numeric_limits<int64_t>::max(),
                          std::numeric_limits<int64_t>::min()};
  // EXPECT_EQ cannot tell 0.0 from -0.0, hence the signbit check; 5e-324 is the smallest
  // subnormal, so its low bits must survive.
  const double floats[] = {0.0, -0.0, 1.5, -2.25, 1e300, 5e-324, INFINITY, -INFINITY};
  Writer w;
  for (int64_t v : ints)
    w.writeInt(v);
  for (double v : floats)
    w.writeFloat(v);
  // NaN is written last and checked with isnan, because NaN never equals itself.
  w.writeFloat(NAN);
  Decoder d(w.view());
  for (int64_t v : ints)
    EXPECT_EQ(d.readInt(), v);
  for (double v : floats) {
    double got = d.readFloat();
    EXPECT_EQ(got, v);
    EXPECT_EQ(std::signbit(got), std::signbit(v));
  }
  EXPECT_TRUE(std::isnan(d.readFloat()));
  EXPECT_TRUE(d.ok());
  // The decoder must end exactly at the end of what was written, with no byte left over.
  EXPECT_EQ(d.position(), w.size());
}

// The Point example of the format's documentation, byte for byte.
TEST(Encoder, DocumentedPointStream) {
  Encoder enc;
  // The type is defined before the value, so the expected stream holds the type's definition
  // followed by the value.
  int64_t id = enc.newTypeId();
  WireType point;
  point.kind = Kind::Struct;
  point.name = "Point";
  point.fields = {{"X", kIntId}, {"Y", kIntId}};
  enc.defineType(id, point);
  StructWriter s(enc.beginValue(id));
  s.intField(0, 22);
  s.intField(1, 33);
  s.end();
  EXPECT_EQ(enc.finish(), bytes({0x1f, 0xff, 0x81, 0x03, 0x01, 0x01, 0x05, 0x50, 0x6f, 0x69,
                                 0x6e, 0x74, 0x01, 0xff, 0x82, 0x00, 0x01, 0x02, 0x01, 0x01,
                                 0x58, 0x01, 0x04, 0x00, 0x01, 0x01, 0x59, 0x01, 0x04, 0x00,
                                 0x00, 0x00, 0x07, 0xff, 0x82, 0x01, 0x2c, 0x01, 0x42, 0x00}));
}

// Local field 0 is Y and 1 is X, the reverse of the stream's order, so only matching by name can
// pass the test.
constexpr std::string_view kXY[] = {"Y", "X"};
const LocalStruct kPoint{0, kXY};

// A stream of one struct type with fields X int, Name string, Y int and the given body.
std::string pointStream(std::string_view body) {
  Encoder enc;
  WireType t;
  t.name = "P";
  t.fields = {{"X", kIntId}, {"Name", kStringId}, {"Y", kIntId}};
  // Type id 65 is given directly, not through newTypeId. The body bytes are copied raw into the
  // value, so tests can write malformed bodies.
  enc.defineType(65, t);
  Writer& w = enc.beginValue(65);
  for (char c : body)
    w.writeByte(static_cast<uint8_t>(c));
  return std::string(enc.finish());
}

TEST(Decoder, MatchesFieldsByNameAndSkipsOthers) {
  // Name is in the stream but has no local field, so the decoder must skip it to reach Y.
  std::string stream =
      pointStream(bytes({0x01, 0x2c, 0x01, 0x03, 'a', 'b', 'c', 0x01, 0x42, 0x00}));
  Decoder d(stream);
  int64_t id = d.beginValue();
  int64_t x = 0, y = 0;
  // The callback gets the local field index; index 0 is Y by kXY, so it stores into y.
  d.readStruct(id, kPoint, [&](int f, int64_t t) { (f == 0 ? y : x) = d.readInt(); });
  EXPECT_TRUE(d.ok()) << d.error();
  EXPECT_EQ(x, 22);
  EXPECT_EQ(y, 33);
}

TEST(Decoder, MalformedStreamsFail) {
  struct Case {
    const char* name;
    std::string stream;
    std::string error;
  };
  std::string point = pointStream(bytes({0x01, 0x2c, 0x00}));
  // Each case must stop at its first error with exactly this message.
  const Case cases[] = {
      {"empty", "", "EOF"},
      {"truncated", point.substr(0, point.size() - 2), "unexpected EOF"},
      {"length past end", bytes({0x7f, 0x01}), "unexpected EOF"},
      {"uint too long", bytes({0xf7}), "gob: encoded unsigned integer out of range"},
      {"zero-length message", bytes({0x00}), "gob: empty message"},
      {"field past the last", pointStream(bytes({0x04, 0x00, 0x00})),
       "gob: field number out of range"},
      {"string past end", pointStream(bytes({0x02, 0x7f, 'a'})), "unexpected EOF"},
      {"unknown value type", bytes({0x02, 0xff, 0x90}), "gob: unknown type id 72"},
      {"reserved type id", bytes({0x04, 0x03, 0x03, 0x00, 0x00}), "gob: type id 2 is reserved"},
      {"bad descriptor", bytes({0x03, 0xff, 0x81, 0x09}), "gob: invalid type descriptor"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Decoder d(c.stream);
    int64_t id = d.beginValue();
    // skip runs only when beginValue succeeded, so errors from either stage end up in error().
    if (d.ok()) d.skip(id);
    EXPECT_FALSE(d.ok());
    EXPECT_EQ(d.error(), c.error);
  }
}

TEST(Decoder, CountsBeyondTheInputFailBeforeAllocating) {
  Encoder enc;
  WireType slice;
  slice.kind = Kind::Slice;
  slice.elem = kStringId;
  enc.defineType(65, slice);
  WireType holder;
  holder.fields = {{"S", 65}};
  enc.defineType(66, holder);
  Writer& w = enc.beginValue(66);
  w.writeUint(1);
  // A count of 2^60 elements in a stream of a few bytes must be rejected against the bytes left,
  // before anything that size is allocated.
  w.writeUint(1ull << 60); // elements claimed
  w.writeByte(0);
  std::string stream(enc.finish());
  Decoder d(stream);
  d.skip(d.beginValue());
  EXPECT_FALSE(d.ok());
  EXPECT_NE(d.error().find("exceeds the remaining"), std::string::npos) << d.error();
}

TEST(Decoder, DeepNestingIsBounded) {
  // A struct type whose only field is itself, nested deeper than the decoder allows.
  Encoder enc;
  WireType self;
  self.fields = {{"Next", 65}};
  enc.defineType(65, self);
  Writer& w = enc.beginValue(65);
  // 5000 nested Next fields each open a level, and 5001 zero bytes would close them all plus the
  // outer value; the error shows the limit is reached first.
  for (int i = 0; i < 5000; ++i)
    w.writeUint(1);
  for (int i = 0; i < 5001; ++i)
    w.writeByte(0);
  std::string stream(enc.finish());
  Decoder d(stream);
  d.skip(d.beginValue());
  EXPECT_EQ(d.error(), "gob: value nested too deeply");
}

TEST(Decoder, WrongFieldTypeIsAnError) {
  // Name is a string in the stream, but the callback demands an int, so expect fails with the
  // message below and readInt never runs.
  std::string stream = pointStream(bytes({0x02, 0x01, 'a', 0x00}));
  constexpr std::string_view names[] = {"Name"};
  Decoder d(stream);
  int64_t id = d.beginValue();
  d.readStruct(id, LocalStruct{1, names}, [&](int, int64_t t) {
    if (d.expect(t, Kind::Int)) d.readInt();
  });
  EXPECT_FALSE(d.ok());
  EXPECT_EQ(d.error(), "gob: wrong type: expected int, stream has string (type id 6)");
}

TEST(Decoder, ReadsOnlyTheFirstValue) {
  std::string one = pointStream(bytes({0x01, 0x2c, 0x00}));
  // A second value message and junk follow the first value; the position must stop at the end of
  // the first, so the rest is never read.
  std::string stream = one + bytes({0x07, 0xff, 0x82, 0x01, 0x2c, 0x01, 0x42, 0x00}) + "junk";
  Decoder d(stream);
  d.skip(d.beginValue());
  EXPECT_TRUE(d.ok()) << d.error();
  EXPECT_EQ(d.position(), one.size());
}

} // namespace
} // namespace kestrum::gob
