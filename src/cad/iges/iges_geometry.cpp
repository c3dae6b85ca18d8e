// IGES points, curves and surfaces as the kernel's kinds, each placed by its
// entity's transformation-matrix chain.
#include <algorithm>
#include <cmath>
#include <memory>

#include "cad/iges/iges_model.h"
#include "cad/kernel/numeric_surfaces.h"

namespace nuvra::cad::iges {

using namespace kernel;

namespace {

// A curve given by an evaluation function over its natural range.
class FuncCurve final : public Curve {
 public:
  FuncCurve(CurveFn f, double t0, double t1) : f_(std::move(f)), t0_(t0), t1_(t1) {}
  Vec3 Eval(double t) const override { return f_(t); }
  bool Linear() const override { return false; }
  double Param(Vec3 p) const override { return ClosestParam(f_, 64, t0_, t1_, p); }
  double Period() const override { return 0; }

 private:
  CurveFn f_;
  double t0_, t1_;
};

CurvePtr Place(CurvePtr c, const Xform& p) {
  if (p == kIdentityXform) return c;
  return std::make_shared<XformCurve>(std::move(c), p);
}

SurfacePtr PlaceSurface(SurfacePtr s, const Xform& p) {
  if (!s || p == kIdentityXform) return s;
  return std::make_shared<XformSurface>(std::move(s), p);
}

// n ≤ count without overflow, for n taken from the file.
bool Fits(int64_t n, size_t count) { return n >= 0 && static_cast<uint64_t>(n) <= count; }

}  // namespace

Xform IgesModel::Matrix(const IgesEntity& e) {
  if (e.matrix <= 0) return {};
  // The walk from one pointer is always the same: each is walked once.
  if (auto it = matrices_.find(e.matrix); it != matrices_.end()) return it->second;
  Xform run;
  std::set<int64_t> seen;
  int64_t ptr = e.matrix;
  while (ptr > 0 && seen.size() < kMaxMatrixChain && seen.insert(ptr).second) {
    IgesEntity* m = Get(ptr);
    if (!m || m->typ != 124) break;
    Xform x;
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) x.m[r][c] = m->F(static_cast<size_t>(r * 4 + c));
    }
    x.t = {m->F(3), m->F(7), m->F(11)};
    run = run.Then(x);
    ptr = m->matrix;
  }
  matrices_[e.matrix] = run;
  return run;
}

Vec3 IgesModel::Point(int64_t de) {
  IgesEntity* e = Get(de);
  if (!e) return {};
  return Matrix(*e).Apply({e->F(0), e->F(1), e->F(2)});
}

Vec3 IgesModel::Direction(int64_t de) {
  IgesEntity* e = Get(de);
  if (!e) return {};
  return Matrix(*e).ApplyDir({e->F(0), e->F(1), e->F(2)});
}

std::optional<NurbsCurve> IgesModel::NurbsCurveOf(const IgesEntity& e, double* v0, double* v1) {
  int64_t k = e.I(0), m = e.I(1);
  size_t n = e.Count();
  if (k < 0 || m < 1 || m > kMaxSplineDegree || !Fits(k, n)) return std::nullopt;
  if (static_cast<uint64_t>(m + 5 * k + 12) > n) return std::nullopt;
  NurbsCurve c;
  c.degree = static_cast<int>(m);
  size_t kk = static_cast<size_t>(k), mm = static_cast<size_t>(m);
  for (size_t j = 0; j < kk + mm + 2; ++j) c.knots.push_back(e.F(6 + j));
  bool polynomial = e.I(4) == 1;
  for (size_t j = 0; j <= kk; ++j) {
    if (!polynomial) c.weights.push_back(e.F(kk + mm + 8 + j));
    size_t b = 2 * kk + mm + 9 + 3 * j;
    c.ctrl.push_back({e.F(b), e.F(b + 1), e.F(b + 2)});
  }
  if (v0) *v0 = e.F(5 * kk + mm + 12);
  if (v1) *v1 = e.F(5 * kk + mm + 13);
  return c;
}

std::vector<CurveSegment> IgesModel::CurveSegments(int64_t de, int depth) {
  size_t budget = kMaxCurveVisits + 1;
  std::vector<CurveSegment> out = Segments(de, depth, budget);
  // A composition wider than the budget (composites naming composites many
  // times over), or one still being read at the deadline, reads as nothing,
  // as one nested too deep does.
  if (budget == 0) return {};
  return out;
}

