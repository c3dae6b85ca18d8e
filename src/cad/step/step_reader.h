// The STEP reader as the tessellation entry sees it: a file's bytes to the
// triangle parts of its solids, in millimetres, one per solid and placement.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "apperr/error.h"
#include "base/context.h"
#include "cad/mesh.h"

namespace nuvra::cad::step {

// The parser's error; NoTessellatedGeometry() when no solid gives a
// triangle (also when the context ends before the first). A context that
// ends midway gives the parts built so far.
Result<std::vector<Part>> ReadStep(const base::Context& ctx, std::span<const uint8_t> data);

}  // namespace nuvra::cad::step
