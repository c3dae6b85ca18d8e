/*
 * Builds numeric surfaces and answers their geometric queries from a bare evaluation function.
 * NumericSurface differentiates that function by central differences and turns the partials into a
 * normal. It projects a point by starting from the nearest sample of a lazily built grid and
 * refining with damped Gauss-Newton steps, and also from the caller's seed when one is given. The
 * revolution and extrusion factories wrap a NumericSurface for evaluation but replace its Project
 * with a direct inversion through their curve. The spline factory finds closed directions by
 * sampling the end curves and passes them on as periods.
 */
#include "cad/kernel/numeric_surfaces.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace nuvra::cad::kernel {

namespace {

Vec3 Div(Vec3 a, double s) { return {a.x / s, a.y / s, a.z / s}; }

// q turned by theta, right-handed, about the frame's z axis.
Vec3 TurnAbout(const Frame& fr, Vec3 q, double theta) {
  Vec3 l = fr.ToLocal(q);
  double c = std::cos(theta), s = std::sin(theta);
  return fr.ToWorld({l.x * c - l.y * s, l.x * s + l.y * c, l.z});
}

// A surface sampled into a numeric surface, which answers everything but
// Project: each kind turns a point back into its own parameters.
class NumericBacked : public Surface {
 public:
  // Every query but Project forwards to ns, so ns must be set before any call; the factories below
  // set it.
  std::array<double, 4> Domain() const override { return ns->Domain(); }
  Vec3 Eval(double u, double v) const override { return ns->Eval(u, v); }
  Vec3 Normal(double u, double v) const override { return ns->Normal(u, v); }
  bool Planar() const override { return false; }
  double UPeriod() const override { return ns->UPeriod(); }
  double VPeriod() const override { return ns->VPeriod(); }
  SurfaceKind Kind() const override { return SurfaceKind::kNumeric; }

  std::shared_ptr<NumericSurface> ns;
};

// A surface of revolution: Project turns the point back into the profile's
// half-plane.
class Revolution final : public NumericBacked {
 public:
  UV Project(Vec3 p, std::optional<UV> seed) const override;

  Vec3 Rot(Vec3 q, double theta) const { return TurnAbout(fr, q, theta); }

  Frame fr;
  CurvePtr profile;
};

UV Revolution::Project(Vec3 p, std::optional<UV> seed) const {
  Vec3 l = fr.ToLocal(p);
  double theta = std::atan2(l.y, l.x);
  // The axis has no angle, so within 1e-12 of it the seed's u is kept.
  if (std::hypot(l.x, l.y) < 1e-12 && seed) theta = seed->u;
  Vec3 q = Rot(p, -theta);
  // The frame's x axis runs through the profile's midpoint, so phi is near zero, and any remainder
  // is taken off so u measures the turn from the profile itself. For a point at local angle 0.3
  // over a midpoint at 0.01, u = 0.29, and p turned back by 0.29 lands on the profile before Param
  // reads v.
  Vec3 m = fr.ToLocal(profile->Eval((ns->v0 + ns->v1) / 2));
  double phi = std::atan2(m.y, m.x);
  if (phi != 0) {
    theta = theta - phi;
    q = Rot(p, -theta);
  }
  return {theta, profile->Param(q)};
}

class Extrusion final : public NumericBacked {
 public:
  UV Project(Vec3 p, std::optional<UV> seed) const override;

  CurvePtr c;
  Vec3 d;
};

UV Extrusion::Project(Vec3 p, std::optional<UV> seed) const {
  // Alternates the two one-dimensional inversions for four rounds. u is the curve parameter of p
  // moved back by v·d, then v is the length of p − c(u) along d divided by |d|². A zero d leaves v
  // at the seed's value or 0 after one round.
  double v = seed ? seed->v : 0;
  double u = 0;
  double dd = Dot(d, d);
  for (int i = 0; i < 4; ++i) {
    u = c->Param(p - Scale(d, v));
    if (dd == 0) break;
    v = Dot(d, p - c->Eval(u)) / dd;
  }
  return {u, v};
}

}  // namespace