std::vector<CurveSegment> IgesModel::Segments(int64_t de, int depth, size_t& budget) {
  if (depth > kMaxCurveDepth || budget == 0) return {};
  if (--budget % 1024 == 0 && ctx_.Done()) budget = 0;
  if (budget == 0) return {};
  IgesEntity* e = Get(de);
  if (!e) return {};
  Xform p = Matrix(*e);
  std::vector<CurveSegment> out;
  switch (e->typ) {
    case 100: {
      double zt = e->F(0), x1 = e->F(1), y1 = e->F(2), x2 = e->F(3), y2 = e->F(4), x3 = e->F(5), y3 = e->F(6);
      Frame fr;
      fr.o = {x1, y1, zt};
      double r = std::hypot(x2 - x1, y2 - y1);
      double t0 = std::atan2(y2 - y1, x2 - x1), t1;
      if (std::hypot(x3 - x2, y3 - y2) <= (1 + r) * 1e-9) {
        t1 = t0 + kTwoPi;
      } else {
        t1 = std::atan2(y3 - y1, x3 - x1);
        while (t1 <= t0 + 1e-12) t1 += kTwoPi;
      }
      out.push_back({Place(std::make_shared<CircleCurve>(fr, r), p), t0, t1});
      break;
    }
    case 102: {
      int64_t n = std::min<int64_t>(e->I(0), static_cast<int64_t>(e->Count()));
      for (int64_t k = 0; k < n; ++k) {
        if (budget == 0) break;
        for (CurveSegment s : Segments(e->I(static_cast<size_t>(k + 1)), depth + 1, budget)) {
          s.c = Place(s.c, p);
          out.push_back(std::move(s));
        }
      }
      break;
    }
    case 104: {
      double a = e->F(0), c = e->F(2), f = e->F(5), zt = e->F(6);
      Vec3 s{e->F(7), e->F(8), zt}, t{e->F(9), e->F(10), zt};
      if (e->form == 1 && -f / a > 0 && -f / c > 0) {
        Frame fr;
        fr.o = {0, 0, zt};
        auto el = std::make_shared<EllipseCurve>(fr, std::sqrt(-f / a), std::sqrt(-f / c));
        double t0 = el->Param(s), t1 = el->Param(t);
        while (t1 <= t0 + 1e-12) t1 += kTwoPi;
        out.push_back({Place(el, p), t0, t1});
      } else {
        out.push_back({Place(std::make_shared<LineCurve>(s, t - s), p), 0, 1});
      }
      break;
    }
    case 106: {
      int64_t ip = e->I(0);
      size_t n = static_cast<size_t>(std::clamp<int64_t>(e->I(1), 0, static_cast<int64_t>(e->Count())));
      std::vector<Vec3> pts;
      for (size_t k = 0; k < n; ++k) {
        if (ip == 1) pts.push_back({e->F(3 + 2 * k), e->F(4 + 2 * k), e->F(2)});
        else if (ip == 2) pts.push_back({e->F(2 + 3 * k), e->F(3 + 3 * k), e->F(4 + 3 * k)});
        else if (ip == 3) pts.push_back({e->F(2 + 6 * k), e->F(3 + 6 * k), e->F(4 + 6 * k)});
      }
      if (pts.size() < 2) break;
      double t1 = static_cast<double>(n - 1);
      out.push_back({Place(std::make_shared<PolylineCurve>(std::move(pts)), p), 0, t1});
      break;
    }
    case 110: {
      Vec3 a{e->F(0), e->F(1), e->F(2)}, b{e->F(3), e->F(4), e->F(5)};
      out.push_back({Place(std::make_shared<LineCurve>(a, b - a), p), 0, 1});
      break;
    }
    case 112: {
      int64_t n = e->I(3);
      if (n < 1 || !Fits(n, e->Count()) || static_cast<uint64_t>(13 * n + 5) > e->Count()) break;
      size_t nn = static_cast<size_t>(n);
      std::vector<double> bp(nn + 1);
      for (size_t j = 0; j <= nn; ++j) bp[j] = e->F(4 + j);
      std::vector<std::array<double, 12>> co(nn);
      for (size_t j = 0; j < nn; ++j) {
        for (size_t c = 0; c < 12; ++c) co[j][c] = e->F(nn + 5 + 12 * j + c);
      }
      // The piece of t is the first j with t <= T(j + 1): the first j whose
      // running maximum of the ends T(2) ... T(j + 1) reaches t, found by
      // bisection so that a spline of many pieces is evaluated quickly. An
      // end that is not a number never counts as reaching t.
      std::vector<double> reach(nn);
      double top = -INFINITY;
      size_t first_end = nn - 1;
      for (size_t j = nn; j-- > 0;) {
        if (!std::isnan(bp[j + 1])) first_end = j;
      }
      for (size_t j = 0; j < nn; ++j) {
        if (bp[j + 1] > top) top = bp[j + 1];
        reach[j] = top;
      }
      auto fn = [bp, co, nn, first_end, reach = std::move(reach)](double t) {
        size_t j = nn - 1;
        if (!std::isnan(t)) {
          j = static_cast<size_t>(std::lower_bound(reach.begin(), reach.end(), t) - reach.begin());
          j = std::min(std::max(j, first_end), nn - 1);
        }
        double s = t - bp[j];
        const auto& q = co[j];
        auto poly = [s](double a, double b, double c, double d) { return ((d * s + c) * s + b) * s + a; };
        return Vec3{poly(q[0], q[1], q[2], q[3]), poly(q[4], q[5], q[6], q[7]), poly(q[8], q[9], q[10], q[11])};
      };
      out.push_back({Place(std::make_shared<FuncCurve>(fn, bp[0], bp[nn]), p), bp[0], bp[nn]});
      break;
    }
    case 126: {
      double v0 = 0, v1 = 0;
      auto n = NurbsCurveOf(*e, &v0, &v1);
      if (!n) break;
      auto sc = NewSplineCurve(std::make_shared<const NurbsCurve>(std::move(*n)));
      if (!sc) break;
      if (!(v0 < v1)) v0 = sc->t0, v1 = sc->t1;
      out.push_back({Place(sc, p), v0, v1});
      break;
    }
    case 130: return Segments(e->I(0), depth + 1, budget);
    default: break;
  }
  return out;
}

