/*
 * Evaluates each curve kind, finds the parameter nearest a point, and turns a stretch of any curve
 * into a polyline within a linear and an angular tolerance. Param uses a closed form where the
 * kind has one: line projection, atan2 in the curve's frame, or a per-segment projection for
 * polylines. Splines and transformed curves use ClosestParam instead, which samples uniformly and
 * then runs a golden-section search. Discretize dispatches on Linear() and Kind(): two end points,
 * the polyline's own vertices, evenly spaced ArcPoints for circle-like kinds, or Adaptive
 * bisection for the rest.
 */
#include "cad/kernel/curves.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace nuvra::cad::kernel {

namespace {

// The golden-section ratio (√5 − 1)/2; keeping both interior points at this fraction lets each
// search step reuse one old distance.
constexpr double kGolden = 0.6180339887498949;

// Projects p onto o + t·d and returns t in units of |d|; e.g. o = 0, d = (2,0,0), p = (3,1,0)
// gives 6 / 4 = 1.5. A zero d gives 0 instead of dividing by zero.
double LineParam(Vec3 o, Vec3 d, Vec3 p) {
  double dd = Dot(d, d);
  if (dd == 0) return 0;
  return Dot(d, p - o) / dd;
}

// With lo < hi, a NaN v comes out as hi, because both comparisons with NaN are false.
double Clamp(double v, double lo, double hi) { return std::max(lo, std::min(hi, v)); }

}  // namespace

double LineCurve::Param(Vec3 p) const { return LineParam(o, d, p); }

Vec3 CircleCurve::Eval(double t) const { return f.o + Scale(f.x, r * std::cos(t)) + Scale(f.y, r * std::sin(t)); }

// Only the in-plane angle counts; the point's height off the plane and its distance from the
// centre are ignored.
double CircleCurve::Param(Vec3 p) const {
  Vec3 l = f.ToLocal(p);
  double t = std::atan2(l.y, l.x);
  // atan2 gives −π for a negative zero ordinate; the range is (−π, π].
  return t == -kPi ? kPi : t;
}

Vec3 EllipseCurve::Eval(double t) const { return f.o + Scale(f.x, a * std::cos(t)) + Scale(f.y, b * std::sin(t)); }

// Dividing by the semi-axes maps the ellipse onto a unit circle, so atan2 returns the same angle
// that Eval takes; for points on the curve the result is exact.
double EllipseCurve::Param(Vec3 p) const {
  Vec3 l = f.ToLocal(p);
  return std::atan2(l.y / b, l.x / a);
}

// Parameters outside [t0, t1] are clamped, so they evaluate to the end points.
Vec3 SplineCurve::Eval(double t) const { return n->Eval(std::max(t0, std::min(t1, t))); }

// Only a single degree-1 segment counts as linear.
bool SplineCurve::Linear() const { return n->degree == 1 && n->ctrl.size() == 2; }

double SplineCurve::Param(Vec3 p) const {
  // 64 uniform samples over the valid range, then the golden-section refinement.
  return ClosestParam([this](double t) { return Eval(t); }, 64, t0, t1, p);
}

std::shared_ptr<const SplineCurve> NewSplineCurve(std::shared_ptr<const NurbsCurve> n) {
  // The guard keeps knots[degree] in range, and since degree < count, count − degree − 1 cannot go
  // below zero.
  if (!n || n->degree < 0 || static_cast<size_t>(n->degree) >= n->knots.size()) return nullptr;
  auto c = std::make_shared<SplineCurve>();
  size_t count = n->knots.size();
  // For degree 3 with 8 knots, the valid range is knots[3] to knots[4].
  c->t0 = n->knots[n->degree];
  c->t1 = n->knots[count - n->degree - 1];
  c->n = std::move(n);
  // Eval reads c->n, so the closure test has to follow the move.
  Vec3 a = c->Eval(c->t0), b = c->Eval(c->t1);
  // The ends count as the same point within 1e-9 times (1 + distance of the start from the
  // origin).
  c->closed = Dist(a, b) < (1 + Norm(a)) * 1e-9;
  return c;
}

