#include "cad/kernel/face_tessellation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>

#include "cad/kernel/curves.h"
#include "cad/kernel/densify.h"
#include "cad/kernel/numeric_surfaces.h"
#include "cad/kernel/uv_polygons.h"
#include "cad/tessellate.h"

namespace nuvra::cad::kernel {
namespace {

const base::Context kBackground = base::Context::Background();

Frame ZUp(Vec3 o = {}) { return NewFrame(o, {0, 0, 1}, {1, 0, 0}); }

// A circle's points without the closing repeat, the same list for every face
// that shares the edge.
std::vector<Vec3> CirclePoints(double r, double z, double lin, double ang) {
  CircleCurve c(ZUp({0, 0, z}), r);
  auto pts = Discretize(c, 0, kTwoPi, lin, ang);
  pts.pop_back();
  return pts;
}

UvPoint UvAt(double u, double v) {
  UvPoint q;
  q.u = u;
  q.v = v;
  return q;
}

std::vector<Vec3> Reversed(std::vector<Vec3> v) {
  std::reverse(v.begin(), v.end());
  return v;
}

struct Check {
  double signed_volume = 0;
  size_t open_edges = 0;
  size_t triangles = 0;
  size_t normal_disagreements = 0;
};

// Welds vertices closer than eps (sweep over x), drops triangles that
// collapse, and counts undirected edges not used exactly once in each
// direction.
Check Inspect(const Part& part, double eps) {
  size_t n = part.positions.size() / 3;
  auto P = [&](size_t i) { return Vec3{part.positions[3 * i], part.positions[3 * i + 1], part.positions[3 * i + 2]}; };
  std::vector<size_t> order(n), root(n);
  std::iota(order.begin(), order.end(), 0);
  std::iota(root.begin(), root.end(), 0);
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return P(a).x < P(b).x; });
  std::function<size_t(size_t)> find = [&](size_t i) { return root[i] == i ? i : root[i] = find(root[i]); };
  for (size_t a = 0; a < n; ++a) {
    for (size_t b = a + 1; b < n && P(order[b]).x - P(order[a]).x <= eps; ++b) {
      if (Dist(P(order[a]), P(order[b])) <= eps) root[find(order[a])] = find(order[b]);
    }
  }
  Check c;
  std::map<std::pair<size_t, size_t>, int> directed;
  for (size_t k = 0; k + 2 < part.indices.size(); k += 3) {
    size_t a = part.indices[k], b = part.indices[k + 1], d = part.indices[k + 2];
    Vec3 pa = P(a), pb = P(b), pd = P(d);
    c.signed_volume += Dot(pa, Cross(pb, pd)) / 6;
    Vec3 area = Cross(pb - pa, pd - pa);
    if (part.normals) {
      auto N = [&](size_t i) { return Vec3{(*part.normals)[3 * i], (*part.normals)[3 * i + 1], (*part.normals)[3 * i + 2]}; };
      if (Dot(area, N(a) + N(b) + N(d)) <= 0 && Norm(area) > 1e-12) ++c.normal_disagreements;
    }
    size_t wa = find(a), wb = find(b), wd = find(d);
    if (wa == wb || wb == wd || wa == wd) continue;
    ++c.triangles;
    ++directed[{wa, wb}];
    ++directed[{wb, wd}];
    ++directed[{wd, wa}];
  }
  for (auto [e, count] : directed) {
    auto it = directed.find({e.second, e.first});
    if (count != 1 || it == directed.end() || it->second != 1) ++c.open_edges;
  }
  return c;
}

struct Solid {
  const char* name;
  Part part;
  double exact;
  bool convex;
  double extent;
};

