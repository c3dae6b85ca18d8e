#include "cad/kernel/uv_polygons.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace nuvra::cad::kernel {

namespace {

// Past this many periods a one-by-one walk is replaced by one multiplication.
constexpr double kWalkLimit = 64;
// The most divisions of the domain's end that closes a loop.
constexpr size_t kMaxEndDivisions = 4096;

double& W(UvPoint& p, bool dir_u) { return dir_u ? p.u : p.v; }
double W(const UvPoint& p, bool dir_u) { return dir_u ? p.u : p.v; }

// w moved by whole periods into [lo, lo + p).
double IntoRange(double w, double lo, double p) {
  if (!(p > 0) || !std::isfinite(w) || !std::isfinite(lo)) return w;
  if (std::fabs(w - lo) > kWalkLimit * p) w -= p * std::trunc((w - lo) / p);
  for (int i = 0; i < 2 * kWalkLimit + 4 && w >= lo + p; ++i) w -= p;
  for (int i = 0; i < 2 * kWalkLimit + 4 && w < lo; ++i) w += p;
  return w;
}

int RoundWinding(double x) {
  double r = std::round(x);
  if (!(r > -1e6)) return r != r ? 0 : -1000000;
  if (r > 1e6) return 1000000;
  return static_cast<int>(r);
}

// w taken to lo when it lies on the seam, a whole number of periods from
// lo; any other value unchanged.
double OntoSeam(double w, double lo, double p) {
  if (!(p > 0) || !std::isfinite(w) || !std::isfinite(lo)) return w;
  double k = std::round((w - lo) / p);
  return std::fabs(w - (lo + k * p)) <= 1e-12 * p ? lo : w;
}

// A loop that reaches a pole and leaves it along the same seam (a dome's
// boundary: up the seam, the pole, back down the seam) comes back a period
// away from where it started. At the pole every u is the same point, so the
// loop crosses the period there: the points after the first step along the
// pole move back by shift. False when the loop has no such step.
bool AcrossPole(const Surface& s, std::vector<UvPoint>& pts, double shift) {
  for (size_t i = 0; i + 1 < pts.size(); ++i) {
    if (pts[i].v != pts[i + 1].v || !IsPole(s, pts[i].u, pts[i].v) || !IsPole(s, pts[i + 1].u, pts[i + 1].v)) continue;
    for (size_t k = i + 1; k < pts.size(); ++k) pts[k].u -= shift;
    return true;
  }
  return false;
}

// n + 1 evenly spaced values from a to b, the last exactly b.
std::vector<double> Steps(double a, double b, size_t n) {
  std::vector<double> w(n + 1);
  for (size_t i = 0; i < n; ++i) w[i] = a + (b - a) * static_cast<double>(i) / static_cast<double>(n);
  w[n] = b;
  return w;
}

std::vector<UvPoint> Normalise(const std::vector<UvPoint>& in, int k, double lo, double p, bool dir_u) {
  std::vector<UvPoint> pts = in;
  if (k < 0) std::reverse(pts.begin(), pts.end());
  for (UvPoint& q : pts) W(q, dir_u) = IntoRange(W(q, dir_u), lo, p);
  size_t start = 0;
  for (size_t i = 1; i < pts.size(); ++i) {
    if (W(pts[i], dir_u) < W(pts[start], dir_u)) start = i;
  }
  std::rotate(pts.begin(), pts.begin() + static_cast<long>(start), pts.end());
  for (size_t i = 1; i < pts.size(); ++i) {
    if (p > 0) W(pts[i], dir_u) = UnwrapNear(W(pts[i], dir_u), W(pts[i - 1], dir_u), p);
  }
  if (!pts.empty()) {
    UvPoint closing = pts.front();
    W(closing, dir_u) += p;
    pts.push_back(closing);
  }
  if (k < 0) std::reverse(pts.begin(), pts.end());
  return pts;
}

}  // namespace