Vec3 PolylineCurve::Eval(double t) const {
  if (pts.empty()) return {};
  if (t <= 0) return pts.front();
  // Also takes NaN and values too large for an integer to the last point.
  if (!(t < static_cast<double>(pts.size() - 1))) return pts.back();
  // Here 0 < t < size − 1, so k + 1 is a valid index; for example t = 2.25 gives a point 25% of
  // the way from pts[2] to pts[3].
  size_t k = static_cast<size_t>(t);
  return pts[k] + Scale(pts[k + 1] - pts[k], t - static_cast<double>(k));
}

double PolylineCurve::Param(Vec3 p) const {
  if (pts.size() < 2) return 0;
  double best = std::numeric_limits<double>::infinity();
  double result = 0;
  // Each segment is tested. The strict < keeps the earliest segment on a tie, and the result is
  // segment index plus the clamped fraction.
  for (size_t k = 0; k + 1 < pts.size(); ++k) {
    Vec3 d = pts[k + 1] - pts[k];
    double s = Clamp(LineParam(pts[k], d, p), 0, 1);
    double dist = Dist(p, pts[k] + Scale(d, s));
    if (dist < best) {
      best = dist;
      result = static_cast<double>(k) + s;
    }
  }
  return result;
}

double XformCurve::Param(Vec3 p) const {
  // The transformed curve has no closed form here, so it is searched on transformed evaluations
  // over a range chosen from the inner curve's kind.
  return ClosestParamSeeded([this](double t) { return Eval(t); }, *c, p);
}

// The search takes n + 1 uniform samples, then brackets one sample step either side of the best.
// For example a = 0, b = 1, n = 4 samples 0, .25, .5, .75, 1; a best of .5 brackets [.25, .75]. An
// empty or reversed range returns a.
double ClosestParam(const CurveFn& f, int n, double a, double b, Vec3 p) {
  if (a >= b) return a;
  if (n < 1) n = 1;
  double g = (b - a) / n;
  double best = a;
  double best_d = std::numeric_limits<double>::infinity();
  for (int i = 0; i <= n; ++i) {
    double t = i * g + a;
    double d = Dist(f(t), p);
    if (d < best_d) {
      best_d = d;
      best = t;
    }
  }
  // The bracket is clipped so the search never leaves [a, b].
  double lo = std::max(a, best - g), hi = std::min(b, best + g);
  double r = (hi - lo) * kGolden;
  double x1 = hi - r, x2 = lo + r;
  double d1 = Dist(f(x1), p), d2 = Dist(f(x2), p);
  // The search stops after 60 steps or once the bracket is narrower than 1e-12 relative to |lo| +
  // 1.
  for (int steps = 0; steps < 60 && hi - lo > (std::fabs(lo) + 1) * 1e-12; ++steps) {
    // The minimum then lies in [lo, x2]. The old x1 becomes the new x2 with its distance reused,
    // so each step costs one evaluation.
    if (d2 > d1) {
      hi = x2;
      x2 = x1;
      d2 = d1;
      x1 = hi - (hi - lo) * kGolden;
      d1 = Dist(f(x1), p);
    } else {
      lo = x1;
      x1 = x2;
      d1 = d2;
      x2 = lo + (hi - lo) * kGolden;
      d2 = Dist(f(x2), p);
    }
  }
  return (lo + hi) * 0.5;
}

double ClosestParamSeeded(const CurveFn& f, const Curve& c, Vec3 p) {
  switch (c.Kind()) {
    case CurveKind::kSpline: {
      const auto& s = static_cast<const SplineCurve&>(c);
      return ClosestParam(f, 64, s.t0, s.t1, p);
    }
    // An empty polyline gives the range [0, −1], which ClosestParam returns as 0.
    case CurveKind::kPolyline: {
      size_t n = static_cast<const PolylineCurve&>(c).pts.size();
      // The sample count grows with the polyline; cap it where an int ends.
      int samples = static_cast<int>(std::min<size_t>(8 * n, 1 << 30));
      return ClosestParam(f, samples, 0, static_cast<double>(n) - 1, p);
    }
    case CurveKind::kLine: {
      // f is treated as a line through f(0) with direction f(1) − f(0), then projected in closed
      // form.
      Vec3 o = f(0);
      return LineParam(o, f(1) - o, p);
    }
    default:
      // Periodic kinds are sampled 72 times over (−π, π], which is every 5°.
      if (c.Period() > 0) return ClosestParam(f, 72, -kPi, kPi, p);
      return ClosestParam(f, 32, 0, 1, p);
  }
}

