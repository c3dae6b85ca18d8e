// Interior refinement of a curved face in scaled parameter space: the
// ear-clipping triangles go into a constrained Delaunay mesh whose walls are
// the polygon edges, a grid of interior points spaced by the surface's
// curvature is added, then mesh edges are split at their parameter midpoint
// wherever the chord strays from the surface by more than the linear
// tolerance or the normals at its ends differ by more than the angular one.
//
// Works on one face's private state; the cancellation context is the only
// shared thing it reads, tested every 64th grid point of a row, every
// 256th triangle looked at for refinement and every 64th candidate.
#pragma once

#include <cstdint>
#include <vector>

#include "base/context.h"
#include "cad/kernel/mesh2d.h"
#include "cad/kernel/uv_polygons.h"

namespace nuvra::cad::kernel {

struct FaceState {
  // Boundary points of all polygons in polygon order, then interior points.
  std::vector<UvPoint> points;
  // (u·su, v·sv) of each point, flat.
  std::vector<double> coords;
  // Three point indices per triangle.
  std::vector<uint32_t> triangles;
};

// Returns the final points and the live triangles; on cancellation the
// triangulation reached so far.
FaceState Densify(const base::Context& ctx, const Surface& s, const std::vector<UvPolygon>& polys, double su,
                  double sv, double lin_tol, double ang_tol, FaceState state);

// Parameter steps (du, dv) of the interior grid; (0, 0) for none.
std::pair<double, double> IsoSteps(const Surface& s, double umin, double umax, double vmin, double vmax,
                                   double lin_tol, double ang_tol);
// The angle whose chord on a circle of radius r lies lin_tol from the arc,
// at most ang_tol.
double ArcStep(double r, double lin_tol, double ang_tol);

// The grid's division counts after capping at 40,000 cells (exposed for
// tests).
std::pair<long, long> CapGrid(long nu, long nv);

}  // namespace nuvra::cad::kernel