bool IsPole(const Surface& s, double u, double v) {
  return Dist(s.Eval(u + 0.001, v), s.Eval(u - 0.001, v)) <= 1e-9;
}

Vec3 DomainPoint(const Surface& s, double u, double v) {
  auto [umin, umax, vmin, vmax] = s.Domain();
  u = OntoSeam(u, umin, s.UPeriod());
  v = OntoSeam(v, vmin, s.VPeriod());
  if (IsPole(s, u, v)) u = umin;
  return s.Eval(u, v);
}

double UnwrapNear(double w, double prev, double p) {
  if (!(p > 0) || !std::isfinite(w) || !std::isfinite(prev)) return w;
  if (std::fabs(w - prev) > kWalkLimit * p) w -= p * std::trunc((w - prev) / p);
  for (int i = 0; i < 2 * kWalkLimit + 4 && w - prev > p / 2; ++i) w -= p;
  for (int i = 0; i < 2 * kWalkLimit + 4 && prev - w > p / 2; ++i) w += p;
  return w;
}

std::vector<UvPoint> ExpandPoles(const Surface& s, const std::vector<UvPoint>& pts, double pu) {
  if (pu == 0 || pts.size() < 3) return pts;
  std::vector<UvPoint> out;
  size_t n = pts.size();
  for (size_t i = 0; i < n; ++i) {
    const UvPoint& q = pts[i];
    if (!IsPole(s, q.u, q.v)) {
      out.push_back(q);
      continue;
    }
    UvPoint a = q, b = q;
    a.u = pts[(i + n - 1) % n].u;
    b.u = pts[(i + 1) % n].u;
    if (i != 0 && i != n - 1) b.u = UnwrapNear(b.u, a.u, pu);
    out.push_back(a);
    out.push_back(b);
  }
  return out;
}

std::vector<UvPoint> Dedupe(const std::vector<UvPoint>& pts) {
  std::vector<UvPoint> out;
  for (const UvPoint& q : pts) {
    if (!out.empty() && std::fabs(q.u - out.back().u) < 1e-12 && std::fabs(q.v - out.back().v) < 1e-12) continue;
    out.push_back(q);
  }
  if (out.size() > 1 && std::fabs(out.back().u - out.front().u) < 1e-12 &&
      std::fabs(out.back().v - out.front().v) < 1e-12) {
    out.pop_back();
  }
  return out;
}

std::vector<UvPolygon> BuildUVPolygons(const Surface& s, bool reversed, const std::vector<std::vector<Vec3>>& loops,
                                       double lin_tol, double ang_tol) {
  return BuildUVPolygons(base::Context::Background(), s, reversed, loops, lin_tol, ang_tol);
}

