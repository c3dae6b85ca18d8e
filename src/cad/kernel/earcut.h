// Ear-clipping triangulation of a polygon with holes in the plane: the
// published earcut algorithm (doubly linked rings, a z-order index for
// inputs above 80 points, hole bridges by Eberly's method, three fallback
// passes), with every choice that decides the output fixed so that the same
// input always gives the same triangles.
//
// Pure function; no state outside one call (the context aside). The
// fallback chain runs on an explicit work list, so no input can deepen the
// call stack.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/context.h"

namespace nuvra::cad::kernel {

// data: x, y pairs, first the outer ring, then each hole ring (no closing
// repeat needed). hole_indices: the point index at which each hole starts,
// ascending. Returns three point indices per triangle, every ear counter-
// clockwise (x right, y up); empty when the outer ring has fewer than three
// vertices.
std::vector<uint32_t> Earcut(std::span<const double> data, std::span<const uint32_t> hole_indices);
// The same, stopped by the context: its fallback passes grow faster than
// the square of a degenerate ring's length. A polygon that takes more than
// a million steps returns the triangles cut so far once the context has
// ended; smaller ones are always cut whole.
std::vector<uint32_t> Earcut(std::span<const double> data, std::span<const uint32_t> hole_indices,
                             const base::Context& ctx);

}  // namespace nuvra::cad::kernel
