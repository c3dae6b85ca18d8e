// Fuzz target: arbitrary bytes through the IGES section reader, every
// entity's parameter list, and the whole reader down to the face
// tessellator. No input may crash it, read out of bounds, recurse without
// bound or run without end.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/context.h"
#include "cad/iges/iges_parse.h"
#include "cad/iges/iges_reader.h"

using namespace nuvra::cad::iges;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> bytes(data, size);
  auto f = ParseIges(bytes);
  if (!f) return 0;
  for (int64_t de : f->order) {
    IgesEntity* e = f->Get(de);
    if (!e) continue;
    for (size_t k = 0; k <= e->Count(); ++k) {
      volatile int64_t n = e->I(k);
      (void)n;
    }
  }
  // The preview's deadline stops long refinements, as it does in the
  // product: a mutated surface can ask for hundreds of thousands of
  // triangles.
  auto ctx = nuvra::base::Context::Background().WithTimeout(std::chrono::seconds(2));
  auto parts = ReadIges(ctx, bytes);
  (void)parts;
  return 0;
}