std::vector<UvPolygon> BuildUVPolygons(const base::Context& ctx, const Surface& s, bool reversed,
                                       const std::vector<std::vector<Vec3>>& loops, double lin_tol, double ang_tol) {
  double pu = s.UPeriod(), pv = s.VPeriod();
  std::vector<UvPolygon> result;
  std::vector<Mapped> wrapped;
  for (size_t li = 0; li < loops.size(); ++li) {
    const auto& loop = loops[li];
    if (loop.size() < 2) continue;
    std::vector<UvPoint> pts;
    pts.reserve(loop.size());
    std::optional<UV> seed;
    for (size_t k = 0; k < loop.size(); ++k) {
      if (k % 64 == 0 && ctx.Done()) return {};
      UV uv = s.Project(loop[k], seed);
      if (k > 0) {
        if (pu > 0) uv.u = UnwrapNear(uv.u, pts.back().u, pu);
        if (pv > 0) uv.v = UnwrapNear(uv.v, pts.back().v, pv);
      }
      pts.push_back({uv.u, uv.v, loop[k], true, static_cast<int>(li), static_cast<int>(k),
                     static_cast<int>(loop.size())});
      seed = UV{uv.u, uv.v};
    }
    Mapped m;
    m.pts = ExpandPoles(s, pts, pu);
    const UvPoint &first = m.pts.front(), &last = m.pts.back();
    if (pu > 0) m.wrap_u = RoundWinding((UnwrapNear(first.u, last.u, pu) - first.u) / pu);
    if (m.wrap_u != 0 && AcrossPole(s, m.pts, m.wrap_u * pu)) m.wrap_u = 0;
    if (pv > 0) m.wrap_v = RoundWinding((UnwrapNear(first.v, last.v, pv) - first.v) / pv);
    if (m.wrap_u == 0 && m.wrap_v == 0) {
      result.push_back(Dedupe(m.pts));
    } else {
      wrapped.push_back(std::move(m));
    }
  }
  if (wrapped.empty()) return result;

  bool dir_u = wrapped.front().wrap_u != 0;
  double p = dir_u ? pu : pv;
  double lo = std::numeric_limits<double>::infinity();
  for (const Mapped& m : wrapped) {
    for (const UvPoint& q : m.pts) lo = std::min(lo, W(q, dir_u));
  }
  std::vector<std::vector<UvPoint>> ascending, descending;
  for (const Mapped& m : wrapped) {
    int k = dir_u ? m.wrap_u : m.wrap_v;
    auto pts = Normalise(m.pts, k, lo, p, dir_u);
    (k >= 1 ? ascending : descending).push_back(std::move(pts));
  }
  size_t pairs = std::min(ascending.size(), descending.size());
  for (size_t i = 0; i < pairs; ++i) {
    std::vector<UvPoint> band = ascending[i];
    band.insert(band.end(), descending[i].begin(), descending[i].end());
    result.push_back(Dedupe(band));
  }
  std::vector<std::vector<UvPoint>> rest(ascending.begin() + static_cast<long>(pairs), ascending.end());
  rest.insert(rest.end(), descending.begin() + static_cast<long>(pairs), descending.end());
  auto [umin, umax, vmin, vmax] = s.Domain();
  double lo_end = dir_u ? vmin : umin, hi_end = dir_u ? vmax : umax;
  if (dir_u && s.Kind() == SurfaceKind::kCone) {
    const auto& cone = static_cast<const ConeSurface&>(s);
    if (cone.tan_a != 0) lo_end = hi_end = -cone.r / cone.tan_a;
  }
  for (auto& pts : rest) {
    UvPoint first = pts.front(), last = pts.back();
    bool low = (!dir_u) != (reversed == (W(last, dir_u) > W(first, dir_u)));
    double d = low ? lo_end : hi_end;
    // The loop's ends lie a period apart on one seam line. The polygon runs
    // from the last point along that line to the domain's end d, along the
    // end back to the first point's side, and down that side to the first
    // point. Both sides are one curve of the surface: a point on the last
    // point's side is read on the first's, so the two give the same points
    // and the face closes on itself there.
    double wf = W(first, dir_u), wl = W(last, dir_u), o = W(first, !dir_u);
    auto point = [&](double w, double other) {
      UvPoint g;
      W(g, dir_u) = w;
      W(g, !dir_u) = other;
      double on = w == wl ? wf : w;
      g.p = dir_u ? DomainPoint(s, on, other) : DomainPoint(s, other, on);
      return g;
    };
    auto divisions = [&](double w0, double o0, double w1, double o1) {
      size_t m = Adaptive(
                     [&](double t) {
                       double w = w0 + t * (w1 - w0), other = o0 + t * (o1 - o0);
                       return dir_u ? s.Eval(w, other) : s.Eval(other, w);
                     },
                     0, 1, lin_tol, ang_tol)
                     .size();
      return std::max<size_t>(2, m - 1);
    };
    std::vector<double> side = Steps(o, d, divisions(wf, o, wf, d));
    // Along the end at least as finely as the loop itself: at a pole or an
    // apex, where the end is one point, the triangles reaching it then stay
    // narrow in the periodic direction and do not overlap.
    size_t n = std::clamp<size_t>(std::max(divisions(wl, d, wf, d), pts.size()), 8, kMaxEndDivisions);
    std::vector<double> end = Steps(wl, wf, n);
    for (size_t i = 1; i + 1 < side.size(); ++i) pts.push_back(point(wl, side[i]));
    for (double w : end) pts.push_back(point(w, d));
    for (size_t i = side.size() - 2; i >= 1; --i) pts.push_back(point(wf, side[i]));
    result.push_back(Dedupe(pts));
  }
  return result;
}

