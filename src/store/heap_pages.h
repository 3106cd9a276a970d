// While a large store is decoded, asks for huge pages on the memory the decoded records are
// allocated from. Decoding a store of a gigabyte touches a gigabyte of fresh heap; with
// ordinary pages that is a quarter of a million page faults, which on virtual machines costs
// more than the decoding itself.
#pragma once

#include <cstdint>

namespace kestrum::store {

class HeapHugePages {
public:
  // Makes the heap grow in large steps for the lifetime of this object.
  HeapHugePages();
  // Back to the allocator's usual growth step.
  ~HeapHugePages();
  HeapHugePages(const HeapHugePages&) = delete;
  HeapHugePages& operator=(const HeapHugePages&) = delete;

  // Asks for huge pages on the part of the heap that grew since the last call. Cheap when
  // nothing grew.
  void adviseGrowth();

private:
  uintptr_t advisedEnd_ = 0;
};

} // namespace kestrum::store
