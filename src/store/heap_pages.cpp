#include "store/heap_pages.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

namespace kestrum::store {
namespace {

constexpr int kGrowthStep = 64 << 20;
constexpr int kDefaultTopPad = 128 << 10; // the allocator's own default
constexpr uintptr_t kHugePage = 2 << 20;

} // namespace

HeapHugePages::HeapHugePages() {
  mallopt(M_TOP_PAD, kGrowthStep);
  advisedEnd_ = reinterpret_cast<uintptr_t>(sbrk(0));
}

HeapHugePages::~HeapHugePages() { mallopt(M_TOP_PAD, kDefaultTopPad); }

void HeapHugePages::adviseGrowth() {
  auto top = reinterpret_cast<uintptr_t>(sbrk(0));
  if (top <= advisedEnd_ + kHugePage) return;
  uintptr_t from = advisedEnd_ & ~(kHugePage - 1);
  // Failure only means ordinary pages; the decoding does not depend on it.
  madvise(reinterpret_cast<void*>(from), top - from, MADV_HUGEPAGE);
  advisedEnd_ = top;
}

} // namespace kestrum::store