Solid Cylinder() {
  double r = 5, h = 10, lin = 0.01, ang = 0.5;
  auto bottom = CirclePoints(r, 0, lin, ang), top = CirclePoints(r, h, lin, ang);
  Part part;
  CylinderSurface side(ZUp(), r);
  TessellateFace(kBackground, side, false, {bottom, Reversed(top)}, part, lin, ang, kIdentityXform);
  PlaneSurface base(ZUp());
  TessellateFace(kBackground, base, true, {bottom}, part, lin, ang, kIdentityXform);
  PlaneSurface lid(ZUp({0, 0, h}));
  TessellateFace(kBackground, lid, false, {top}, part, lin, ang, kIdentityXform);
  return {"cylinder", std::move(part), M_PI * r * r * h, true, 10};
}

Solid Sphere() {
  Part part;
  SphereSurface s(ZUp({1, 2, 3}), 5);
  TessellateFace(kBackground, s, false, {}, part, 0.01, 0.5, kIdentityXform);
  return {"sphere", std::move(part), 4.0 / 3 * M_PI * 125, true, 10};
}

Solid Torus() {
  Part part;
  TorusSurface t(NewFrame({0, 0, 0}, {0.2, 0.1, 1}, {1, 0, 0}), 8, 2);
  TessellateFace(kBackground, t, false, {}, part, 0.02, 0.5, kIdentityXform);
  return {"torus", std::move(part), 2 * M_PI * M_PI * 8 * 4, false, 20};
}

// A 20 × 20 × 10 block with a round hole of radius 4 through it, placed
// with a rotation and millimetre scale.
Solid BoxWithHole() {
  double a = 10, h = 10, r = 4, lin = 0.02, ang = 0.5;
  Vec3 c[8] = {{-a, -a, 0}, {a, -a, 0}, {a, a, 0}, {-a, a, 0}, {-a, -a, h}, {a, -a, h}, {a, a, h}, {-a, a, h}};
  auto bottom_hole = CirclePoints(r, 0, lin, ang), top_hole = CirclePoints(r, h, lin, ang);
  Xform place;
  double ca = std::cos(0.3), sa = std::sin(0.3);
  place.m = {{{2 * ca, -2 * sa, 0}, {2 * sa, 2 * ca, 0}, {0, 0, 2}}};
  place.t = {5, 6, 7};
  Part part;
  auto face = [&](const Surface& s, bool rev, std::vector<std::vector<Vec3>> loops) {
    TessellateFace(kBackground, s, rev, loops, part, lin, ang, place);
  };
  face(PlaneSurface(ZUp()), true, {{c[0], c[3], c[2], c[1]}, bottom_hole});
  face(PlaneSurface(ZUp({0, 0, h})), false, {{c[4], c[5], c[6], c[7]}, Reversed(top_hole)});
  face(PlaneSurface(NewFrame(c[0], {0, -1, 0}, {1, 0, 0})), false, {{c[0], c[1], c[5], c[4]}});
  face(PlaneSurface(NewFrame(c[1], {1, 0, 0}, {0, 1, 0})), false, {{c[1], c[2], c[6], c[5]}});
  face(PlaneSurface(NewFrame(c[2], {0, 1, 0}, {-1, 0, 0})), false, {{c[2], c[3], c[7], c[6]}});
  face(PlaneSurface(NewFrame(c[3], {-1, 0, 0}, {0, -1, 0})), false, {{c[3], c[0], c[4], c[7]}});
  // The hole's wall faces the axis: the surface's own normal reversed.
  face(CylinderSurface(ZUp(), r), true, {bottom_hole, Reversed(top_hole)});
  return {"box with a hole", std::move(part), 8 * (20 * 20 * 10 - M_PI * r * r * h), false, 40};
}

