// The IGES reader as the tessellation entry sees it: a file's bytes to the
// triangle parts of its top-level surfaces, faces and solids, in millimetres,
// one per entity.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "apperr/error.h"
#include "base/context.h"
#include "cad/mesh.h"

namespace nuvra::cad::iges {

// The parser's error; an error when the entries' parameter lists overlap so
// far that they could not all be read whole; NoTessellatedGeometry() when no
// entity gives a triangle (also when the context ends before the first). A
// context that ends midway gives the parts built so far.
Result<std::vector<Part>> ReadIges(const base::Context& ctx, std::span<const uint8_t> data);

}  // namespace nuvra::cad::iges
