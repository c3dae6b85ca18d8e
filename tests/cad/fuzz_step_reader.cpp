// Fuzz target: arbitrary bytes through the whole STEP reader (units,
// placements, curves, surfaces, topology, assemblies and face tessellation)
// and the merge into one mesh. No input may crash it, read out of bounds or
// recurse without bound, and the deadline must end every read soon.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/context.h"
#include "cad/tessellate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A deadline as the preview sets one, shorter so that the fuzzer spends
  // its time on many inputs; one that overruns it far hits the time-out.
  auto ctx = nuvra::base::Context::Background().WithTimeout(std::chrono::seconds(2));
  auto mesh = nuvra::cad::Tessellate(ctx, "step", std::span<const uint8_t>(data, size));
  (void)mesh;
  return 0;
}