TEST(KernelFaceTessellation, SyntheticSolidsAreClosedAndMeasured) {
  for (Solid s : {Cylinder(), Sphere(), Torus(), BoxWithHole()}) {
    ASSERT_TRUE(s.part.normals);
    EXPECT_EQ(s.part.normals->size(), s.part.positions.size()) << s.name;
    Check c = Inspect(s.part, 1e-9 * s.extent);
    EXPECT_GT(c.triangles, 100u) << s.name;
    EXPECT_EQ(c.open_edges, 0u) << s.name;
    EXPECT_EQ(c.normal_disagreements, 0u) << s.name;
    EXPECT_GT(c.signed_volume, 0) << s.name << ": triangles face inwards";
    EXPECT_NEAR(c.signed_volume, s.exact, 0.02 * s.exact) << s.name;
    if (s.convex) {
      EXPECT_LE(c.signed_volume, s.exact) << s.name;
    }
    Volume v = ComputeVolume(s.part.positions, s.part.indices);
    EXPECT_NEAR(v.value, std::fabs(c.signed_volume), 1e-9 * s.exact) << s.name;
  }
}

// Faces that meet themselves along a seam or gather at a pole or apex: the
// points on both sides of the seam, and all along the pole, are the same
// points, so the mesh is closed without welding.
TEST(KernelFaceTessellation, SeamsAndPolesCloseExactly) {
  Frame tilted = NewFrame({0.3, -1.7, 2.9}, {0.2, -0.5, 1}, {1, 0.3, 0});
  auto full = [](const Surface& s) {
    Part part;
    TessellateFace(kBackground, s, false, {}, part, 0.01, 0.5, kIdentityXform);
    return part;
  };
  // A dome as B-rep writers give it: the upper half of a sphere bounded by
  // its equator, its seam up to the pole, the pole vertex and the seam back
  // down, closed by the equator's disk.
  auto dome = [&] {
    Frame f = ZUp({1, 2, 3});
    SphereSurface s(f, 5);
    CircleCurve equator(f, 5);
    auto ring = Discretize(equator, 0, kTwoPi, 0.01, 0.5);
    ring.pop_back();
    std::vector<Vec3> seam;
    for (int k = 0; k < 12; ++k) seam.push_back(s.Eval(0, kHalfPi * k / 12));
    Vec3 pole = s.Eval(0, kHalfPi);
    std::vector<Vec3> loop = ring;
    loop.insert(loop.end(), seam.begin(), seam.end());
    loop.push_back(pole);
    loop.push_back(pole);
    loop.insert(loop.end(), seam.rbegin(), seam.rend() - 1);
    Part part;
    TessellateFace(kBackground, s, false, {loop}, part, 0.01, 0.5, kIdentityXform);
    TessellateFace(kBackground, PlaneSurface(f), true, {ring}, part, 0.01, 0.5, kIdentityXform);
    return part;
  };
  // A dome bounded by its equator alone, closed by the equator's disk.
  auto cap = [&] {
    Frame f = ZUp({1, 2, 3});
    CircleCurve equator(f, 5);
    auto ring = Discretize(equator, 0, kTwoPi, 0.01, 0.5);
    ring.pop_back();
    Part part;
    TessellateFace(kBackground, SphereSurface(f, 5), false, {ring}, part, 0.01, 0.5, kIdentityXform);
    TessellateFace(kBackground, PlaneSurface(f), true, {ring}, part, 0.01, 0.5, kIdentityXform);
    return part;
  };
  // A cone from its base circle alone up to the apex, closed by the base.
  auto cone = [&] {
    CircleCurve rim(tilted, 2);
    auto ring = Discretize(rim, 0, kTwoPi, 0.01, 0.5);
    ring.pop_back();
    Part part;
    TessellateFace(kBackground, ConeSurface(tilted, 2, -0.5), false, {ring}, part, 0.01, 0.5, kIdentityXform);
    TessellateFace(kBackground, PlaneSurface(tilted), true, {ring}, part, 0.01, 0.5, kIdentityXform);
    return part;
  };
  struct Case {
    const char* name;
    Part part;
    double exact;
  };
  Case cases[] = {
      {"dome bounded by its equator", cap(), 2.0 / 3 * M_PI * 125},
      {"cone bounded by its base", cone(), M_PI * 4 * 4 / 3},
      {"sphere", full(SphereSurface(ZUp({1, 2, 3}), 5)), 4.0 / 3 * M_PI * 125},
      {"tilted sphere", full(SphereSurface(tilted, 0.7)), 4.0 / 3 * M_PI * 0.343},
      {"torus", full(TorusSurface(tilted, 8, 2)), 2 * M_PI * M_PI * 8 * 4},
      {"dome bounded by its seam and pole", dome(), 2.0 / 3 * M_PI * 125},
  };
  for (const Case& c : cases) {
    Check k = Inspect(c.part, 0);
    EXPECT_GT(k.triangles, 100u) << c.name;
    EXPECT_EQ(k.open_edges, 0u) << c.name;
    EXPECT_NEAR(k.signed_volume, c.exact, 0.02 * c.exact) << c.name;
  }
}

