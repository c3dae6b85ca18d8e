// Fuzz target: arbitrary bytes through the STEP physical-file parser and the
// value helpers over everything it returns. No input may crash it, read out
// of bounds, recurse without bound or run without end.
#include <cstddef>
#include <cstdint>
#include <span>

#include "cad/step/step_parse.h"

using namespace nuvra::cad::step;

namespace {

void Touch(const StepList& list) {
  for (const StepValue& v : list) {
    volatile double n = Num(v);
    (void)n;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto f = ParseStep(std::span<const uint8_t>(data, size));
  if (!f) return 0;
  for (const auto& [id, e] : f->entities) {
    if (e.params) Touch(*e.params);
    for (const auto& [name, list] : e.parts) {
      if (list) Touch(*list);
    }
  }
  return 0;
}
