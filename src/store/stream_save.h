// Writes a store's gob stream into an open file through a few fixed buffers, so a save never
// holds the whole encoding in memory: the encoder fills one buffer while a writer thread
// writes the ones already full, and the save runs at about the speed of the slower of the two.
#pragma once

#include <string>

#include "base/error.h"
#include "records/records.h"

namespace kestrum::store {

// Writes exactly encodeStore's bytes for `store` to `fd` (named `path` in errors), from the
// file's current offset. Errors: an encoding error (nothing written then), or
// "write PATH: reason". REQUIRES: nobody changes `store` meanwhile.
Status streamStore(const records::ProjectStore& store, int fd, const std::string& path);

} // namespace kestrum::store