Part OneFace(const Surface& s, bool reversed, std::vector<std::vector<Vec3>> loops, const Xform& x = kIdentityXform) {
  Part part;
  TessellateFace(kBackground, s, reversed, loops, part, 0.01, 0.5, x);
  return part;
}

Vec3 TriNormal(const Part& p, size_t k) {
  auto P = [&](uint32_t i) { return Vec3{p.positions[3 * i], p.positions[3 * i + 1], p.positions[3 * i + 2]}; };
  return Cross(P(p.indices[k + 1]) - P(p.indices[k]), P(p.indices[k + 2]) - P(p.indices[k]));
}

TEST(KernelFaceTessellation, PlanarFacesReversalAndMirroring) {
  PlaneSurface plane(ZUp());
  std::vector<Vec3> square{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
  Part up = OneFace(plane, false, {square});
  // Ear-clipping triangles only: the four corners, two triangles.
  EXPECT_EQ(up.positions.size(), 12u);
  ASSERT_EQ(up.indices.size(), 6u);
  EXPECT_GT(TriNormal(up, 0).z, 0);
  EXPECT_EQ((*up.normals)[2], 1);

  Part down = OneFace(plane, true, {square});
  EXPECT_LT(TriNormal(down, 0).z, 0);
  EXPECT_EQ((*down.normals)[2], -1);

  Xform mirror;
  mirror.m = {{{1, 0, 0}, {0, 1, 0}, {0, 0, -1}}};
  Part mirrored = OneFace(plane, false, {square}, mirror);
  ASSERT_EQ(mirrored.indices.size(), up.indices.size());
  for (size_t k = 0; k < up.indices.size(); k += 3) {
    EXPECT_EQ(mirrored.indices[k], up.indices[k]);
    EXPECT_EQ(mirrored.indices[k + 1], up.indices[k + 2]);
    EXPECT_EQ(mirrored.indices[k + 2], up.indices[k + 1]);
  }
  // Normal under the mirror: −z, and the mirrored triangles face it.
  EXPECT_EQ((*mirrored.normals)[2], -1);
  EXPECT_LT(TriNormal(mirrored, 0).z, 0);

  // A second face's indices start after the first face's points.
  Part two;
  TessellateFace(kBackground, plane, false, {square}, two, 0.01, 0.5, kIdentityXform);
  TessellateFace(kBackground, plane, false, {square}, two, 0.01, 0.5, kIdentityXform);
  ASSERT_EQ(two.indices.size(), 12u);
  for (size_t k = 6; k < 12; ++k) EXPECT_EQ(two.indices[k], up.indices[k - 6] + 4);
  EXPECT_EQ(two.normals->size(), two.positions.size());

  // Loops that give nothing: a face over the whole (nominal) domain.
  Part whole = OneFace(plane, false, {{{0, 0, 0}}});
  EXPECT_EQ(whole.indices.size() / 3 + 2, whole.positions.size() / 3);
}

TEST(KernelFaceTessellation, DegenerateCornersAndApexNormals) {
  // A cone face from its base circle to the apex: the apex point's surface
  // normal is unusable there and comes from its triangles; triangles whose
  // corners coincide at the apex are dropped but their points written.
  ConeSurface cone(ZUp(), 2, -1);  // apex at v = 2
  auto base = CirclePoints(2, 0, 0.01, 0.5);
  Part part = OneFace(cone, false, {base});
  size_t points = part.positions.size() / 3;
  size_t apex_points = 0;
  for (size_t i = 0; i < points; ++i) {
    Vec3 p{part.positions[3 * i], part.positions[3 * i + 1], part.positions[3 * i + 2]};
    Vec3 n{(*part.normals)[3 * i], (*part.normals)[3 * i + 1], (*part.normals)[3 * i + 2]};
    if (Dist(p, {0, 0, 2}) < 1e-12) {
      ++apex_points;
      // The normalised sum of the area vectors of the apex copy's own
      // triangles: a unit vector pointing out of the cone's tip, or zero for
      // a copy that no triangle uses.
      EXPECT_TRUE(IsZero(n) || (std::fabs(Norm(n) - 1) < 1e-12 && n.z > 0.5)) << n.x << " " << n.y << " " << n.z;
    } else {
      EXPECT_NEAR(Norm(n), 1, 1e-12);
    }
  }
  EXPECT_GT(apex_points, 0u);
  for (size_t k = 0; k < part.indices.size(); k += 3) {
    Vec3 a{part.positions[3 * part.indices[k]], part.positions[3 * part.indices[k] + 1],
           part.positions[3 * part.indices[k] + 2]};
    Vec3 b{part.positions[3 * part.indices[k + 1]], part.positions[3 * part.indices[k + 1] + 1],
           part.positions[3 * part.indices[k + 1] + 2]};
    Vec3 c{part.positions[3 * part.indices[k + 2]], part.positions[3 * part.indices[k + 2] + 1],
           part.positions[3 * part.indices[k + 2] + 2]};
    EXPECT_FALSE(a == b || b == c || a == c);
  }
}

TEST(KernelFaceTessellation, CancelledRefinementKeepsTheEarTriangles) {
  SphereSurface s(ZUp(), 5);
  base::Context ctx = base::Context::Background().WithCancel();
  ctx.Cancel();
  Part cancelled;
  TessellateFace(ctx, s, false, {}, cancelled, 0.01, 0.5, kIdentityXform);
  Part full;
  TessellateFace(kBackground, s, false, {}, full, 0.01, 0.5, kIdentityXform);
  UvPolygon domain = FullDomain(s, 0.01, 0.5);
  EXPECT_EQ(cancelled.positions.size() / 3, domain.size());
  EXPECT_GT(full.positions.size(), 10 * cancelled.positions.size());
  EXPECT_GT(cancelled.indices.size(), 0u);
}

// A sphere that ends a context at its n-th projection and counts them all,
// and its normals.
class TripwireSphere final : public Surface {
 public:
  TripwireSphere(base::Context ctx, int n) : ctx_(std::move(ctx)), n_(n) {}
  std::array<double, 4> Domain() const override { return s_.Domain(); }
  Vec3 Eval(double u, double v) const override { return s_.Eval(u, v); }
  Vec3 Normal(double u, double v) const override {
    ++normals;
    return s_.Normal(u, v);
  }
  bool Planar() const override { return false; }
  UV Project(Vec3 p, std::optional<UV> seed) const override {
    if (++projections == n_) ctx_.Cancel();
    return s_.Project(p, seed);
  }
  double UPeriod() const override { return s_.UPeriod(); }
  double VPeriod() const override { return s_.VPeriod(); }

  mutable int projections = 0;
  mutable int normals = 0;

 private:
  SphereSurface s_{ZUp(), 5};
  base::Context ctx_;
  int n_;
};

TEST(KernelFaceTessellation, ContextEndingWhileTheBoundaryIsProjectedStopsTheFace) {
  // Projections onto a spline surface are costly, and a crafted loop holds
  // up to a million points: the projection loop reads the context.
  std::vector<Vec3> loop;
  for (int i = 0; i < 5000; ++i) {
    double a = kTwoPi * i / 5000;
    loop.push_back({4 * std::cos(a), 4 * std::sin(a), 3});
  }
  base::Context ctx = base::Context::Background().WithCancel();
  TripwireSphere s(ctx, 1000);
  Part part;
  TessellateFace(ctx, s, false, {loop}, part, 0.01, 0.5, kIdentityXform);
  EXPECT_TRUE(ctx.Done());
  // Stopped soon after the context ended, far from the loop's end.
  EXPECT_LT(s.projections, 5000 / 2);
  EXPECT_TRUE(part.positions.empty());
  EXPECT_TRUE(part.indices.empty());
  // The same loop under a live context makes the face.
  TripwireSphere whole(kBackground, -1);
  TessellateFace(kBackground, whole, false, {loop}, part, 0.01, 0.5, kIdentityXform);
  EXPECT_EQ(whole.projections, 5000);
  EXPECT_GT(part.indices.size(), 0u);
}

TEST(KernelFaceTessellation, EndedContextLeavesOutAFaceTooLargeToFinish) {
  // Each normal of a spline face costs several evaluations: a face of many
  // thousands of points under an ended context is not finished.
  base::Context ctx = base::Context::Background().WithCancel();
  ctx.Cancel();
  TripwireSphere s(ctx, -1);
  const size_t points = FullDomain(s, 1e-6, 0.5).size();
  ASSERT_GT(points, 8000u);
  Part part;
  TessellateFace(ctx, s, false, {}, part, 1e-6, 0.5, kIdentityXform);
  EXPECT_TRUE(part.positions.empty());
  EXPECT_TRUE(part.indices.empty());
  // Given up long before every point had its normal.
  EXPECT_LT(static_cast<size_t>(s.normals), points / 2);
}

TEST(KernelFaceTessellation, RefinementFollowsTheSurface) {
  // Every output edge's midpoint lies near the exact surface.
  SphereSurface s(ZUp(), 5);
  Part part = OneFace(s, false, {});
  double worst = 0;
  for (size_t k = 0; k < part.indices.size(); k += 3) {
    for (int e = 0; e < 3; ++e) {
      uint32_t a = part.indices[k + e], b = part.indices[k + (e + 1) % 3];
      Vec3 m{(part.positions[3 * a] + part.positions[3 * b]) / 2, (part.positions[3 * a + 1] + part.positions[3 * b + 1]) / 2,
             (part.positions[3 * a + 2] + part.positions[3 * b + 2]) / 2};
      worst = std::max(worst, 5 - Norm(m));
    }
  }
  EXPECT_LT(worst, 2 * 0.01);
}

TEST(KernelDensify, StepsAndCaps) {
  EXPECT_EQ(ArcStep(1, 1, 0.5), 0.5);
  EXPECT_EQ(ArcStep(1, 0, 0.5), 0.5);
  EXPECT_NEAR(ArcStep(10, 0.001, 0.5), 2 * std::acos(0.9999), 1e-15);
  EXPECT_EQ(CapGrid(300, 300), (std::pair<long, long>{168, 168}));
  EXPECT_EQ(CapGrid(100, 400), (std::pair<long, long>{100, 400}));
  EXPECT_EQ(CapGrid(1000000000, 1), (std::pair<long, long>{31782, 1}));
  CylinderSurface cyl(ZUp(), 1);
  EXPECT_EQ(IsoSteps(cyl, 0, 1, 0, 1, 0.01, 0.5), (std::pair<double, double>{0, 0}));
  TorusSurface tor(ZUp(), 8, 2);
  auto [du, dv] = IsoSteps(tor, 0, 1, 0, 1, 0.01, 0.5);
  EXPECT_EQ(du, ArcStep(10, 0.01, 0.5));
  EXPECT_EQ(dv, ArcStep(2, 0.01, 0.5));
  // A wrapped cylinder counts as any other surface: iso-lines are sampled.
  XformSurface placed(std::make_shared<CylinderSurface>(ZUp(), 1), Xform{});
  auto [pu, pv] = IsoSteps(placed, 0, kTwoPi, 0, 1, 0.01, 0.5);
  EXPECT_GT(pu, 0);
  EXPECT_LT(pu, 0.25);
  EXPECT_GT(pv, 0);
}

TEST(KernelUvPolygons, CylinderBandSphereCapAndCone) {
  CylinderSurface cyl(ZUp(), 2);
  auto bottom = CirclePoints(2, -1, 0.01, 0.5), top = CirclePoints(2, 1, 0.01, 0.5);
  auto band = BuildUVPolygons(cyl, false, {bottom, Reversed(top)}, 0.01, 0.5);
  ASSERT_EQ(band.size(), 1u);
  double umin = 1e9, umax = -1e9;
  for (const UvPoint& q : band[0]) {
    umin = std::min(umin, q.u);
    umax = std::max(umax, q.u);
  }
  EXPECT_NEAR(umax - umin, kTwoPi, 1e-12);
  EXPECT_FALSE(SeamOnly(cyl, band));

  SphereSurface sphere(ZUp(), 3);
  CircleCurve lat(ZUp({0, 0, 3 * std::sin(0.5)}), 3 * std::cos(0.5));
  auto ring = Discretize(lat, 0, kTwoPi, 0.01, 0.5);
  ring.pop_back();
  // The closing points run up the seam line from the loop's last point, along
  // the pole and down the seam line to its first point: the pole's points
  // are one point, and each point up the seam is a point down it.
  auto check_closing = [](const UvPolygon& poly, double end, Vec3 tip, const char* name) {
    std::vector<Vec3> up, down;
    size_t at_end = 0;
    bool past_end = false;
    for (const UvPoint& q : poly) {
      if (q.boundary) continue;
      if (q.v == end) {
        ++at_end;
        past_end = true;
        EXPECT_EQ(q.p, tip) << name;
      } else {
        (past_end ? down : up).push_back(q.p);
      }
    }
    EXPECT_GE(at_end, 9u) << name;
    EXPECT_GE(up.size(), 2u) << name;
    std::reverse(down.begin(), down.end());
    EXPECT_EQ(up, down) << name;
  };
  for (bool reversed : {false, true}) {
    auto cap = BuildUVPolygons(sphere, reversed, {ring}, 0.01, 0.5);
    ASSERT_EQ(cap.size(), 1u);
    double pole = reversed ? -kHalfPi : kHalfPi;
    EXPECT_LT(Dist(sphere.Eval(0, pole), {0, 0, reversed ? -3.0 : 3.0}), 1e-12);
    check_closing(cap[0], pole, sphere.Eval(0, pole), reversed ? "cap reversed" : "cap");
  }

  ConeSurface cone(ZUp(), 2, -0.5);  // apex at v = 4
  auto cone_loop = BuildUVPolygons(cone, false, {CirclePoints(2, 0, 0.01, 0.5)}, 0.01, 0.5);
  ASSERT_EQ(cone_loop.size(), 1u);
  check_closing(cone_loop[0], 4, cone.Eval(0, 4), "cone");
}

TEST(KernelUvPolygons, PolesRepeatsSeamsAndScales) {
  SphereSurface s(ZUp(), 1);
  // A loop through the north pole: the pole becomes two points with the
  // neighbours' longitudes.
  std::vector<Vec3> loop{s.Eval(0.2, 1.0), s.Eval(0.2, kHalfPi), s.Eval(1.4, 1.0), s.Eval(0.8, 0.5)};
  auto polys = BuildUVPolygons(s, false, {loop}, 0.01, 0.5);
  ASSERT_EQ(polys.size(), 1u);
  int at_pole = 0;
  for (const UvPoint& q : polys[0]) {
    if (std::fabs(q.v - kHalfPi) < 1e-12) ++at_pole;
  }
  EXPECT_EQ(at_pole, 2);
  EXPECT_EQ(polys[0].size(), 5u);

  std::vector<UvPoint> pts(4);
  pts[0].u = 0;
  pts[1].u = 1e-13;
  pts[2].u = 1;
  pts[3].u = 5e-13;
  auto d = Dedupe(pts);
  EXPECT_EQ(d.size(), 2u);
  EXPECT_TRUE(BuildUVPolygons(s, false, {{{1, 0, 0}}, {}}, 0.01, 0.5).empty());

  PlaneSurface plane(ZUp());
  EXPECT_FALSE(SeamOnly(plane, {}));
  CylinderSurface cyl(ZUp(), 1);
  UvPolygon sliver{UvAt(0, 0), UvAt(1e-8, 0), UvAt(1e-8, 1e-8)};
  EXPECT_TRUE(SeamOnly(cyl, {sliver}));
  ConeSurface flat(ZUp(), 1, 0);
  EXPECT_FALSE(SeamOnly(flat, {sliver}));  // a domain of area 0

  auto domain = FullDomain(plane, 0.01, 0.5);
  EXPECT_GE(domain.size(), 8u);
  EXPECT_EQ(domain.size() % 4, 0u);  // four equal straight edges
  EXPECT_EQ(domain[0].u, -1);
  EXPECT_EQ(domain[0].v, -1);
  UvPolygon polar{UvAt(0.3, kHalfPi), UvAt(1.3, kHalfPi), UvAt(2.3, kHalfPi)};
  EXPECT_EQ(UvScale(s, polar).first, 1);

  // A parameter far outside and an infinite one: unwrapping ends at once.
  EXPECT_NEAR(UnwrapNear(1e15, 0, kTwoPi), 0, kPi);
  EXPECT_TRUE(std::isinf(UnwrapNear(INFINITY, 0, kTwoPi)));
  EXPECT_NEAR(UnwrapNear(7, 0, kTwoPi), 7 - kTwoPi, 1e-15);
}

TEST(Tessellate, ErrorsAndResults) {
  TessellatorRegistry registry;
  registry["none"] = [](const base::Context&, std::span<const uint8_t>) -> Result<std::vector<Part>> {
    return std::vector<Part>{};
  };
  registry["fails"] = [](const base::Context&, std::span<const uint8_t>) -> Result<std::vector<Part>> {
    return Fail("not a readable STEP file");
  };
  registry["square"] = [](const base::Context& ctx, std::span<const uint8_t>) -> Result<std::vector<Part>> {
    Part part;
    PlaneSurface plane(ZUp());
    TessellateFace(ctx, plane, false, {{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}}, part, 0.01, 0.5,
                   kIdentityXform);
    return std::vector<Part>{part, part};
  };
  std::vector<uint8_t> data{1, 2, 3};
  auto bg = base::Context::Background();

  auto r = Tessellate(bg, "dwg", data, registry);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no tessellator for dwg geometry");
  r = Tessellate(bg, "none", data, registry);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "No tessellated geometry found in file");
  r = Tessellate(bg, "fails", data, registry);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "not a readable STEP file");

  r = Tessellate(bg, "square", data, registry);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->indices.size(), 12u);
  EXPECT_EQ(r->indices[6], r->indices[0] + 4);
  ASSERT_TRUE(r->normals);

  auto past = bg.WithDeadline(base::Context::Clock::now() - std::chrono::seconds(1));
  r = Tessellate(past, "square", data, registry);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "tessellation stopped: context deadline exceeded");
  EXPECT_TRUE(r.error().Is(ErrorCode::kDeadlineExceeded));
  auto cancelled = bg.WithCancel();
  cancelled.Cancel();
  r = Tessellate(cancelled, "square", data, registry);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrorCode::kCanceled));

  // The product registry holds no other kinds.
  EXPECT_EQ(Tessellate(bg, "obj", data).error().message(), "no tessellator for obj geometry");
}

}  // namespace
}  // namespace nuvra::cad::kernel
