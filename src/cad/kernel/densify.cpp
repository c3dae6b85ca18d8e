/*
 * Refines a face's triangulation in scaled parameter space. Densify rebuilds the 2-D coordinates
 * from the face state, builds rings and wall edges from the UV polygons, builds a Mesh2d from the
 * existing triangles and calls Lawson() on it. It then adds a grid of interior points whose
 * spacing comes from IsoSteps and CapGrid, followed by up to eight passes that split edges at
 * their midpoints. Every new point goes through AddInterior, which appends to mesh.x and mesh.y,
 * st.coords and st.points together, so each point has one index in all of them. The context is
 * polled throughout, and the triangulation reached so far is returned.
 */
#include "cad/kernel/densify.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_set>

namespace nuvra::cad::kernel {

namespace {

struct Cand {
  double u, v;
};

// References shared by AddInterior; su and sv scale u and v into mesh coordinates.
struct Work {
  const Surface& s;
  FaceState& st;
  Mesh2d& mesh;
  const std::vector<Ring>& rings;
  double su, sv;
};

// Appends at most one point: inside the rings and at least clearance from
// them. A point the mesh refuses stays in the list without triangles.
bool AddInterior(Work& w, double u, double v, double clearance) {
  double x = u * w.su, y = v * w.sv;
  // The clearance test is written negated, so a NaN distance also rejects the point.
  if (!PointInPolys(w.rings, x, y) || !(DistToPolys(w.rings, x, y) >= clearance)) return false;
  w.mesh.x.push_back(x);
  w.mesh.y.push_back(y);
  w.st.coords.push_back(x);
  w.st.coords.push_back(y);
  UvPoint q;
  q.u = u;
  q.v = v;
  q.p = w.s.Eval(u, v);
  w.st.points.push_back(q);
  // The index matches st.points only if st.points held as many entries as st.coords has pairs when
  // Densify was called.
  w.mesh.Insert(static_cast<int>(w.mesh.x.size() - 1));
  return true;
}

// A double count turned into a long, bounded so the conversion is defined.
long CountOf(double c) {
  if (!(c >= 1)) return 1;
  if (c > 1e9) return 1000000000L;
  return static_cast<long>(c);
}

}  // namespace

double ArcStep(double r, double t, double a) {
  // 2·acos(1 − t/r) is the angle whose chord sags t from the arc. When r ≤ t or t ≤ 0 the result
  // is just a.
  if (r > t && t > 0) return std::min(a, 2 * std::acos(1 - t / r));
  return a;
}

std::pair<long, long> CapGrid(long nu, long nv) {
  // Both counts shrink by a quarter until the product is at most 40000; for example 400×400 →
  // 300×300 → 225×225 → 168×168 = 28224.
  while (static_cast<double>(nu) * static_cast<double>(nv) > 40000) {
    nu = std::max(1L, 3 * nu / 4);
    nv = std::max(1L, 3 * nv / 4);
  }
  return {nu, nv};
}

std::pair<double, double> IsoSteps(const Surface& s, double umin, double umax, double vmin, double vmax,
                                   double lin_tol, double ang_tol) {
  switch (s.Kind()) {
    case SurfaceKind::kCylinder:
    case SurfaceKind::kPlane:
    case SurfaceKind::kCone:
      // These kinds get no interior grid.
      return {0, 0};
    case SurfaceKind::kSphere: {
      double step = ArcStep(static_cast<const SphereSurface&>(s).r, lin_tol, ang_tol);
      return {step, step};
    }
    case SurfaceKind::kTorus: {
      const auto& t = static_cast<const TorusSurface&>(s);
      // The u step uses the torus's outer radius R + r, and the v step uses the tube radius r.
      return {ArcStep(t.R + t.r, lin_tol, ang_tol), ArcStep(t.r, lin_tol, ang_tol)};
    }
    default:
      break;
  }
  double U = umax - umin, V = vmax - vmin;
  size_t nu = 1, nv = 1;
  // Five iso-curves in each direction, at 0, ¼, ½, ¾ and 1 of the range, are discretised, and the
  // largest segment count sets the divisions.
  for (int i = 0; i <= 4; ++i) {
    double v = vmin + i * 0.25 * V;
    size_t cu = umin >= umax ? 1
                             : Adaptive([&](double u) { return s.Eval(u, v); }, umin, umax, lin_tol, ang_tol).size() - 1;
    double u = umin + i * 0.25 * U;
    size_t cv = vmin >= vmax ? 1
                             : Adaptive([&](double t) { return s.Eval(u, t); }, vmin, vmax, lin_tol, ang_tol).size() - 1;
    nu = std::max(nu, cu);
    nv = std::max(nv, cv);
  }
  double du = nu >= 2 ? U / static_cast<double>(nu) : 0;
  double dv = nv >= 2 ? V / static_cast<double>(nv) : 0;
  // A grid needs both steps, so a step in only one direction gives none.
  if ((du == 0) != (dv == 0)) return {0, 0};
  return {du, dv};
}

FaceState Densify(const base::Context& ctx, const Surface& s, const std::vector<UvPolygon>& polys, double su,
                  double sv, double lin_tol, double ang_tol, FaceState st) {
  std::vector<double> xs, ys;
  // Splits the flat pairs into separate x and y lists; an odd trailing value is ignored.
  for (size_t k = 0; k + 1 < st.coords.size(); k += 2) {
    xs.push_back(st.coords[k]);
    ys.push_back(st.coords[k + 1]);
  }
  std::vector<Ring> rings;
  std::vector<std::pair<int, int>> walls;
  double umin = std::numeric_limits<double>::infinity(), umax = -umin, vmin = umin, vmax = -umin;
  int s0 = 0;
  for (const UvPolygon& poly : polys) {
    int n = static_cast<int>(poly.size());
    Ring ring;
    for (int l = 0; l < n; ++l) {
      ring.push_back({poly[l].u * su, poly[l].v * sv});
      // The modulo joins each polygon's last point to its first, and s0 offsets indices because
      // the boundary points are stored one polygon after another.
      walls.push_back({s0 + l, s0 + (l + 1) % n});
      umin = std::min(umin, poly[l].u);
      umax = std::max(umax, poly[l].u);
      vmin = std::min(vmin, poly[l].v);
      vmax = std::max(vmax, poly[l].v);
    }
    rings.push_back(std::move(ring));
    s0 += n;
  }
  Mesh2d mesh(std::move(xs), std::move(ys), st.triangles, walls);
  mesh.Lawson();
  Work w{s, st, mesh, rings, su, sv};
  // Used on every return, so a cancelled call still hands back its points together with the mesh's
  // live triangles.
  auto finish = [&] {
    st.triangles = mesh.LiveTriangles();
    return std::move(st);
  };

  auto [du, dv] = IsoSteps(s, umin, umax, vmin, vmax, lin_tol, ang_tol);
  double g = 0;
  if (du > 0 && dv > 0) {
    double U = umax - umin, V = vmax - vmin;
    auto [nu, nv] = CapGrid(CountOf(std::ceil(U / du)), CountOf(std::ceil(V / dv)));
    // The clearance is 40% of the smaller scaled grid cell; refinement points later use half of
    // it.
    g = 0.4 * std::min(U / static_cast<double>(nu) * su, V / static_cast<double>(nv) * sv);
    bool sphere = s.Kind() == SurfaceKind::kSphere;
    for (long l = 1; l <= nv - 1; ++l) {
      double v = vmin + static_cast<double>(l) * V / static_cast<double>(nv);
      // On a sphere each row's count scales with |cos v| and never drops below 3 divisions.
      long c = sphere ? std::max(3L, CountOf(std::ceil(std::fabs(std::cos(v)) * static_cast<double>(nu)))) : nu;
      for (long m = 1; m <= c - 1; ++m) {
        // Each point is tested against every boundary point, so one row
        // inside a long loop takes real time.
        if (m % 64 == 1 && ctx.Done()) return finish();
        AddInterior(w, umin + static_cast<double>(m) * U / static_cast<double>(c), v, g);
      }
    }
  }

  for (int pass = 0; pass < 8; ++pass) {
    std::vector<Cand> cands;
    std::unordered_set<uint64_t> seen;
    for (size_t t = 0; t < mesh.tri.size(); ++t) {
      if (t % 256 == 0 && ctx.Done()) return finish();
      if (mesh.dead[t]) continue;
      for (int k = 0; k < 3; ++k) {
        int a = mesh.tri[t][k], b = mesh.tri[t][(k + 1) % 3];
        // Packs the unordered pair as min << 32 | max, so an edge shared by two triangles is
        // tested once per pass.
        uint64_t key = (static_cast<uint64_t>(std::min(a, b)) << 32) | static_cast<uint32_t>(std::max(a, b));
        if (!seen.insert(key).second) continue;
        if (mesh.IsWall(a, b)) continue;
        const UvPoint &A = st.points[a], &B = st.points[b];
        // Edges shorter than 2·lin_tol in space are never split, which bounds the refinement.
        if (Dist(A.p, B.p) < 2 * lin_tol) continue;
        Cand m{(A.u + B.u) / 2, (A.v + B.v) / 2};
        double sag = Dist(s.Eval(m.u, m.v), Scale(A.p + B.p, 0.5));
        double dot = Dot(s.Normal(A.u, A.v), s.Normal(B.u, B.v));
        // A NaN normal product counts as no angle.
        double angle = std::isnan(dot) ? 0 : std::acos(std::max(-1.0, std::min(1.0, dot)));
        if (sag > lin_tol || angle > ang_tol) cands.push_back(m);
      }
    }
    // Refinement stops when no edge needs splitting or once the mesh holds more than 400000
    // triangles.
    if (cands.empty() || mesh.tri.size() > 400000) break;
    int appended = 0;
    for (size_t i = 0; i < cands.size(); ++i) {
      if (i % 64 == 0 && ctx.Done()) return finish();
      if (AddInterior(w, cands[i].u, cands[i].v, 0.5 * g)) ++appended;
    }
    // Refinement also stops when AddInterior rejected every candidate.
    if (appended == 0) break;
  }
  return finish();
}

}  // namespace nuvra::cad::kernel
