// Parametric curves of the boundary-representation kernel: the Curve contract,
// its kinds (line, circle, ellipse, spline, polyline, transformed curve), the
// nearest-parameter search, and the discretisation of a stretch of any curve
// into a polyline within a linear and an angular tolerance.
//
// Curves are immutable after construction and shared by std::shared_ptr; any
// number of threads may evaluate them at once. Nothing here reports errors:
// degenerate input has defined results (parameter 0, the origin, ...).
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "cad/kernel/geom.h"

namespace nuvra::cad::kernel {

inline constexpr double kPi = 3.141592653589793;
inline constexpr double kHalfPi = 1.5707963267948966;
inline constexpr double kTwoPi = 6.283185307179586;

// Lets the discretiser and the nearest-parameter search pick the closed form
// that a kind allows; kOther is any kind defined elsewhere.
enum class CurveKind { kLine, kCircle, kEllipse, kSpline, kPolyline, kXform, kOther };

class Curve {
 public:
  virtual ~Curve() = default;
  virtual Vec3 Eval(double t) const = 0;
  // True when two points describe any stretch of the curve.
  virtual bool Linear() const = 0;
  // The parameter of the curve point nearest to p.
  virtual double Param(Vec3 p) const = 0;
  // 2π for closed kinds, 0 otherwise.
  virtual double Period() const = 0;
  virtual CurveKind Kind() const { return CurveKind::kOther; }
};

using CurvePtr = std::shared_ptr<const Curve>;
using CurveFn = std::function<Vec3(double)>;

// o + t·d; d's length sets the parameter scale.
class LineCurve final : public Curve {
 public:
  LineCurve(Vec3 o, Vec3 d) : o(o), d(d) {}
  Vec3 Eval(double t) const override { return o + Scale(d, t); }
  bool Linear() const override { return true; }
  double Param(Vec3 p) const override;
  double Period() const override { return 0; }
  CurveKind Kind() const override { return CurveKind::kLine; }

  Vec3 o, d;
};

class CircleCurve final : public Curve {
 public:
  CircleCurve(Frame f, double r) : f(f), r(r) {}
  Vec3 Eval(double t) const override;
  bool Linear() const override { return false; }
  // In (−π, π].
  double Param(Vec3 p) const override;
  double Period() const override { return kTwoPi; }
  CurveKind Kind() const override { return CurveKind::kCircle; }

  Frame f;
  double r;
};

class EllipseCurve final : public Curve {
 public:
  EllipseCurve(Frame f, double a, double b) : f(f), a(a), b(b) {}
  Vec3 Eval(double t) const override;
  bool Linear() const override { return false; }
  double Param(Vec3 p) const override;
  double Period() const override { return kTwoPi; }
  CurveKind Kind() const override { return CurveKind::kEllipse; }

  Frame f;
  double a, b;
};

// A NURBS curve over its valid range [t0, t1]; evaluation clamps into it.
class SplineCurve final : public Curve {
 public:
  Vec3 Eval(double t) const override;
  bool Linear() const override;
  double Param(Vec3 p) const override;
  double Period() const override { return 0; }
  CurveKind Kind() const override { return CurveKind::kSpline; }

  std::shared_ptr<const NurbsCurve> n;
  double t0 = 0, t1 = 0;
  bool closed = false;
};

// Null unless 0 <= degree < knot count.
std::shared_ptr<const SplineCurve> NewSplineCurve(std::shared_ptr<const NurbsCurve> n);

// Parameter = segment index plus the fraction along it.
class PolylineCurve final : public Curve {
 public:
  explicit PolylineCurve(std::vector<Vec3> pts) : pts(std::move(pts)) {}
  Vec3 Eval(double t) const override;
  bool Linear() const override { return pts.size() < 3; }
  double Param(Vec3 p) const override;
  double Period() const override { return 0; }
  CurveKind Kind() const override { return CurveKind::kPolyline; }

  std::vector<Vec3> pts;
};

class XformCurve final : public Curve {
 public:
  XformCurve(CurvePtr c, Xform x) : c(std::move(c)), x(x) {}
  Vec3 Eval(double t) const override { return x.Apply(c->Eval(t)); }
  bool Linear() const override { return c->Linear(); }
  double Param(Vec3 p) const override;
  double Period() const override { return c->Period(); }
  CurveKind Kind() const override { return CurveKind::kXform; }

  CurvePtr c;
  Xform x;
};

// Sampling at n + 1 parameters, then golden-section search around the best.
double ClosestParam(const CurveFn& f, int n, double t0, double t1, Vec3 p);
// The search for a transformed curve f whose inner curve is c.
double ClosestParamSeeded(const CurveFn& f, const Curve& c, Vec3 p);

// From Eval(t0) to Eval(t1), fine enough for both tolerances.
std::vector<Vec3> Discretize(const Curve& c, double t0, double t1, double lin_tol, double ang_tol);
// Evenly spaced points of an arc of radius r: at most 2001.
std::vector<Vec3> ArcPoints(const CurveFn& f, double t0, double t1, double r, double lin_tol, double ang_tol);
// The arc step count for a span, capped at 2000 (exposed for tests).
int ArcSteps(double span, double r, double lin_tol, double ang_tol);
std::vector<Vec3> PolylineBetween(const std::vector<Vec3>& pts, double a, double b);
// Bisection refinement then thinning of any function of one parameter.
std::vector<Vec3> Adaptive(const CurveFn& f, double t0, double t1, double lin_tol, double ang_tol);
// Cube root of |det(m)|: the transform's mean scale factor.
double XformScale(const Xform& x);
// The angle between the directions b − a and c − b.
double TurnAngle(Vec3 a, Vec3 b, Vec3 c);

}  // namespace nuvra::cad::kernel
