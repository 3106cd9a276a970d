// Memory for the encoder's output buffer. Small buffers come from malloc; large ones are
// mapped directly with huge pages requested, so a buffer of a gigabyte costs hundreds of
// page faults rather than hundreds of thousands, and grows by remapping instead of copying.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kestrum::gob {

// Returns a buffer of `want` bytes holding the first `used` bytes of `old` (of capacity
// `oldCap`, null when 0). Throws std::bad_alloc when memory runs out.
uint8_t* grow(uint8_t* old, size_t used, size_t oldCap, size_t want);

// Frees a buffer that grow() returned with capacity `cap`.
void release(uint8_t* p, size_t cap);

} // namespace kestrum::gob