// A uniform scale of 2 has determinant 8, which gives 2.
double XformScale(const Xform& x) { return std::cbrt(std::fabs(x.Det())); }

// π/2 − asin(cos θ) equals θ, the angle between the two legs: 0 when the path goes straight on, π
// when it reverses. A zero-length leg gives 0, and the clamp keeps rounding inside asin's domain.
double TurnAngle(Vec3 a, Vec3 b, Vec3 c) {
  Vec3 u = b - a, w = c - b;
  double nu = Norm(u), nw = Norm(w);
  if (nu == 0 || nw == 0) return 0;
  double cosine = Clamp(Dot(u, w) / (nu * nw), -1, 1);
  return kHalfPi - std::asin(cosine);
}

int ArcSteps(double span, double r, double lin_tol, double ang_tol) {
  double step = ang_tol;
  // A chord spanning angle θ on radius r sags r(1 − cos(θ/2)); solving for a sag of lin_tol gives
  // this step. For example r = 10, lin_tol = 0.1 gives about 0.283, so a full turn takes 23 steps.
  if (r > lin_tol && lin_tol > 0) step = std::min(ang_tol, (kHalfPi - std::asin(1 - lin_tol / r)) * 2);
  double k = std::ceil(span / step);
  if (span > 1e-9) {
    // Any span that is not tiny gets at least one step per quarter turn.
    k = std::max({k, 1.0, std::ceil(span / kHalfPi)});
  } else {
    k = std::max(k, 1.0);
  }
  // A step of 0 or a non-finite span gives no usable count: take the cap.
  if (!(k <= 2000)) k = 2000;
  if (!(k >= 1)) k = 1;
  return static_cast<int>(k);
}

// Returns k + 1 points including both ends. The count uses |t1 − t0| but the step is signed, so t1
// < t0 walks backward.
std::vector<Vec3> ArcPoints(const CurveFn& f, double t0, double t1, double r, double lin_tol, double ang_tol) {
  int k = ArcSteps(std::fabs(t1 - t0), r, lin_tol, ang_tol);
  std::vector<Vec3> out;
  out.reserve(k + 1);
  for (int j = 0; j <= k; ++j) out.push_back(f(t0 + j * (t1 - t0) / k));
  return out;
}

// Returns Eval(a), then the vertices strictly between a and b in walk order, then Eval(b). With 5
// points, a = 0.5, b = 3.2 gives Eval(0.5), p1, p2, p3, Eval(3.2); swapping a and b gives p3, p2,
// p1 between them.
std::vector<Vec3> PolylineBetween(const std::vector<Vec3>& pts, double a, double b) {
  PolylineCurve poly(pts);
  std::vector<Vec3> out{poly.Eval(a)};
  double last = static_cast<double>(pts.size()) - 1;
  // Parameters outside [0, n − 1] are a caller fault; clamping the walk keeps
  // it inside the list.
  double ca = std::isnan(a) ? 0 : Clamp(a, 0, std::max(0.0, last));
  double cb = std::isnan(b) ? 0 : Clamp(b, 0, std::max(0.0, last));
  if (!pts.empty()) {
    // When a == b the backward loop finds no vertex, so the result is the same point twice.
    if (a < b) {
      for (long i = static_cast<long>(std::floor(ca)) + 1; i < cb && i <= static_cast<long>(last); ++i) {
        out.push_back(pts[i]);
      }
    } else {
      for (long i = static_cast<long>(std::ceil(ca)) - 1; i > cb && i >= 0; --i) out.push_back(pts[i]);
    }
  }
  out.push_back(poly.Eval(b));
  return out;
}