std::pair<Vec3, Vec3> NumericSurface::Partials(double u, double v) const {
  double hu = (u1 - u0) * 1e-5, hv = (v1 - v0) * 1e-5;
  if (hu == 0) hu = 1e-6;
  if (hv == 0) hv = 1e-6;
  // Steps are 1e-5 of each range, or 1e-6 for an empty range. In a direction without a period the
  // samples are clamped into the box and the difference is divided by the span actually used, so
  // at u = u0 the u partial becomes (f(u0 + hu) − f(u0)) / hu.
  double um = u - hu, upl = u + hu, vm = v - hv, vpl = v + hv;
  if (up == 0) {
    um = std::max(u0, u - hu);
    upl = std::min(u1, u + hu);
  }
  if (vp == 0) {
    vm = std::max(v0, v - hv);
    vpl = std::min(v1, v + hv);
  }
  Vec3 su = Div(f(upl, v) - f(um, v), upl - um);
  Vec3 sv = Div(f(u, vpl) - f(u, vm), vpl - vm);
  return {su, sv};
}

Vec3 NumericSurface::Normal(double u, double v) const {
  auto [su, sv] = Partials(u, v);
  Vec3 n = Cross(su, sv);
  // A vanishing cross product, as at a pole, is retried 0.1% of the way toward the box centre: at
  // u = u0 the retry uses u0 + 0.0005·(u1 − u0).
  if (Norm(n) < 1e-14) {
    double u2 = u + 0.001 * ((u0 + u1) / 2 - u);
    double v2 = v + 0.001 * ((v0 + v1) / 2 - v);
    auto [su2, sv2] = Partials(u2, v2);
    n = Cross(su2, sv2);
  }
  return Unit(n);
}

const std::vector<Vec3>& NumericSurface::Grid() const {
  // call_once builds grid_ exactly once even for concurrent first callers. The 25 × 25 samples are
  // stored u-major, at index j + i·25 for the i-th u step and j-th v step, the layout Project
  // reads back.
  std::call_once(once_, [this] {
    std::vector<Vec3> g;
    g.reserve((kGridCells + 1) * (kGridCells + 1));
    for (int i = 0; i <= kGridCells; ++i) {
      double u = u0 + i * (u1 - u0) / kGridCells;
      for (int j = 0; j <= kGridCells; ++j) g.push_back(f(u, v0 + j * (v1 - v0) / kGridCells));
    }
    grid_ = std::move(g);
  });
  return grid_;
}

UV NumericSurface::Clamp(double u, double v) const {
  // Periodic directions stay unclamped so Newton can step across the seam.
  if (up == 0) u = std::max(u0, std::min(u1, u));
  if (vp == 0) v = std::max(v0, std::min(v1, v));
  return {u, v};
}

UV NumericSurface::Newton(double u, double v, Vec3 p) const {
  UV next{u, v};
  for (int iter = 0; iter < 20; ++iter) {
    Vec3 s = f(u, v);
    auto [su, sv] = Partials(u, v);
    Vec3 e = p - s;
    // The step solves the 2×2 normal equations G·(du, dv) = (e·su, e·sv) by Cramer's rule, with G
    // the metric of the partials; a near-singular metric ends the search at the current
    // parameters.
    double guu = Dot(su, su), guv = Dot(su, sv), gvv = Dot(sv, sv);
    double det = guu * gvv - guv * guv;
    if (std::fabs(det) < 1e-30) return {u, v};
    double eu = Dot(e, su), ev = Dot(e, sv);
    double du = (gvv * eu - guv * ev) / det;
    double dv = (guu * ev - guv * eu) / det;
    double err = Norm(e);
    next = Clamp(u + du, v + dv);
    // A step that increases the distance is halved once; if that still does not help, the current
    // parameters are returned, so the distance never grows.
    if (Dist(f(next.u, next.v), p) > err) {
      next = Clamp(u + du / 2, v + dv / 2);
      if (Dist(f(next.u, next.v), p) > err) return {u, v};
    }
    // Converged when the step falls below 1e-12 relative to the parameters' size; otherwise the
    // last accepted parameters are returned after 20 rounds.
    if (std::fabs(next.u - u) + std::fabs(next.v - v) < (1 + std::fabs(next.u) + std::fabs(next.v)) * 1e-12) {
      return next;
    }
    u = next.u;
    v = next.v;
  }
  return next;
}

