// Parses arbitrary bytes as one Python file and walks out its entities.
#include "extract_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return kestrum::fuzz::extractOne("python", data, size);
}
