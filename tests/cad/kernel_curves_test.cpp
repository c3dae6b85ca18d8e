#include "cad/kernel/curves.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace nuvra::cad::kernel {
namespace {

void ExpectVec(Vec3 got, Vec3 want, double tol = 1e-12) {
  EXPECT_NEAR(got.x, want.x, tol);
  EXPECT_NEAR(got.y, want.y, tol);
  EXPECT_NEAR(got.z, want.z, tol);
}

CircleCurve Circle(double r) { return CircleCurve(NewFrame({1, 2, 3}, {0, 0, 1}, {1, 0, 0}), r); }

TEST(KernelCurves, ArcCounts) {
  struct Case {
    double t0, t1, r, lin, ang;
    size_t points;
  };
  const Case cases[] = {
      {0, kTwoPi, 10, 0.001, 0.5, 224},       // step 2·acos(0.9999) ≈ 0.0282845
      {0, kHalfPi, 0.0005, 0.001, 0.5, 5},    // radius not above the tolerance: angTol steps
      {0.3, 0.3 + 1e-10, 10, 0.001, 0.5, 2},  // a tiny arc
      {0, kTwoPi, 1e6, 1e-6, 0.5, 2001},      // over the cap
      {0, kPi, 10, 0, 0.5, 8},                // no linear tolerance: angTol steps
      {0, 0.1, 10, 1, 0.5, 2},                // one step, not one per quarter
      {0, 2.0, 100, 50, 3, 3},                // at least one step per quarter turn
      {0, kTwoPi, 10, 0.001, 0, 2001},        // angular tolerance 0: the cap
      {0, NAN, 10, 0.001, 0.5, 2001},         // no finite span: the cap
  };
  for (const auto& c : cases) {
    CircleCurve circle = Circle(c.r);
    auto pts = ArcPoints([&](double t) { return circle.Eval(t); }, c.t0, c.t1, c.r, c.lin, c.ang);
    EXPECT_EQ(pts.size(), c.points) << c.t0 << ".." << c.t1 << " r=" << c.r;
  }
  CircleCurve circle = Circle(10);
  auto full = Discretize(circle, 0, kTwoPi, 0.001, 0.5);
  ASSERT_EQ(full.size(), 224u);
  ExpectVec(full.back(), full.front());
  EXPECT_EQ(ArcSteps(kHalfPi, 0.0005, 0.001, 0.5), 4);
}

TEST(KernelCurves, DiscretizeRules) {
  // Ellipse uses the larger semi-axis; a transformed circle its scaled radius.
  EllipseCurve e(NewFrame({}, {0, 0, 1}, {1, 0, 0}), 10, 2);
  EXPECT_EQ(Discretize(e, 0, kTwoPi, 0.001, 0.5).size(), 224u);
  Xform scale2;
  scale2.m = {{{2, 0, 0}, {0, 2, 0}, {0, 0, 2}}};
  XformCurve xc(std::make_shared<CircleCurve>(Circle(5)), scale2);
  EXPECT_EQ(Discretize(xc, 0, kTwoPi, 0.001, 0.5).size(), 224u);
  // Linear kinds: two points.
  LineCurve line({0, 0, 0}, {1, 1, 0});
  EXPECT_EQ(Discretize(line, -1, 3, 0.001, 0.5).size(), 2u);
  // A straight spline (degree 1, two points) gives its ends; three points go
  // through adaptive sampling, which thins the straight middle away.
  auto straight = std::make_shared<NurbsCurve>();
  straight->degree = 1;
  straight->knots = {0, 0, 1, 1};
  straight->ctrl = {{0, 0, 0}, {4, 0, 0}};
  auto s2 = NewSplineCurve(straight);
  ASSERT_TRUE(s2);
  EXPECT_TRUE(s2->Linear());
  EXPECT_EQ(Discretize(*s2, 0, 1, 0.001, 0.5).size(), 2u);
  auto bent = std::make_shared<NurbsCurve>();
  bent->degree = 1;
  bent->knots = {0, 0, 0.5, 1, 1};
  bent->ctrl = {{0, 0, 0}, {1, 1, 0}, {2, 0, 0}};
  auto s3 = NewSplineCurve(bent);
  EXPECT_FALSE(s3->Linear());
  auto pts = Discretize(*s3, 0, 1, 0.001, 0.5);
  ASSERT_LT(pts.size(), 17u);
  ExpectVec(pts.front(), {0, 0, 0});
  ExpectVec(pts.back(), {2, 0, 0});
  bool kink = false;
  for (Vec3 p : pts) {
    kink = kink || p == Vec3{1, 1, 0};
    EXPECT_NEAR(p.y, p.x <= 1 ? p.x : 2 - p.x, 1e-15);
  }
  EXPECT_TRUE(kink);
}

TEST(KernelCurves, PolylineStretches) {
  std::vector<Vec3> pts{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {2, 1, 0}, {2, 2, 0}};
  PolylineCurve poly(pts);
  auto fwd = PolylineBetween(pts, 0.5, 3.0);
  ASSERT_EQ(fwd.size(), 4u);
  ExpectVec(fwd[0], {0.5, 0, 0});
  ExpectVec(fwd[1], pts[1]);
  ExpectVec(fwd[2], pts[2]);
  ExpectVec(fwd[3], pts[3]);
  auto back = PolylineBetween(pts, 3.0, 0.5);
  ASSERT_EQ(back.size(), 4u);
  ExpectVec(back[0], pts[3]);
  ExpectVec(back[1], pts[2]);
  ExpectVec(back[2], pts[1]);
  ExpectVec(back[3], {0.5, 0, 0});
  auto same = PolylineBetween(pts, 2, 2);
  ASSERT_EQ(same.size(), 2u);
  ExpectVec(same[0], pts[2]);
  ExpectVec(same[1], pts[2]);
  ExpectVec(poly.Eval(-1), pts[0]);
  ExpectVec(poly.Eval(10), pts[4]);
  ExpectVec(poly.Eval(NAN), pts[4]);
  ExpectVec(poly.Eval(1e300), pts[4]);
  EXPECT_DOUBLE_EQ(poly.Param({1.2, 0.5, 0}), 1.5);
  EXPECT_EQ(PolylineCurve({}).Param({1, 1, 1}), 0);
  ExpectVec(PolylineCurve({}).Eval(1), {0, 0, 0});
  // Out-of-range parameters stay inside the list.
  EXPECT_EQ(PolylineBetween(pts, -5, 50).size(), 5u);
}

TEST(KernelCurves, ParamsOfKinds) {
  CircleCurve c = Circle(2);
  EXPECT_EQ(c.Param(c.f.o - Scale(c.f.x, 2)), kPi);
  EXPECT_NEAR(c.Param(c.Eval(1.25)), 1.25, 1e-15);
  EXPECT_EQ(LineCurve({1, 1, 1}, {0, 0, 0}).Param({5, 5, 5}), 0);
  EXPECT_DOUBLE_EQ(LineCurve({1, 0, 0}, {2, 0, 0}).Param({5, 3, 0}), 2);
  EllipseCurve e(NewFrame({}, {0, 0, 1}, {1, 0, 0}), 3, 1);
  EXPECT_NEAR(e.Param(e.Eval(-2.5)), -2.5, 1e-14);
  // closestParam with an empty range returns t0 without evaluating.
  int calls = 0;
  EXPECT_EQ(ClosestParam([&](double) { ++calls; return Vec3{}; }, 10, 2, 2, {1, 1, 1}), 2);
  EXPECT_EQ(calls, 0);
}

TEST(KernelCurves, ClosestParamAgreesWithBruteForce) {
  auto n = std::make_shared<NurbsCurve>();
  n->degree = 3;
  n->knots = {0, 0, 0, 0, 0.3, 0.7, 1, 1, 1, 1};
  n->ctrl = {{0, 0, 0}, {1, 2, 0}, {2, -1, 1}, {3, 2, 0}, {4, 0, 2}, {5, 1, 0}};
  auto s = NewSplineCurve(n);
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> d(0, 1);
  for (int k = 0; k < 20; ++k) {
    Vec3 target = s->Eval(d(rng));
    double t = s->Param(target);
    EXPECT_LT(Dist(s->Eval(t), target), 1e-8);
  }
  // A transformed spline searches over the spline's range.
  Xform x;
  x.t = {10, 0, 0};
  XformCurve xc(s, x);
  Vec3 q = xc.Eval(0.42);
  EXPECT_LT(Dist(xc.Eval(xc.Param(q)), q), 1e-8);
  // A transformed line uses the closed form.
  XformCurve xl(std::make_shared<LineCurve>(Vec3{0, 0, 0}, Vec3{1, 0, 0}), x);
  EXPECT_DOUBLE_EQ(xl.Param({13, 4, 0}), 3);
}

TEST(KernelCurves, SplineClosedAndClamped) {
  auto n = std::make_shared<NurbsCurve>();
  n->degree = 2;
  n->knots = {0, 0, 0, 1, 2, 2, 2};
  n->ctrl = {{1, 0, 0}, {1, 1, 0}, {-1, 1, 0}, {1, 0, 0}};
  auto s = NewSplineCurve(n);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->closed);
  EXPECT_EQ(s->t0, 0);
  EXPECT_EQ(s->t1, 2);
  ExpectVec(s->Eval(-3), s->Eval(0));
  ExpectVec(s->Eval(9), s->Eval(2));
  n->ctrl.back() = {2, 0, 0};
  EXPECT_FALSE(NewSplineCurve(n)->closed);
  auto bad = std::make_shared<NurbsCurve>(*n);
  bad->degree = 7;
  EXPECT_EQ(NewSplineCurve(bad), nullptr);
}