double PolygonArea(const UvPolygon& poly) {
  double sum = 0;
  for (size_t i = 0; i < poly.size(); ++i) {
    const UvPoint &a = poly[i], &b = poly[(i + 1) % poly.size()];
    sum += a.u * b.v - b.u * a.v;
  }
  return std::fabs(0.5 * sum);
}

bool SeamOnly(const Surface& s, const std::vector<UvPolygon>& polys) {
  if (s.UPeriod() == 0 && s.VPeriod() == 0) return false;
  auto [umin, umax, vmin, vmax] = s.Domain();
  double domain = std::fabs((vmax - vmin) * (umax - umin));
  double enclosed = 0;
  for (const auto& poly : polys) enclosed += PolygonArea(poly);
  return domain > 0 && enclosed < 1e-6 * domain;
}

UvPolygon FullDomain(const Surface& s, double lin_tol, double ang_tol) {
  auto [umin, umax, vmin, vmax] = s.Domain();
  const double corners[5][2] = {{umin, vmin}, {umax, vmin}, {umax, vmax}, {umin, vmax}, {umin, vmin}};
  size_t counts[4];
  for (int e = 0; e < 4; ++e) {
    double ua = corners[e][0], va = corners[e][1], ub = corners[e + 1][0], vb = corners[e + 1][1];
    size_t m = Adaptive(
                   [&](double t) { return s.Eval(ua + t * (ub - ua), va + t * (vb - va)); }, 0, 1, lin_tol, ang_tol)
                   .size();
    counts[e] = std::max<size_t>(2, m - 1);
  }
  // The two sides of a seam are one curve of the surface: divided alike, so
  // that their points coincide and the face closes on itself there.
  if (s.UPeriod() > 0) counts[1] = counts[3] = std::max(counts[1], counts[3]);
  if (s.VPeriod() > 0) counts[0] = counts[2] = std::max(counts[0], counts[2]);
  std::vector<double> low_u = Steps(umin, umax, counts[0]), high_v = Steps(vmin, vmax, counts[1]);
  std::vector<double> high_u = Steps(umin, umax, counts[2]), low_v = Steps(vmin, vmax, counts[3]);
  UvPolygon out;
  auto add = [&](double u, double v) {
    UvPoint g;
    g.u = u;
    g.v = v;
    g.p = DomainPoint(s, u, v);
    out.push_back(g);
  };
  for (size_t i = 0; i < counts[0]; ++i) add(low_u[i], vmin);
  for (size_t i = 0; i < counts[1]; ++i) add(umax, high_v[i]);
  for (size_t i = 0; i < counts[2]; ++i) add(high_u[counts[2] - i], vmax);
  for (size_t i = 0; i < counts[3]; ++i) add(umin, low_v[counts[3] - i]);
  return out;
}

std::pair<double, double> UvScale(const Surface& s, const UvPolygon& poly) {
  double mu = 0, mv = 0;
  for (const UvPoint& q : poly) {
    mu += q.u;
    mv += q.v;
  }
  if (!poly.empty()) {
    mu /= static_cast<double>(poly.size());
    mv /= static_cast<double>(poly.size());
  }
  double su = Dist(s.Eval(mu + 1e-4, mv), s.Eval(mu - 1e-4, mv)) / 2e-4;
  double sv = Dist(s.Eval(mu, mv + 1e-4), s.Eval(mu, mv - 1e-4)) / 2e-4;
  if (!(su >= 1e-12)) su = 1;
  if (!(sv >= 1e-12)) sv = 1;
  return {su, sv};
}

}  // namespace nuvra::cad::kernel
