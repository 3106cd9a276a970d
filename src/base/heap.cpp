#include "base/heap.h"

#include <malloc.h>

#include <cstddef>

// tcmalloc's C interface; the weak references are null when it is not linked in.
extern "C" void MallocExtension_ReleaseFreeMemory() __attribute__((weak));
extern "C" int MallocExtension_SetNumericProperty(const char* property, size_t value)
    __attribute__((weak));

namespace kestrum::base {
namespace {

constexpr size_t kThreadCacheBytes = 4 << 20;

} // namespace

bool heapIsTcmalloc() { return MallocExtension_ReleaseFreeMemory != nullptr; }

void limitThreadCaches() {
  if (MallocExtension_SetNumericProperty == nullptr) return;
  MallocExtension_SetNumericProperty("tcmalloc.max_total_thread_cache_bytes", kThreadCacheBytes);
}

void releaseFreeMemory() {
  if (heapIsTcmalloc()) {
    MallocExtension_ReleaseFreeMemory();
    return;
  }
  ::malloc_trim(0);
}

} // namespace kestrum::base