// Starts from 17 uniform samples, runs up to 12 bisection passes, then thins out points that add
// little.
std::vector<Vec3> Adaptive(const CurveFn& f, double t0, double t1, double lin_tol, double ang_tol) {
  std::vector<double> ts;
  std::vector<Vec3> ps;
  double span = t1 - t0;
  for (int i = 0; i <= 16; ++i) {
    double t = i * span * 0.0625 + t0;
    ts.push_back(t);
    ps.push_back(f(t));
  }
  for (int pass = 0; pass < 12; ++pass) {
    size_t n = ts.size();
    std::vector<double> nts;
    std::vector<Vec3> nps;
    nts.reserve(2 * n);
    nps.reserve(2 * n);
    bool inserted = false;
    for (size_t k = 0; k + 1 < n; ++k) {
      nts.push_back(ts[k]);
      nps.push_back(ps[k]);
      double tm = 0.5 * (ts[k] + ts[k + 1]);
      Vec3 pm = f(tm);
      double sag = Norm(pm - Scale(ps[k] + ps[k + 1], 0.5));
      Vec3 h1 = pm - ps[k], h2 = ps[k + 1] - pm;
      double n1 = Norm(h1), n2 = Norm(h2);
      double turn = 0;
      // Each half chord turns by half the interval's tangent change on an arc, so doubling the
      // angle estimates that change.
      if (n1 != 0 && n2 != 0) turn = 2 * std::acos(Clamp(Dot(h1, h2) / (n1 * n2), -1, 1));
      // The 4000 cap is checked on the count at the start of a pass, so one pass can still nearly
      // double it. Intervals whose ends are closer than half of lin_tol are never split.
      if ((sag > lin_tol || turn > ang_tol) && n < 4000 && Dist(ps[k], ps[k + 1]) > 0.5 * lin_tol) {
        nts.push_back(tm);
        nps.push_back(pm);
        inserted = true;
      }
    }
    nts.push_back(ts[n - 1]);
    nps.push_back(ps[n - 1]);
    ts.swap(nts);
    ps.swap(nps);
    // Refinement ends at the first pass that inserts nothing.
    if (!inserted) break;
  }
  std::vector<Vec3> out{ps.front()};
  // A point is kept only if it stands out from the midpoint between the last kept point and the
  // next raw point by more than a quarter of lin_tol, or turns by more than half of ang_tol.
  for (size_t k = 1; k + 1 < ps.size(); ++k) {
    Vec3 prev = out.back(), next = ps[k + 1];
    double dev = Norm(ps[k] - Scale(prev + next, 0.5));
    if (dev > lin_tol * 0.25 || TurnAngle(prev, ps[k], next) > ang_tol * 0.5) out.push_back(ps[k]);
  }
  out.push_back(ps.back());
  return out;
}

std::vector<Vec3> Discretize(const Curve& c, double t0, double t1, double lin_tol, double ang_tol) {
  if (c.Linear()) return {c.Eval(t0), c.Eval(t1)};
  // The closure captures c by reference and is used only within this call.
  CurveFn f = [&c](double t) { return c.Eval(t); };
  switch (c.Kind()) {
    case CurveKind::kPolyline:
      return PolylineBetween(static_cast<const PolylineCurve&>(c).pts, t0, t1);
    case CurveKind::kCircle:
      return ArcPoints(f, t0, t1, static_cast<const CircleCurve&>(c).r, lin_tol, ang_tol);
    case CurveKind::kEllipse: {
      const auto& e = static_cast<const EllipseCurve&>(c);
      // The larger semi-axis gives the finer of the two circle steps.
      return ArcPoints(f, t0, t1, std::max(e.a, e.b), lin_tol, ang_tol);
    }
    case CurveKind::kXform: {
      const auto& x = static_cast<const XformCurve&>(c);
      if (x.c->Kind() == CurveKind::kCircle) {
        // A transformed circle's radius is scaled by the mean scale factor; every other
        // transformed kind falls through to Adaptive.
        return ArcPoints(f, t0, t1, XformScale(x.x) * static_cast<const CircleCurve&>(*x.c).r, lin_tol, ang_tol);
      }
      break;
    }
    default:
      break;
  }
  return Adaptive(f, t0, t1, lin_tol, ang_tol);
}

}  // namespace nuvra::cad::kernel
