// The store file's content: one gob stream carrying one ProjectStore (doc/store_format.md).
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "gob/encoder.h"
#include "store/records.h"

namespace kestrum::store {

// Encodes `store` as a complete gob stream into `enc` and returns a view of it, valid while
// `enc` lives. Fails when a table holds a null record or a time has an offset the time form
// cannot carry.
Result<std::string_view> encodeStore(const ProjectStore& store, gob::Encoder& enc);

// Called now and then while decoding with the number of input bytes already consumed; the
// decoder never reads those bytes again.
using ConsumedFn = std::function<void(size_t consumed)>;

// Decodes the first value of a gob stream into a new ProjectStore. Fields the store does not
// know are skipped; bytes after the value are not read.
Result<ProjectStore> decodeStore(std::string_view data, const ConsumedFn& consumed = {});

} // namespace kestrum::store
