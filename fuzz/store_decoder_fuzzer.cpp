// Feeds arbitrary bytes to the store decoder: it must fail cleanly or decode, never crash,
// hang or allocate far beyond the input's size.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "store/store_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto store =
      kestrum::store::decodeStore(std::string_view(reinterpret_cast<const char*>(data), size));
  (void)store;
  return 0;
}
