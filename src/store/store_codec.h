// The store file's content: one gob stream carrying one ProjectStore (doc/store_format.md).
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "gob/encoder.h"
#include "records/records.h"

namespace kestrum::store {

// Encodes `store` as a complete gob stream into `enc` and returns a view of it, valid while
// `enc` lives. Fails when a table holds a null record or a time has an offset the time form
// cannot carry.
Result<std::string_view> encodeStore(const records::ProjectStore& store, gob::Encoder& enc);

// The same stream in two parts, for writing it out without holding it in memory: the head
// (type definitions and the value's length, which needs a counting pass over the store) and
// then the value, streamed through `w`. Together they are byte for byte what encodeStore
// gives. storeStreamHead fails as encodeStore does. REQUIRES for streamStoreValue:
// storeStreamHead succeeded on the same, unchanged store.
Result<std::string> storeStreamHead(const records::ProjectStore& store);
void streamStoreValue(const records::ProjectStore& store, gob::Writer& w);

// Called now and then while decoding with the number of input bytes already consumed; the
// decoder never reads those bytes again.
using ConsumedFn = std::function<void(size_t consumed)>;

// Decodes the first value of a gob stream into a new ProjectStore. Fields the store does not
// know are skipped; bytes after the value are not read.
Result<records::ProjectStore> decodeStore(std::string_view data, const ConsumedFn& consumed = {});

} // namespace kestrum::store
