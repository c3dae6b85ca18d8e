// libFuzzer entry for the legacy Excel workbook reader (built with FUZZ=ON and clang).
#include <cstddef>
#include <cstdint>

#include "office/office_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  nuvra::office::testing::FuzzLegacyExcel({reinterpret_cast<const char*>(data), size});
  return 0;
}