std::vector<Vec3> IgesModel::CurvePoints(int64_t de) {
  std::vector<Vec3> pts;
  for (const CurveSegment& s : CurveSegments(de, 0)) {
    auto seg = Discretize(*s.c, s.t0, s.t1, tol.linear, tol.angular);
    size_t from = (!pts.empty() && !seg.empty() && Dist(seg.front(), pts.back()) < 0.01 * tol.linear) ? 1 : 0;
    for (size_t k = from; k < seg.size() && pts.size() < kMaxLoopPoints; ++k) pts.push_back(seg[k]);
  }
  return pts;
}

std::optional<NurbsSurface> IgesModel::NurbsSurfaceOf(const IgesEntity& e) {
  int64_t k1 = e.I(0), k2 = e.I(1), m1 = e.I(2), m2 = e.I(3);
  size_t cnt = e.Count();
  if (k1 < 0 || k2 < 0 || m1 <= 0 || m2 <= 0 || !Fits(k1, cnt) || !Fits(k2, cnt)) return std::nullopt;
  if (m1 > kMaxSplineDegree || m2 > kMaxSplineDegree) return std::nullopt;
  uint64_t c = static_cast<uint64_t>(k1 + m1 + k2 + m2);
  uint64_t n = static_cast<uint64_t>(k1 + 1) * static_cast<uint64_t>(k2 + 1);
  if (n > cnt || c + 4 * n + 13 > cnt) return std::nullopt;
  NurbsSurface s;
  s.du = static_cast<int>(m1);
  s.dv = static_cast<int>(m2);
  size_t K1 = static_cast<size_t>(k1), K2 = static_cast<size_t>(k2), M1 = static_cast<size_t>(m1),
         M2 = static_cast<size_t>(m2), C = static_cast<size_t>(c), N = static_cast<size_t>(n);
  for (size_t j = 0; j < K1 + M1 + 2; ++j) s.uk.push_back(e.F(9 + j));
  for (size_t j = 0; j < K2 + M2 + 2; ++j) s.vk.push_back(e.F(K1 + M1 + 11 + j));
  bool polynomial = e.I(6) == 1;
  s.ctrl.assign(K1 + 1, std::vector<Vec3>(K2 + 1));
  if (!polynomial) s.weights.assign(K1 + 1, std::vector<double>(K2 + 1));
  for (size_t j = 0; j <= K2; ++j) {
    for (size_t i = 0; i <= K1; ++i) {
      size_t g = (K1 + 1) * j + i;
      if (!polynomial) s.weights[i][j] = e.F(C + 13 + g);
      size_t b = C + 13 + N + 3 * g;
      s.ctrl[i][j] = {e.F(b), e.F(b + 1), e.F(b + 2)};
    }
  }
  return s;
}

