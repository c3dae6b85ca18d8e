// Carrier surfaces of the boundary-representation kernel: the Surface
// contract (a map from (u, v) to a point, its normal, parameter box, periods,
// flatness and the inverse map Project), the five analytic kinds and the
// offset and transformed wrappers.
//
// The kinds are immutable after construction; wrappers hold their base by
// shared pointer. Every operation is a pure function and may run on any
// thread. Project gives raw angles from atan2: callers unwrap periods.
#pragma once

#include <array>
#include <memory>
#include <optional>

#include "cad/kernel/curves.h"
#include "cad/kernel/geom.h"

namespace nuvra::cad::kernel {

struct UV {
  double u = 0, v = 0;
};

// Lets the face tessellation recognise the bare kinds whose geometry it
// uses directly (the cone's apex, the sphere's and torus's radii).
enum class SurfaceKind { kPlane, kCylinder, kCone, kSphere, kTorus, kOffset, kXform, kNumeric, kOther };

class Surface {
 public:
  virtual ~Surface() = default;
  // u0, u1, v0, v1.
  virtual std::array<double, 4> Domain() const = 0;
  virtual Vec3 Eval(double u, double v) const = 0;
  // Unit vector along ∂S/∂u × ∂S/∂v (zero where undefined).
  virtual Vec3 Normal(double u, double v) const = 0;
  virtual bool Planar() const = 0;
  // seed: the parameters of the previous point of the same boundary loop.
  virtual UV Project(Vec3 p, std::optional<UV> seed) const = 0;
  virtual double UPeriod() const = 0;
  virtual double VPeriod() const = 0;
  virtual SurfaceKind Kind() const { return SurfaceKind::kOther; }
};

using SurfacePtr = std::shared_ptr<const Surface>;

class PlaneSurface final : public Surface {
 public:
  explicit PlaneSurface(Frame f) : f(f) {}
  std::array<double, 4> Domain() const override { return {-1, 1, -1, 1}; }
  Vec3 Eval(double u, double v) const override;
  Vec3 Normal(double, double) const override { return f.z; }
  bool Planar() const override { return true; }
  UV Project(Vec3 p, std::optional<UV> seed) const override;
  double UPeriod() const override { return 0; }
  double VPeriod() const override { return 0; }
  SurfaceKind Kind() const override { return SurfaceKind::kPlane; }

  Frame f;
};

class CylinderSurface final : public Surface {
 public:
  CylinderSurface(Frame f, double r) : f(f), r(r) {}
  std::array<double, 4> Domain() const override { return {0, kTwoPi, -r, r}; }
  Vec3 Eval(double u, double v) const override;
  Vec3 Normal(double u, double v) const override;
  bool Planar() const override { return false; }
  UV Project(Vec3 p, std::optional<UV> seed) const override;
  double UPeriod() const override { return kTwoPi; }
  double VPeriod() const override { return 0; }
  SurfaceKind Kind() const override { return SurfaceKind::kCylinder; }

  Frame f;
  double r;
};

// v is the height along the axis; r the radius at v = 0; tan_a the change of
// radius per unit of height.
class ConeSurface final : public Surface {
 public:
  ConeSurface(Frame f, double r, double tan_a) : f(f), r(r), tan_a(tan_a) {}
  std::array<double, 4> Domain() const override;
  Vec3 Eval(double u, double v) const override;
  Vec3 Normal(double u, double v) const override;
  bool Planar() const override { return false; }
  UV Project(Vec3 p, std::optional<UV> seed) const override;
  double UPeriod() const override { return kTwoPi; }
  double VPeriod() const override { return 0; }
  SurfaceKind Kind() const override { return SurfaceKind::kCone; }
  double Rho(double v) const { return r + v * tan_a; }
  // −r / tan_a, or 0 for a cylinder-like cone.
  double ApexV() const { return tan_a != 0 ? -r / tan_a : 0; }

  Frame f;
  double r, tan_a;
};

// u the longitude, v the latitude.
class SphereSurface final : public Surface {
 public:
  SphereSurface(Frame f, double r) : f(f), r(r) {}
  std::array<double, 4> Domain() const override { return {0, kTwoPi, -kHalfPi, kHalfPi}; }
  Vec3 Eval(double u, double v) const override;
  Vec3 Normal(double u, double v) const override { return Dir(u, v); }
  bool Planar() const override { return false; }
  UV Project(Vec3 p, std::optional<UV> seed) const override;
  double UPeriod() const override { return kTwoPi; }
  double VPeriod() const override { return 0; }
  SurfaceKind Kind() const override { return SurfaceKind::kSphere; }
  Vec3 Dir(double u, double v) const;

  Frame f;
  double r;
};

// u around the axis, v around the tube (0 on the outer equator).
class TorusSurface final : public Surface {
 public:
  TorusSurface(Frame f, double R, double r) : f(f), R(R), r(r) {}
  std::array<double, 4> Domain() const override { return {0, kTwoPi, 0, kTwoPi}; }
  Vec3 Eval(double u, double v) const override;
  Vec3 Normal(double u, double v) const override;
  bool Planar() const override { return false; }
  UV Project(Vec3 p, std::optional<UV> seed) const override;
  double UPeriod() const override { return kTwoPi; }
  double VPeriod() const override { return kTwoPi; }
  SurfaceKind Kind() const override { return SurfaceKind::kTorus; }

  Frame f;
  double R, r;
};

// The base moved dist along its own normal. An offset of an offset is kept
// as one offset of the innermost base by the summed distance: both move
// along that base's normal, and Project then costs two base projections
// however deeply offsets are nested (each level would double it).
class OffsetSurface final : public Surface {
 public:
  OffsetSurface(SurfacePtr base, double dist);
  std::array<double, 4> Domain() const override { return base->Domain(); }
  Vec3 Eval(double u, double v) const override;
  Vec3 Normal(double u, double v) const override { return base->Normal(u, v); }
  bool Planar() const override { return base->Planar(); }
  // The base's parameters of p's foot: p moved back along the base normal.
  UV Project(Vec3 p, std::optional<UV> seed) const override;
  double UPeriod() const override { return base->UPeriod(); }
  double VPeriod() const override { return base->VPeriod(); }
  SurfaceKind Kind() const override { return SurfaceKind::kOffset; }

  SurfacePtr base;
  double dist;
};

// The base under the placement x; inv is x's inverse.
class XformSurface final : public Surface {
 public:
  XformSurface(SurfacePtr base, Xform x) : base(std::move(base)), x(x), inv(x.Inverse()) {}
  std::array<double, 4> Domain() const override { return base->Domain(); }
  Vec3 Eval(double u, double v) const override { return x.Apply(base->Eval(u, v)); }
  Vec3 Normal(double u, double v) const override;
  bool Planar() const override { return base->Planar(); }
  UV Project(Vec3 p, std::optional<UV> seed) const override { return base->Project(inv.Apply(p), seed); }
  double UPeriod() const override { return base->UPeriod(); }
  double VPeriod() const override { return base->VPeriod(); }
  SurfaceKind Kind() const override { return SurfaceKind::kXform; }

  SurfacePtr base;
  Xform x, inv;
};

}  // namespace nuvra::cad::kernel
