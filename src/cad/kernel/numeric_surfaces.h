// Surfaces known only through an evaluation function: NURBS surfaces,
// surfaces of revolution, linear extrusions and ruled surfaces.
// NumericSurface derives partials by central differences and projects a
// point through a coarse seed grid and Gauss-Newton steps; the surface of
// revolution and the extrusion project in closed form through their curve.
//
// Immutable after construction except for the seed grid, which the first
// Project builds once under a std::once_flag: any number of threads may
// project onto one shared surface at the same time.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "cad/kernel/curves.h"
#include "cad/kernel/surfaces.h"

namespace nuvra::cad::kernel {

using SurfaceFn = std::function<Vec3(double, double)>;

class NumericSurface final : public Surface {
 public:
  NumericSurface(SurfaceFn f, double u0, double u1, double v0, double v1, double up, double vp)
      : f(std::move(f)), u0(u0), u1(u1), v0(v0), v1(v1), up(up), vp(vp) {}

  std::array<double, 4> Domain() const override { return {u0, u1, v0, v1}; }
  // No clamping: parameters outside the box are passed on.
  Vec3 Eval(double u, double v) const override { return f(u, v); }
  Vec3 Normal(double u, double v) const override;
  bool Planar() const override { return false; }
  // Periodic results are not wrapped into the box.
  UV Project(Vec3 p, std::optional<UV> seed) const override;
  double UPeriod() const override { return up; }
  double VPeriod() const override { return vp; }
  SurfaceKind Kind() const override { return SurfaceKind::kNumeric; }

  // ∂S/∂u and ∂S/∂v, one-sided at the edges of a non-periodic direction.
  std::pair<Vec3, Vec3> Partials(double u, double v) const;
  UV Newton(double u, double v, Vec3 p) const;
  // The seed grid, built on first use (exposed for tests).
  const std::vector<Vec3>& Grid() const;

  static constexpr int kGridCells = 24;

  const SurfaceFn f;
  const double u0, u1, v0, v1;
  const double up, vp;

 private:
  UV Clamp(double u, double v) const;

  mutable std::once_flag once_;
  mutable std::vector<Vec3> grid_;
};

// Null when the net is not consistent (ragged rows, knot counts that do not
// match, negative degrees, weights of another shape).
std::shared_ptr<const NumericSurface> NewSplineSurface(const NurbsSurface& n);

// u the angle about the axis, v the profile's own parameter in [t0, t1].
SurfacePtr NewRevolutionSurface(CurvePtr profile, double t0, double t1, Vec3 axis_point, Vec3 axis_dir);
// u the curve's parameter in [t0, t1], v multiples of d in [v0, v1].
SurfacePtr NewExtrusionSurface(CurvePtr c, double t0, double t1, Vec3 d, double v0, double v1);

// The period of a closed curve over [t0, t1]: its own period, t1 − t0 when
// its ends meet, else 0.
double ClosedPeriod(const Curve& c, double t0, double t1);

}  // namespace nuvra::cad::kernel
