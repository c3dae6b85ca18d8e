// libFuzzer entry for the bitmap reader (built with FUZZ=ON and clang).
#include <cstddef>
#include <cstdint>

#include "imaging/bmp_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  nuvra::imaging::testing::FuzzBmp({data, size});
  return 0;
}
