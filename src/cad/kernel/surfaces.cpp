/*
 * Evaluates and inverts the analytic carrier surfaces in their frame's local coordinates. The
 * offset and transformed wrappers delegate to their base. Each Project reads the parameters
 * straight off the local point, without iteration.
 */
#include "cad/kernel/surfaces.h"

#include <algorithm>
#include <cmath>

namespace nuvra::cad::kernel {

namespace {

Vec3 Radial(const Frame& f, double u) { return Scale(f.x, std::cos(u)) + Scale(f.y, std::sin(u)); }

}  // namespace

Vec3 PlaneSurface::Eval(double u, double v) const { return f.o + Scale(f.x, u) + Scale(f.y, v); }

UV PlaneSurface::Project(Vec3 p, std::optional<UV>) const {
  Vec3 l = f.ToLocal(p);
  return {l.x, l.y};
}

Vec3 CylinderSurface::Eval(double u, double v) const { return f.o + Scale(Radial(f, u), r) + Scale(f.z, v); }

Vec3 CylinderSurface::Normal(double u, double) const { return Radial(f, u); }

UV CylinderSurface::Project(Vec3 p, std::optional<UV>) const {
  Vec3 l = f.ToLocal(p);
  return {std::atan2(l.y, l.x), l.z};
}

std::array<double, 4> ConeSurface::Domain() const {
  double apex = ApexV();
  // The height range runs between the base circle and the apex, in either order: r = 1 and tan_a =
  // −0.5 put the apex at v = 2 and the domain at [0, 2].
  return {0, kTwoPi, std::min(0.0, apex), std::max(0.0, apex)};
}

Vec3 ConeSurface::Eval(double u, double v) const { return f.o + Scale(Radial(f, u), Rho(v)) + Scale(f.z, v); }

Vec3 ConeSurface::Normal(double u, double v) const {
  Vec3 n = Unit(Radial(f, u) - Scale(f.z, tan_a));
  // ∂S/∂u × ∂S/∂v works out to Rho(v)·(Radial − tan_a·z), so past the apex, where Rho is negative,
  // the normal flips with it.
  return Rho(v) < 0 ? -n : n;
}

UV ConeSurface::Project(Vec3 p, std::optional<UV>) const {
  Vec3 l = f.ToLocal(p);
  double u = std::atan2(l.y, l.x);
  // Past the apex Rho is negative and Eval places the point opposite its angle, so half a turn is
  // added. With r = 1 and tan_a = 1, the local point (1, 0, −3) has Rho = −2 and gets u = π.
  if (r + tan_a * l.z < 0) u += kPi;
  return {u, l.z};
}

Vec3 SphereSurface::Dir(double u, double v) const {
  double cv = std::cos(v);
  return Scale(f.x, cv * std::cos(u)) + Scale(f.y, cv * std::sin(u)) + Scale(f.z, std::sin(v));
}

Vec3 SphereSurface::Eval(double u, double v) const { return f.o + Scale(Dir(u, v), r); }

UV SphereSurface::Project(Vec3 p, std::optional<UV> seed) const {
  Vec3 l = f.ToLocal(p);
  double w = std::sqrt(l.x * l.x + l.y * l.y + l.z * l.z);
  // The centre gives (0, 0). The ratio is clamped against rounding before asin, and at a pole,
  // where longitude is undefined, the seed's u is used.
  if (w == 0) return {0, 0};
  double v = std::asin(std::max(-1.0, std::min(1.0, l.z / w)));
  double u = std::atan2(l.y, l.x);
  if (seed && std::hypot(l.x, l.y) < 1e-9 * w) u = seed->u;
  return {u, v};
}

Vec3 TorusSurface::Eval(double u, double v) const {
  return f.o + Scale(Radial(f, u), R + r * std::cos(v)) + Scale(f.z, r * std::sin(v));
}

Vec3 TorusSurface::Normal(double u, double v) const {
  return Scale(Radial(f, u), std::cos(v)) + Scale(f.z, std::sin(v));
}

UV TorusSurface::Project(Vec3 p, std::optional<UV>) const {
  Vec3 l = f.ToLocal(p);
  return {std::atan2(l.y, l.x), std::atan2(l.z, std::hypot(l.x, l.y) - R)};
}

OffsetSurface::OffsetSurface(SurfacePtr b, double d) : base(std::move(b)), dist(d) {
  if (base && base->Kind() == SurfaceKind::kOffset) {
    // inner refers into the current base, so its values are read before base is reassigned. An
    // inner offset built here already has a non-offset base, so one level of unwrapping suffices:
    // Offset(Offset(plane, 2), 3) becomes Offset(plane, 5).
    const auto& inner = static_cast<const OffsetSurface&>(*base);
    SurfacePtr innermost = inner.base;
    dist += inner.dist;
    base = std::move(innermost);
  }
}

Vec3 OffsetSurface::Eval(double u, double v) const { return base->Eval(u, v) + Scale(base->Normal(u, v), dist); }

UV OffsetSurface::Project(Vec3 p, std::optional<UV> seed) const {
  UV uv = base->Project(p, seed);
  // With no offset the first projection is already exact.
  if (dist == 0) return uv;
  // The base's closed forms are exact only for points on the base: a cone's
  // height, for one, is not kept along its slanted normal. One step back to
  // the foot makes the parameters exact for every kind.
  return base->Project(p - Scale(base->Normal(uv.u, uv.v), dist), uv);
}

Vec3 XformSurface::Normal(double u, double v) const {
  Vec3 n = x.NormalDir(base->Normal(u, v));
  // A mirroring placement reverses the orientation of ∂S/∂u × ∂S/∂v, so the mapped normal is
  // negated to keep to the contract.
  return x.Mirrors() ? -n : n;
}

}  // namespace nuvra::cad::kernel
