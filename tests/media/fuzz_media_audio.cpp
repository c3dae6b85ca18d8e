// libFuzzer entry for the media readers (built with FUZZ=ON and clang).
#include <cstddef>
#include <cstdint>

#include "media_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  nuvra::media::testing::FuzzAudio({reinterpret_cast<const char*>(data), size});
  return 0;
}
