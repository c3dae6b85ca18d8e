// Fuzz target: arbitrary bytes through the whole STEP reader (units,
// placements, curves, surfaces, topology, assemblies and face tessellation).
// No input may crash it, read out of bounds, recurse without bound or run
// without end.
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/context.h"
#include "cad/step/step_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parts = nuvra::cad::step::ReadStep(nuvra::base::Context::Background(), std::span<const uint8_t>(data, size));
  (void)parts;
  return 0;
}