UV NumericSurface::Project(Vec3 p, std::optional<UV> seed) const {
  const auto& grid = Grid();
  UV start{u0, v0};
  double best = std::numeric_limits<double>::infinity();
  // The nearest grid sample is the unseeded start; its indices map back to parameters by the same
  // spacing Grid used.
  for (int i = 0; i <= kGridCells; ++i) {
    for (int j = 0; j <= kGridCells; ++j) {
      double d = Dist(grid[j + i * (kGridCells + 1)], p);
      if (d < best) {
        best = d;
        start = {u0 + i * (u1 - u0) / kGridCells, v0 + j * (v1 - v0) / kGridCells};
      }
    }
  }
  UV r1 = Newton(start.u, start.v, p);
  if (!seed) return r1;
  UV r2 = Newton(seed->u, seed->v, p);
  // The seed's result wins unless it is farther by more than 1e-12, so where both starts reach
  // equally close parameters, such as either side of a seam, the one found from the seed is kept.
  if (Dist(f(r2.u, r2.v), p) <= Dist(f(r1.u, r1.v), p) + 1e-12) return r2;
  return r1;
}

std::shared_ptr<const NumericSurface> NewSplineSurface(const NurbsSurface& n) {
  if (!n.Consistent()) return nullptr;
  // The lambda owns its own copy of the net, so the surface does not depend on the caller's
  // argument staying alive.
  auto net = std::make_shared<const NurbsSurface>(n);
  auto [u0, u1, v0, v1] = net->Domain();
  SurfaceFn f = [net](double u, double v) { return net->Eval(u, v); };
  double m = 0;
  for (const auto& row : net->ctrl) {
    for (const Vec3& c : row) m = std::max(m, Norm(c));
  }
  // The closure tolerance scales with the largest control point: a net reaching 100 units from the
  // origin allows 1.01e-5.
  double tol = (m + 1) * 1e-7;
  bool u_closed = true, v_closed = true;
  for (double s : {0.0, 0.25, 0.5, 0.75, 1.0}) {
    double vs = v0 + s * (v1 - v0), us = u0 + s * (u1 - u0);
    // A direction counts as closed only if its two end curves meet at all five sample lines; the
    // negated test also treats a NaN distance as open.
    if (!(Dist(f(u0, vs), f(u1, vs)) <= tol)) u_closed = false;
    if (!(Dist(f(us, v0), f(us, v1)) <= tol)) v_closed = false;
  }
  return std::make_shared<const NumericSurface>(std::move(f), u0, u1, v0, v1, u_closed ? u1 - u0 : 0,
                                                v_closed ? v1 - v0 : 0);
}

SurfacePtr NewRevolutionSurface(CurvePtr profile, double t0, double t1, Vec3 a, Vec3 dir) {
  auto s = std::make_shared<Revolution>();
  dir = Unit(dir);
  Vec3 w = profile->Eval((t0 + t1) / 2) - a;
  // The x axis is the profile midpoint's offset from the axis with its axial part removed, so that
  // midpoint sits at angle 0, which Revolution::Project relies on.
  s->fr = NewFrame(a, dir, w - Scale(dir, Dot(dir, w)));
  s->profile = profile;
  // The function holds the frame and profile by value so the numeric surface
  // never points back into its owner.
  Frame fr = s->fr;
  s->ns = std::make_shared<NumericSurface>(
      [profile, fr](double u, double v) { return TurnAbout(fr, profile->Eval(v), u); }, 0, kTwoPi, t0, t1, kTwoPi, 0);
  return s;
}

SurfacePtr NewExtrusionSurface(CurvePtr c, double t0, double t1, Vec3 d, double v0, double v1) {
  auto s = std::make_shared<Extrusion>();
  double up = ClosedPeriod(*c, t0, t1);
  s->c = c;
  s->d = d;
  // u inherits the curve's closure; v, the distance along d, is never periodic.
  s->ns = std::make_shared<NumericSurface>([c, d](double u, double v) { return c->Eval(u) + Scale(d, v); }, t0, t1,
                                           v0, v1, up, 0);
  return s;
}

double ClosedPeriod(const Curve& c, double t0, double t1) {
  double p = c.Period();
  if (p > 0) return p;
  if (t0 < t1) {
    Vec3 a = c.Eval(t0);
    // The end gap is judged relative to the size of the start point, so an end 1000 units from the
    // origin may miss by about 1e-6. An empty or reversed range gets no period.
    if (Dist(c.Eval(t1), a) <= (1 + Norm(a)) * 1e-9) return t1 - t0;
  }
  return 0;
}

}  // namespace nuvra::cad::kernel
