// A face's boundary loops mapped into its surface's parameter plane: points
// projected, periodic parameters unwrapped so each loop is continuous, pole
// points split, loops winding around a period joined in pairs or closed
// along the domain edge, repeats removed. Also the whole-domain polygon for
// faces without usable loops, the seam-only test, and the scale factors that
// make parameter steps comparable with 3-D lengths.
//
// Pure functions of their arguments (the cancellation context aside). Every
// unwrapping step is bounded: a parameter far outside the domain is brought
// near arithmetically, and a non-finite one is left as it is.
#pragma once

#include <utility>
#include <vector>

#include "base/context.h"
#include "cad/kernel/surfaces.h"

namespace nuvra::cad::kernel {

struct UvPoint {
  double u = 0, v = 0;
  // The input point for a boundary point; the surface at (u, v) otherwise.
  Vec3 p;
  bool boundary = false;
  int loop = 0, seq = 0, loop_len = 0;
};

using UvPolygon = std::vector<UvPoint>;

struct Mapped {
  std::vector<UvPoint> pts;
  int wrap_u = 0, wrap_v = 0;
};

// Plain loops in input order, then joined pairs, then loops closed along the
// domain edge (up their seam line, along the domain's end and back, divided
// to the tolerances). Loops with fewer than two points are dropped.
std::vector<UvPolygon> BuildUVPolygons(const Surface& s, bool reversed, const std::vector<std::vector<Vec3>>& loops,
                                       double lin_tol, double ang_tol);
// The same, read against the context while the points are projected (a
// projection onto a spline surface takes real time): no polygon once it
// has ended.
std::vector<UvPolygon> BuildUVPolygons(const base::Context& ctx, const Surface& s, bool reversed,
                                       const std::vector<std::vector<Vec3>>& loops, double lin_tol, double ang_tol);
// Whether the surface stays put along u at (u, v): a sphere's pole, a
// cone's apex.
bool IsPole(const Surface& s, double u, double v);
// The surface's point at (u, v) for a generated boundary point: a parameter
// on a seam is read at the domain's low end, and a pole at the low u end, so
// that every point standing for one place of the surface is the same point.
Vec3 DomainPoint(const Surface& s, double u, double v);
std::vector<UvPoint> ExpandPoles(const Surface& s, const std::vector<UvPoint>& pts, double pu);
std::vector<UvPoint> Dedupe(const std::vector<UvPoint>& pts);
bool SeamOnly(const Surface& s, const std::vector<UvPolygon>& polys);
UvPolygon FullDomain(const Surface& s, double lin_tol, double ang_tol);
// (su, sv): the 3-D length of a unit parameter step near the polygon's mean.
std::pair<double, double> UvScale(const Surface& s, const UvPolygon& poly);
// |½·Σ(u_i·v_(i+1) − u_(i+1)·v_i)|.
double PolygonArea(const UvPolygon& poly);
// w moved by whole periods to within p/2 of prev (unchanged when p is not
// positive or either value is not finite).
double UnwrapNear(double w, double prev, double p);

}  // namespace nuvra::cad::kernel
