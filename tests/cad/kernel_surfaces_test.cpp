#include "cad/kernel/surfaces.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <string>

#include "cad/kernel/numeric_surfaces.h"

namespace nuvra::cad::kernel {
namespace {

void ExpectVec(Vec3 got, Vec3 want, double tol = 1e-12) {
  EXPECT_NEAR(got.x, want.x, tol);
  EXPECT_NEAR(got.y, want.y, tol);
  EXPECT_NEAR(got.z, want.z, tol);
}

Frame Tilted() { return NewFrame({1, -2, 3}, {0.3, -0.4, 1}, {1, 0.2, 0}); }

TEST(KernelSurfaces, PlaneAndCylinder) {
  Frame f = Tilted();
  PlaneSurface plane(f);
  auto d = plane.Domain();
  EXPECT_EQ(d, (std::array<double, 4>{-1, 1, -1, 1}));
  UV uv = plane.Project(f.o + Scale(f.x, 5) - Scale(f.y, 3) + Scale(f.z, 7), std::nullopt);
  EXPECT_NEAR(uv.u, 5, 1e-14);
  EXPECT_NEAR(uv.v, -3, 1e-14);
  EXPECT_TRUE(plane.Planar());

  CylinderSurface cyl(f, 2);
  EXPECT_EQ(cyl.Domain(), (std::array<double, 4>{0, kTwoPi, -2, 2}));
  uv = cyl.Project(f.o - Scale(f.x, 2), std::nullopt);
  EXPECT_NEAR(std::fabs(uv.u), kPi, 1e-14);
  EXPECT_NEAR(uv.v, 0, 1e-14);
  EXPECT_FALSE(cyl.Planar());
}

TEST(KernelSurfaces, ConeAcrossItsApex) {
  Frame f = NewFrame({}, {0, 0, 1}, {1, 0, 0});
  ConeSurface cone(f, 10, 0.5);
  EXPECT_EQ(cone.ApexV(), -20);
  EXPECT_EQ(cone.Domain(), (std::array<double, 4>{0, kTwoPi, -20, 0}));
  // At height −30 the radius is −5: the point on the +x side has angle π.
  Vec3 p{5, 0, -30};
  UV uv = cone.Project(p, std::nullopt);
  EXPECT_NEAR(uv.u, kPi, 1e-15);
  EXPECT_EQ(uv.v, -30);
  ExpectVec(cone.Eval(uv.u, uv.v), p, 1e-14);
  Vec3 radial{std::cos(kPi), std::sin(kPi), 0};
  ExpectVec(cone.Normal(uv.u, uv.v), -Unit(radial - Scale(f.z, 0.5)), 1e-15);
  ConeSurface flat(f, 10, 0);
  auto d = flat.Domain();
  EXPECT_EQ(d[2], 0);
  EXPECT_EQ(d[3], 0);
}

TEST(KernelSurfaces, SpherePolesAndTorusEquators) {
  Frame f = NewFrame({}, {0, 0, 1}, {1, 0, 0});
  SphereSurface s(f, 3);
  UV uv = s.Project({0, 0, 3}, UV{1.25, 0});
  EXPECT_EQ(uv.u, 1.25);
  EXPECT_NEAR(uv.v, kHalfPi, 1e-15);
  uv = s.Project({0, 0, -3}, std::nullopt);
  EXPECT_EQ(uv.u, 0);
  EXPECT_NEAR(uv.v, -kHalfPi, 1e-15);
  // Transverse offset below 1e-9 of the distance: still a pole for the seed.
  uv = s.Project({1e-10, 1e-10, 3}, UV{-2, 0});
  EXPECT_EQ(uv.u, -2);
  uv = s.Project({1e-10, 1e-10, 3}, std::nullopt);
  EXPECT_NEAR(uv.u, kPi / 4, 1e-12);
  uv = s.Project(f.o, std::nullopt);
  EXPECT_EQ(uv.u, 0);
  EXPECT_EQ(uv.v, 0);

  TorusSurface t(f, 5, 1);
  uv = t.Project(t.Eval(0.7, 0), std::nullopt);
  EXPECT_NEAR(uv.u, 0.7, 1e-15);
  EXPECT_NEAR(uv.v, 0, 1e-15);
  uv = t.Project({4, 0, 0}, std::nullopt);
  EXPECT_NEAR(std::fabs(uv.v), kPi, 1e-15);
}

TEST(KernelSurfaces, Wrappers) {
  Frame f = NewFrame({1, 1, 1}, {0, 0, 1}, {1, 0, 0});
  auto plane = std::make_shared<PlaneSurface>(f);
  OffsetSurface off(plane, 1);
  ExpectVec(off.Eval(0, 0), {1, 1, 2});
  UV uv = off.Project({1, 1, 2}, std::nullopt);
  EXPECT_EQ(uv.u, 0);
  EXPECT_EQ(uv.v, 0);
  EXPECT_TRUE(off.Planar());

  Xform mirror;
  mirror.m = {{{1, 0, 0}, {0, 1, 0}, {0, 0, -1}}};
  XformSurface xs(plane, mirror);
  ExpectVec(xs.Normal(0.3, 0.4), {0, 0, 1});
  ExpectVec(xs.Eval(0, 0), {1, 1, -1});
}

TEST(KernelSurfaces, NestedOffsetsAreOneOffset) {
  // Each level of nesting would double the projections of a point; forty
  // levels are one offset of the cone by the summed distance.
  auto cone = std::make_shared<ConeSurface>(Tilted(), 2, 0.5);
  SurfacePtr s = cone;
  for (int i = 0; i < 40; ++i) s = std::make_shared<OffsetSurface>(s, 0.25);
  ASSERT_EQ(s->Kind(), SurfaceKind::kOffset);
  const auto& off = static_cast<const OffsetSurface&>(*s);
  EXPECT_EQ(off.base, cone);
  EXPECT_DOUBLE_EQ(off.dist, 10);
  ExpectVec(s->Eval(0.7, 1.5), cone->Eval(0.7, 1.5) + Scale(cone->Normal(0.7, 1.5), 10), 1e-12);
  UV uv = s->Project(s->Eval(0.7, 1.5), std::nullopt);
  EXPECT_NEAR(uv.u, 0.7, 1e-12);
  EXPECT_NEAR(uv.v, 1.5, 1e-12);
}

// Every kind and wrapper: projecting an evaluated point gives back its
// parameters, up to whole periods.
struct RoundTrip {
  std::string name;
  SurfacePtr s;
  double u0, u1, v0, v1;  // sampling box, away from poles and apexes
  double tol;
};

std::vector<RoundTrip> RoundTrips() {
  Frame f = Tilted();
  Xform place;
  place.m = {{{0.8, -0.6, 0.1}, {0.6, 0.8, 0}, {0, 0.2, 1.5}}};
  place.t = {4, -1, 2};
  Xform mirror;
  mirror.m = {{{1, 0, 0}, {0, -1, 0}, {0, 0, 1}}};

  auto plane = std::make_shared<PlaneSurface>(f);
  auto cyl = std::make_shared<CylinderSurface>(f, 2.5);
  auto cone = std::make_shared<ConeSurface>(f, 3, -0.4);
  auto sphere = std::make_shared<SphereSurface>(f, 4);
  auto torus = std::make_shared<TorusSurface>(f, 6, 1.5);

  NurbsSurface patch;
  patch.du = patch.dv = 3;
  patch.uk = {0, 0, 0, 0, 0.5, 1, 1, 1, 1};
  patch.vk = {0, 0, 0, 0, 1, 1, 1, 1};
  for (int i = 0; i < 5; ++i) {
    patch.ctrl.emplace_back();
    patch.weights.emplace_back();
    for (int j = 0; j < 4; ++j) {
      patch.ctrl.back().push_back({i * 1.0, j * 1.0, std::sin(i * 0.9) * std::cos(j * 0.7)});
      patch.weights.back().push_back(1 + 0.2 * ((i + j) % 3));
    }
  }
  auto spline = NewSplineSurface(patch);
  auto profile = std::make_shared<LineCurve>(Vec3{3, 0, 0}, Vec3{1, 0, 2});
  auto rev = NewRevolutionSurface(profile, 0, 1, {0, 0, 0}, {0, 0, 1});
  auto arc = std::make_shared<CircleCurve>(NewFrame({}, {0, 0, 1}, {1, 0, 0}), 2);
  auto ext = NewExtrusionSurface(arc, 0, kTwoPi, {0.2, 0.1, 3}, -1, 1);
  auto bez = std::make_shared<NurbsCurve>();
  bez->degree = 2;
  bez->knots = {0, 0, 0, 1, 1, 1};
  // A profile across the extrusion vector: the four alternating steps of the
  // extrusion's projection are exact only to the extent the two directions
  // are apart.
  bez->ctrl = {{0, 0, 0}, {1, 2, 0}, {2, 0, 0}};
  auto ext2 = NewExtrusionSurface(NewSplineCurve(bez), 0, 1, {0, 0, 2}, 0, 1);

  std::vector<RoundTrip> out{
      {"plane", plane, -3, 3, -3, 3, 1e-12},
      {"cylinder", cyl, -3, 3, -2, 2, 1e-12},
      {"cone", cone, -3, 3, -2, 5, 1e-12},
      {"sphere", sphere, -3, 3, -1.4, 1.4, 1e-12},
      {"torus", torus, -3, 3, -3, 3, 1e-12},
      {"spline", spline, 0.02, 0.98, 0.02, 0.98, 1e-8},
      {"revolution", rev, -3, 3, 0.01, 0.99, 1e-8},
      {"extrusion of a circle", ext, -3, 3, -1, 1, 1e-8},
      {"extrusion of a spline", ext2, 0.01, 0.99, 0, 1, 1e-7},
  };
  size_t bases = out.size();
  for (size_t i = 0; i < bases; ++i) {
    RoundTrip b = out[i];
    out.push_back({"offset " + b.name, std::make_shared<OffsetSurface>(b.s, 0.3), b.u0, b.u1, b.v0, b.v1, b.tol});
    out.push_back({"placed " + b.name, std::make_shared<XformSurface>(b.s, place), b.u0, b.u1, b.v0, b.v1, b.tol});
    out.push_back({"mirrored " + b.name, std::make_shared<XformSurface>(b.s, mirror), b.u0, b.u1, b.v0, b.v1, b.tol});
  }
  // Wrappers of wrappers.
  out.push_back({"placed offset torus",
                 std::make_shared<XformSurface>(std::make_shared<OffsetSurface>(torus, -0.5), place), -3, 3, -3, 3,
                 1e-12});
  out.push_back({"offset of an offset cone",
                 std::make_shared<OffsetSurface>(std::make_shared<OffsetSurface>(cone, 0.3), -0.2), -3, 3, -2, 5,
                 1e-12});
  out.push_back({"offset of an offset spline",
                 std::make_shared<OffsetSurface>(std::make_shared<OffsetSurface>(spline, 0.1), 0.1), 0.02, 0.98, 0.02,
                 0.98, 1e-8});
  return out;
}

double PeriodicGap(double a, double b, double period) {
  double d = a - b;
  if (period > 0) d -= period * std::round(d / period);
  return std::fabs(d);
}

TEST(KernelSurfaces, ProjectInvertsEvalForEveryKind) {
  std::mt19937 rng(36);
  for (const auto& c : RoundTrips()) {
    ASSERT_TRUE(c.s) << c.name;
    std::uniform_real_distribution<double> du(c.u0, c.u1), dv(c.v0, c.v1);
    int misses = 0;
    for (int k = 0; k < 200; ++k) {
      double u = du(rng), v = dv(rng);
      Vec3 p = c.s->Eval(u, v);
      // Half the samples with the seed a boundary walk would give.
      std::optional<UV> seed;
      if (k % 2) seed = UV{u + 0.01, v - 0.01};
      UV got = c.s->Project(p, seed);
      double scale = 1 + std::fabs(u) + std::fabs(v);
      bool ok = PeriodicGap(got.u, u, c.s->UPeriod()) <= c.tol * scale &&
                PeriodicGap(got.v, v, c.s->VPeriod()) <= c.tol * scale;
      if (!ok && ++misses <= 3) {
        ADD_FAILURE() << c.name << ": (" << u << ", " << v << ") came back as (" << got.u << ", " << got.v << ")";
      }
      // The normal is a unit vector.
      EXPECT_NEAR(Norm(c.s->Normal(u, v)), 1, 1e-12) << c.name;
    }
  }
}

// The normal points along ∂S/∂u × ∂S/∂v, also under mirroring placements.
TEST(KernelSurfaces, NormalsFollowTheParameterOrientation) {
  for (const auto& c : RoundTrips()) {
    double u = 0.5 * (c.u0 + c.u1) + 0.1, v = 0.5 * (c.v0 + c.v1) + 0.05;
    double h = 1e-6;
    Vec3 su = Scale(c.s->Eval(u + h, v) - c.s->Eval(u - h, v), 1 / (2 * h));
    Vec3 sv = Scale(c.s->Eval(u, v + h) - c.s->Eval(u, v - h), 1 / (2 * h));
    Vec3 n = Unit(Cross(su, sv));
    EXPECT_GT(Dot(n, c.s->Normal(u, v)), 0.999999) << c.name;
  }
}

TEST(KernelSurfaces, NumericSurfaceDifferences) {
  int calls = 0;
  std::vector<double> us;
  NumericSurface s(
      [&](double u, double v) {
        ++calls;
        us.push_back(u);
        return Vec3{u, v, u * v};
      },
      0, 2, 0, 1, 0, 0);
  auto [su, sv] = s.Partials(0, 0.5);
  // One-sided at u0: f(u0 + hu) and f(u0) only.
  std::sort(us.begin(), us.begin() + 2);
  EXPECT_EQ(us[0], 0);
  EXPECT_EQ(us[1], 2 * 1e-5);
  ExpectVec(su, {1, 0, 0.5}, 1e-9);
  ExpectVec(sv, {0, 1, 0}, 1e-9);

  // An extrusion of a circle over an empty range stays periodic, and its
  // u step falls back to 1e-6 without clamping.
  auto arc = std::make_shared<CircleCurve>(NewFrame({}, {0, 0, 1}, {1, 0, 0}), 1);
  auto ext = NewExtrusionSurface(arc, 1, 1, {0, 0, 1}, 0, 1);
  EXPECT_EQ(ext->UPeriod(), kTwoPi);
  EXPECT_NEAR(Norm(ext->Normal(1, 0.5)), 1, 1e-12);
  EXPECT_EQ(ClosedPeriod(*arc, 5, 1), kTwoPi);
  LineCurve open({0, 0, 0}, {1, 0, 0});
  EXPECT_EQ(ClosedPeriod(open, 1, 0), 0);
  EXPECT_EQ(ClosedPeriod(open, 0, 1), 0);

  // A zero extrusion vector: the curve's parameter and the seed's v.
  auto flat = NewExtrusionSurface(arc, 0, kTwoPi, {0, 0, 0}, 0, 1);
  UV uv = flat->Project({0, 1, 0}, UV{0, 0.75});
  EXPECT_NEAR(uv.u, kHalfPi, 1e-15);
  EXPECT_EQ(uv.v, 0.75);
}

TEST(KernelSurfaces, SplineClosureAndCollapsedEdges) {
  // A tube: rows along u, the last row repeating the first.
  auto tube = [](double z_shift) {
    NurbsSurface n;
    n.du = 1;
    n.dv = 1;
    n.uk = {0, 0, 1, 2, 3, 4, 4};
    n.vk = {0, 0, 1, 1};
    Vec3 ring[5] = {{1, 0, 0}, {0, 1, 0}, {-1, 0, 0}, {0, -1, 0}, {1, 0, z_shift}};
    for (const Vec3& r : ring) n.ctrl.push_back({r, r + Vec3{0, 0, 2}});
    return n;
  };
  auto closed = NewSplineSurface(tube(0));
  EXPECT_EQ(closed->UPeriod(), 4);
  EXPECT_EQ(closed->VPeriod(), 0);
  EXPECT_EQ(NewSplineSurface(tube(1e-3))->UPeriod(), 0);
  // Newton on a periodic spline may leave [u0, u1] and is returned as is:
  // here towards a point on the last span's extension.
  UV uv = closed->Project(closed->Eval(4.02, 0.5), UV{4.01, 0.5});
  EXPECT_NEAR(uv.u, 4.02, 1e-9);

  // A collapsed edge (all of v = 0 at one point): the normal is taken a
  // little inside and is a unit vector.
  NurbsSurface cap;
  cap.du = cap.dv = 1;
  cap.uk = {0, 0, 1, 1};
  cap.vk = {0, 0, 1, 1};
  cap.ctrl = {{{0, 0, 1}, {1, 0, 0}}, {{0, 0, 1}, {0, 1, 0}}};
  auto apex = NewSplineSurface(cap);
  EXPECT_NEAR(Norm(apex->Normal(0.5, 0)), 1, 1e-12);

  NurbsSurface ragged = cap;
  ragged.ctrl[1].pop_back();
  EXPECT_EQ(NewSplineSurface(ragged), nullptr);
}

TEST(KernelSurfaces, RevolutionOnItsAxis) {
  auto profile = std::make_shared<LineCurve>(Vec3{2, 0, 0}, Vec3{0, 0, 1});
  auto rev = NewRevolutionSurface(profile, 0, 3, {0, 0, 0}, {0, 0, 1});
  UV uv = rev->Project({0, 0, 1.5}, std::nullopt);
  EXPECT_EQ(uv.u, 0);
  EXPECT_NEAR(uv.v, 1.5, 1e-15);
  uv = rev->Project({0, 0, 1.5}, UV{0.8, 1});
  EXPECT_EQ(uv.u, 0.8);
  ExpectVec(rev->Eval(kHalfPi, 1), {0, 2, 1}, 1e-15);
}

}  // namespace
}  // namespace nuvra::cad::kernel
