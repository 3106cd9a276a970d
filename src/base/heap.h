// The process heap: handing freed pages back to the system, whichever allocator is linked.
#pragma once

namespace kestrum::base {

// True when tcmalloc serves the heap (release builds); false with glibc's allocator (the
// sanitizer builds, or a build without tcmalloc).
bool heapIsTcmalloc();

// Caps the memory tcmalloc's per-thread caches may hold together. Their default (32 MiB)
// made a discovery run's peak a twentieth higher than glibc's for no speed gained.
void limitThreadCaches();

// Returns the heap's free pages to the system, so that the next stage starts from what the
// run keeps rather than from the last stage's high-water mark.
void releaseFreeMemory();

} // namespace kestrum::base