SurfacePtr IgesModel::Surface(int64_t de, int depth) {
  if (depth > kMaxSurfaceDepth) return nullptr;
  IgesEntity* e = Get(de);
  if (!e) return nullptr;
  Xform p = Matrix(*e);
  // Frames of the analytic surfaces: location, axis, reference direction.
  auto frame = [&](size_t loc, size_t axis, size_t ref) {
    Vec3 z = Direction(e->I(axis));
    Vec3 x = e->form == 1 ? Direction(e->I(ref)) : AnyPerpendicular(Unit(z));
    return NewFrame(Point(e->I(loc)), z, x);
  };
  SurfacePtr s;
  switch (e->typ) {
    case 108: {
      Vec3 n{e->F(0), e->F(1), e->F(2)};
      double len2 = Dot(n, n);
      if (!(len2 > 0)) return nullptr;
      Vec3 u = Unit(n);
      s = std::make_shared<PlaneSurface>(NewFrame(Scale(n, e->F(3) / len2), n, AnyPerpendicular(u)));
      break;
    }
    case 118: {
      auto r1 = CurveSegments(e->I(0), 1), r2 = CurveSegments(e->I(1), 1);
      if (r1.empty() || r2.empty()) return nullptr;
      CurveSegment a = r1.front(), b = r2.front();
      bool flip = e->I(2) == 1;
      auto fn = [a, b, flip](double u, double v) {
        double w = flip ? 1 - u : u;
        return Scale(a.c->Eval(a.t0 + u * (a.t1 - a.t0)), 1 - v) + Scale(b.c->Eval(b.t0 + w * (b.t1 - b.t0)), v);
      };
      s = std::make_shared<NumericSurface>(fn, 0, 1, 0, 1, 0, 0);
      break;
    }
    case 120: {
      auto ax = CurveSegments(e->I(0), 1), gen = CurveSegments(e->I(1), 1);
      if (ax.empty() || gen.empty()) return nullptr;
      Vec3 o = ax[0].c->Eval(ax[0].t0);
      s = NewRevolutionSurface(gen[0].c, gen[0].t0, gen[0].t1, o, ax[0].c->Eval(ax[0].t1) - o);
      break;
    }
    case 122: {
      auto d = CurveSegments(e->I(0), 1);
      if (d.empty()) return nullptr;
      Vec3 p0 = d[0].c->Eval(d[0].t0);
      s = NewExtrusionSurface(d[0].c, d[0].t0, d[0].t1, Vec3{e->F(1), e->F(2), e->F(3)} - p0, 0, 1);
      break;
    }
    case 128: {
      auto n = NurbsSurfaceOf(*e);
      if (n) s = NewSplineSurface(*n);
      break;
    }
    case 140: {
      SurfacePtr base = Surface(e->I(4), depth + 1);
      if (!base) return nullptr;
      s = std::make_shared<OffsetSurface>(base, e->F(3));
      break;
    }
    case 190: s = std::make_shared<PlaneSurface>(frame(0, 1, 2)); break;
    case 192: s = std::make_shared<CylinderSurface>(frame(0, 1, 3), e->F(2)); break;
    case 194:
      s = std::make_shared<ConeSurface>(frame(0, 1, 4), e->F(2), std::tan(e->F(3) * kPi / 180));
      break;
    case 196: {
      Vec3 z{0, 0, 1}, x{1, 0, 0};
      if (e->form == 1) z = Direction(e->I(2)), x = Direction(e->I(3));
      s = std::make_shared<SphereSurface>(NewFrame(Point(e->I(0)), z, x), e->F(1));
      break;
    }
    case 198: s = std::make_shared<TorusSurface>(frame(0, 1, 4), e->F(2), e->F(3)); break;
    default: return nullptr;
  }
  return PlaceSurface(std::move(s), p);
}

bool IgesModel::SurfaceReversed(int64_t de, int depth) {
  if (depth > kMaxSurfaceDepth) return false;
  IgesEntity* e = Get(de);
  if (!e) return false;
  if (e->typ == 120) return true;
  if (e->typ == 140) return SurfaceReversed(e->I(4), depth + 1);
  return false;
}

}  // namespace nuvra::cad::iges
