// Stored sketches come from the database: any blob must decode without
// fault, and re-encoding gives back its whole 8-byte values.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "experimental/cdc/sketch.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view blob(reinterpret_cast<const char*>(data), size);
  const auto values = nuvra::cdc::DecodeSketch(blob);
  if (nuvra::cdc::EncodeSketch(values) != blob.substr(0, size / 8 * 8)) std::abort();
  const double j = nuvra::cdc::SketchJaccard(values, values);
  if (j < 0 || j > 1) std::abort();
  return 0;
}