TEST(KernelCurves, AdaptiveThinsStraightLines) {
  // Evenly parameterised straight segment: thinning measures each point
  // against the midpoint of the last kept and the next point, so every
  // other point goes.
  auto even = Adaptive([](double t) { return Vec3{t, 2 * t, 0}; }, 0, 1, 0.001, 0.5);
  EXPECT_EQ(even.size(), 9u);
  ExpectVec(even.back(), {1, 2, 0});
  // Unevenly parameterised: the sag is measured from the chord's midpoint,
  // so the slow end is refined; every point stays on the segment, ends exact.
  auto pts = Adaptive([](double t) { return Vec3{t * t * t, 2 * t * t * t, 0}; }, 0, 1, 0.001, 0.5);
  ExpectVec(pts.front(), {0, 0, 0});
  ExpectVec(pts.back(), {1, 2, 0});
  for (Vec3 p : pts) EXPECT_NEAR(p.y, 2 * p.x, 1e-15);
  // A circle comes out within tolerance: every chord midpoint near the arc.
  CircleCurve c = Circle(5);
  auto arc = Adaptive([&](double t) { return c.Eval(t); }, 0, kPi, 0.01, 0.5);
  ASSERT_GT(arc.size(), 3u);
  for (size_t i = 0; i + 1 < arc.size(); ++i) {
    Vec3 mid = Scale(arc[i] + arc[i + 1], 0.5);
    EXPECT_LT(5 - Dist(mid, c.f.o), 0.011);
  }
  EXPECT_EQ(TurnAngle({0, 0, 0}, {0, 0, 0}, {1, 0, 0}), 0);
  EXPECT_NEAR(TurnAngle({0, 0, 0}, {1, 0, 0}, {1, 1, 0}), kHalfPi, 1e-15);
}

}  // namespace
}  // namespace nuvra::cad::kernel
