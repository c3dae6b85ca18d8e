// One trimmed face into triangles: its boundary loops mapped into parameter
// space, ear-clipped, refined on curved surfaces, wound to the surface
// normals (negated for a reversed face), placed into millimetres and
// appended with per-vertex normals to a Part.
//
// Works on the caller's part only; reports no error. A face whose polygons
// give no triangle adds nothing, degenerate triangles are dropped and
// unusable normals replaced by their triangles' area vectors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <utility>
#include <vector>

#include "base/context.h"
#include "cad/kernel/surfaces.h"
#include "cad/mesh.h"

namespace nuvra::cad::kernel {

// The deflection limits of one model: linear in model units, angular in
// radians.
struct Tolerance {
  double linear = 0;
  double angular = 0;
};

// Triangles that one read of an exchange file tessellates at most; a crafted
// file that would make more (one face listed or placed over and over) is cut
// there, with the faces read so far.
inline constexpr size_t kMaxReadTriangles = 6'000'000;

// The triangles one read has tessellated, held against kMaxReadTriangles.
class ReadTriangles {
 public:
  // True once the read holds its most triangles: no face is added.
  bool Full() const { return indices_ >= 3 * kMaxReadTriangles; }
  void Add(size_t indices) { indices_ += indices; }

 private:
  size_t indices_ = 0;  // triangle indices of all faces of the read
};

// Faces and shells that the solid being read already holds, by entity
// number and orientation: one listed again adds nothing.
struct ListedEntities {
  std::set<std::pair<int64_t, bool>> faces, shells;
};

// loops: closed loops in model units (last point not repeating the first),
// either orientation. placement: from model units and position to the
// output's millimetres.
void TessellateFace(const base::Context& ctx, const Surface& s, bool reversed,
                    const std::vector<std::vector<Vec3>>& loops, Part& part, double lin_tol, double ang_tol,
                    const Xform& placement);

}  // namespace nuvra::cad::kernel
