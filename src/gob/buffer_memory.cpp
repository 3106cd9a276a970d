/*
 * Gets, grows and frees a byte buffer. Capacities under 4 MiB use realloc and free, and larger
 * ones use anonymous mappings that grow by mremap. Whether a buffer is mapped is decided from its
 * capacity alone, so release must be given the capacity that grow returned it with.
 */
#include "gob/buffer_memory.h"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <new>

namespace kestrum::gob {
namespace {

constexpr size_t kMappedFrom = 4 << 20;

bool mapped(size_t cap) { return cap >= kMappedFrom; }

uint8_t* mapFresh(size_t bytes) {
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  ::madvise(p, bytes, MADV_HUGEPAGE);
  return static_cast<uint8_t*>(p);
}

} // namespace

uint8_t* grow(uint8_t* old, size_t used, size_t oldCap, size_t want) {
  if (!mapped(want)) {
    auto* p = static_cast<uint8_t*>(std::realloc(old, want));
    if (!p) throw std::bad_alloc();
    return p;
  }
  if (mapped(oldCap)) {
    void* p = ::mremap(old, oldCap, want, MREMAP_MAYMOVE);
    if (p == MAP_FAILED) throw std::bad_alloc();
    ::madvise(p, want, MADV_HUGEPAGE);
    return static_cast<uint8_t*>(p);
  }
  // Crossing the 4 MiB threshold: the malloc'd bytes in use are copied into a fresh mapping and
  // the old block is freed.
  uint8_t* p = mapFresh(want);
  if (used) std::memcpy(p, old, used);
  std::free(old);
  return p;
}

void release(uint8_t* p, size_t cap) {
  if (!p) return;
  if (mapped(cap))
    ::munmap(p, cap);
  else
    std::free(p);
}

} // namespace kestrum::gob
