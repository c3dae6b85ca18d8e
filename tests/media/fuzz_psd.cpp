// libFuzzer entry for the Photoshop reader (built with FUZZ=ON and clang).
#include <cstddef>
#include <cstdint>

#include "media/psd_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  nuvra::media::testing::FuzzPSD({reinterpret_cast<const char*>(data), size});
  return 0;
}
