// Reads the gob value of a store stream into a ProjectStore. Fields are matched by name;
// fields this program does not know are skipped, fields the stream lacks stay zero.
#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "gob/decoder.h"
#include "store/record_fields.h"
#include "store/store_codec.h"
#include "store/store_schema.h"
#include "store/time_binary.h"

namespace kestrum::store {
namespace {

using gob::Decoder;
using gob::Kind;
using gob::LocalStruct;

// Each record gets its own slot for the decoder's cache of field bindings: its type id's
// place among the store's ids.
template <Record R>
constexpr LocalStruct kLocalStruct{static_cast<int>(schema::kWireId<R> - gob::kFirstUserId),
                                   kFieldNames<R>};
static_assert(schema::kProjectStore - gob::kFirstUserId < LocalStruct::kMaxSlots);

// Reserving more than this up front waits for the elements to actually arrive.
constexpr uint64_t kMaxReserve = 1024;
// How far the decoder gets between two reports of consumed input.
constexpr size_t kConsumedStep = 4 << 20;

// Reads a value of the stream's type `id` into a C++ value; the C++ type picks the overload,
// as in the encoder. Every read checks the stream's type first, so a stream whose field has
// another kind fails rather than being misread.
class StoreReader {
public:
  StoreReader(Decoder& d, const ConsumedFn& consumed) : d_(d), consumed_(consumed) {}

  // A record's fields are looked up by name in its field list (record_fields.h).
  template <Record R> void read(int64_t id, R* r) {
    d_.readStruct(id, kLocalStruct<R>, [&](int index, int64_t t) {
      withField<R>(index, [&](const auto& f) { read(t, &(r->*f.member)); });
    });
  }

private:
  void read(int64_t id, int64_t* out) {
    if (d_.expect(id, Kind::Int)) *out = d_.readInt();
  }
  void read(int64_t id, uint64_t* out) {
    if (d_.expect(id, Kind::Uint)) *out = d_.readUint();
  }
  void read(int64_t id, double* out) {
    if (d_.expect(id, Kind::Float)) *out = d_.readFloat();
  }
  void read(int64_t id, std::string* out) {
    if (d_.expect(id, Kind::String)) out->assign(d_.readBytes());
  }
  void read(int64_t id, base::Text* out) {
    if (d_.expect(id, Kind::String)) *out = std::string(d_.readBytes());
  }
  void read(int64_t id, base::Time* out) {
    if (!d_.expect(id, Kind::GobEncoder)) return;
    auto t = unmarshalTime(d_.readBytes());
    if (!t.ok()) return d_.fail(t.error().message());
    *out = *t;
  }

  // A value that arrives is present, even when it is zero.
  template <typename T> void read(int64_t id, std::optional<T>* out) { read(id, &out->emplace()); }
  template <Record R> void read(int64_t id, std::shared_ptr<R>* out) {
    *out = std::make_shared<R>();
    read(id, out->get());
  }

  template <typename T> void read(int64_t id, std::vector<T>* out) {
    int64_t elem = d_.sliceElem(id);
    uint64_t n = d_.readCount(1);
    if (!d_.ok() || !d_.enter()) return;
    out->clear();
    out->reserve(std::min(n, kMaxReserve));
    for (uint64_t i = 0; i < n && d_.ok(); ++i)
      read(elem, &out->emplace_back());
    d_.leave();
  }
  // Texts are the most numerous list elements: their type is checked once for the list.
  void read(int64_t id, std::vector<std::string>* out) {
    int64_t elem = d_.sliceElem(id);
    if (!d_.expect(elem, Kind::String)) return;
    uint64_t n = d_.readCount(1);
    out->clear();
    out->reserve(std::min(n, kMaxReserve));
    for (uint64_t i = 0; i < n && d_.ok(); ++i)
      out->emplace_back(d_.readBytes());
  }

  // A table: count, then key and value pairs. A later duplicate key replaces the earlier.
  template <typename K, typename V> void read(int64_t id, std::optional<std::map<K, V>>* out) {
    int64_t keyId = 0, elemId = 0;
    if (!d_.mapTypes(id, &keyId, &elemId)) return;
    if (!d_.expect(keyId, std::is_same_v<K, std::string> ? Kind::String : Kind::Int)) return;
    uint64_t n = d_.readCount(2);
    if (!d_.ok() || !d_.enter()) return;
    std::map<K, V>& m = out->emplace();
    for (uint64_t i = 0; i < n && d_.ok(); ++i) {
      K key = readKey<K>();
      V value{};
      read(elemId, &value);
      m.insert_or_assign(m.end(), std::move(key), std::move(value));
      reportConsumed();
    }
    d_.leave();
  }
  template <typename K> K readKey() {
    static_assert(std::is_same_v<K, std::string> || std::is_same_v<K, int64_t>);
    if constexpr (std::is_same_v<K, std::string>)
      return std::string(d_.readBytes());
    else
      return d_.readInt();
  }

  void reportConsumed() {
    if (!consumed_) return;
    size_t at = d_.position();
    if (at - lastReport_ < kConsumedStep) return;
    lastReport_ = at;
    consumed_(at);
  }

  Decoder& d_;
  const ConsumedFn& consumed_;
  size_t lastReport_ = 0;
};

} // namespace

Result<records::ProjectStore> decodeStore(std::string_view data, const ConsumedFn& consumed) {
  Decoder d(data);
  int64_t id = d.beginValue();
  records::ProjectStore store;
  StoreReader reader(d, consumed);
  if (d.ok()) reader.read(id, &store);
  if (!d.ok()) return Error(d.error());
  return store;
}

} // namespace kestrum::store
