// Writes a ProjectStore as the gob value of the store stream. Zero fields are left out;
// elements of lists and tables are always written.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "store/record_fields.h"
#include "store/store_codec.h"
#include "store/store_schema.h"
#include "store/time_binary.h"

namespace kestrum::store {
namespace {

template <typename T> bool isNull(const std::shared_ptr<T>& p) { return p == nullptr; }
template <typename T> bool isNull(const T&) { return false; }

// W is gob::Writer (the bytes) or gob::SizeCounter (only their number).
//
// Each record is written by walking its field list (record_fields.h); the member's C++ type
// picks the overloads of omitted() and value() below. Which fields are left out follows Go's
// encoder, so Go's values and ours encode to the same fields: zero numbers, empty texts and
// empty lists are left out; std::optional is a Go pointer (absent: left out; present: its
// value decides, so a present empty text is left out too); a nested record is always
// written; a present table is written even when empty, because Go leaves out only a nil map.
template <typename W> class StoreWriter {
  using StructWriter = gob::BasicStructWriter<W>;

public:
  explicit StoreWriter(W& w) : w_(w) {}

  bool failed() const { return !error_.empty(); }
  const std::string& error() const { return error_; }

  template <Record R> void record(const R& r) {
    StructWriter s(w_);
    forEachField<R>([&](int index, const auto& f) { field(s, index, r.*f.member, f.name); });
    s.end();
  }

private:
  static bool omitted(int64_t v) { return v == 0; }
  static bool omitted(uint64_t v) { return v == 0; }
  // Both zeros compare equal to zero and are left out; NaN is written.
  static bool omitted(double v) { return v == 0; }
  static bool omitted(const std::string& v) { return v.empty(); }
  static bool omitted(const base::Text& v) { return v.empty(); }
  static bool omitted(const base::Time& t) { return t.isZero() && t.utc; }
  template <typename T> static bool omitted(const std::vector<T>& v) { return v.empty(); }
  template <typename T> static bool omitted(const std::optional<T>& v) { return !v || omitted(*v); }
  template <Record R> static bool omitted(const R&) { return false; }
  template <typename K, typename V> static bool omitted(const std::map<K, V>&) { return false; }

  // The glue below is forced inline: the walk over a large record nests deep enough that
  // GCC otherwise stops inlining and calls Writer::writeUint out of line for every field
  // (measured: 13% more instructions per encode than hand-written per-record functions).
  template <typename M>
  [[gnu::always_inline]] void field(StructWriter& s, int index, const M& v, std::string_view) {
    if (omitted(v)) return;
    s.field(index);
    value(v);
  }

  // A present table; a null record in it fails the encoding.
  template <typename K, typename V>
  void field(StructWriter& s, int index, const std::optional<std::map<K, V>>& m,
             std::string_view name) {
    if (!m) return;
    s.field(index);
    w_.writeUint(m->size());
    for (const auto& [k, v] : *m) {
      if (isNull(v)) return fail("gob: nil element in table " + std::string(name));
      value(k);
      value(v);
      if (failed()) return;
    }
  }

  [[gnu::always_inline]] void value(int64_t v) { w_.writeInt(v); }
  [[gnu::always_inline]] void value(uint64_t v) { w_.writeUint(v); }
  [[gnu::always_inline]] void value(double v) { w_.writeFloat(v); }
  [[gnu::always_inline]] void value(const std::string& v) { w_.writeBytes(v); }
  // A spilled text is read back only to be written: counting needs its size alone.
  void value(const base::Text& v) {
    if (const std::string* s = v.inMemory()) return w_.writeBytes(*s);
    if constexpr (std::is_same_v<W, gob::SizeCounter>) {
      w_.countBytes(v.size());
      return;
    }
    Result<std::string_view> text = v.view(scratch_);
    if (!text.ok()) return fail(text.error().message());
    w_.writeBytes(*text);
  }
  void value(const base::Time& t) {
    auto bytes = marshalTime(t);
    if (!bytes.ok()) return fail(bytes.error().message());
    w_.writeBytes(*bytes);
  }
  // Elements of lists are always written, zero or not.
  template <typename T> void value(const std::vector<T>& v) {
    w_.writeUint(v.size());
    for (const T& x : v)
      value(x);
  }
  // REQUIRES: present (field() leaves absent values out).
  template <typename T> void value(const std::optional<T>& v) { value(*v); }
  // REQUIRES: not null (the table checks).
  template <Record R> void value(const std::shared_ptr<R>& p) { value(*p); }
  template <Record R> void value(const R& r) { record(r); }

  void fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
  }

  W& w_;
  std::string error_;
  // Where spilled texts are read on their way into the stream, one allocation for them all.
  std::string scratch_;
};

} // namespace

Result<std::string_view> encodeStore(const records::ProjectStore& store, gob::Encoder& enc) {
  schema::defineTypes(enc);
  StoreWriter<gob::Writer> writer(enc.beginValue(schema::kProjectStore));
  writer.record(store);
  if (writer.failed()) return Error(writer.error());
  return enc.finish();
}

Result<std::string> storeStreamHead(const records::ProjectStore& store) {
  gob::SizeCounter counter;
  counter.writeInt(schema::kProjectStore);
  StoreWriter<gob::SizeCounter> writer(counter);
  writer.record(store);
  if (writer.failed()) return Error(writer.error());
  gob::Encoder enc;
  schema::defineTypes(enc);
  return enc.head(counter.size());
}

void streamStoreValue(const records::ProjectStore& store, gob::Writer& w) {
  w.writeInt(schema::kProjectStore);
  StoreWriter<gob::Writer> writer(w);
  writer.record(store);
}

} // namespace kestrum::store
