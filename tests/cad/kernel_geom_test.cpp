#include "cad/kernel/geom.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>

namespace nuvra::cad::kernel {
namespace {

void ExpectVec(Vec3 got, Vec3 want, double tol = 1e-15) {
  EXPECT_NEAR(got.x, want.x, tol);
  EXPECT_NEAR(got.y, want.y, tol);
  EXPECT_NEAR(got.z, want.z, tol);
}

TEST(KernelGeom, NewFrameFallbacks) {
  struct Case {
    Vec3 axis, ref, x, y, z;
  };
  const Case cases[] = {
      {{0, 0, 0}, {1, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}},
      {{0, 0, 1}, {0, 0, 5}, {0, 1, 0}, {-1, 0, 0}, {0, 0, 1}},
      {{0, 0, 1}, {0, 0, 0}, {0, 1, 0}, {-1, 0, 0}, {0, 0, 1}},
      {{1, 0, 0}, {0, 0, 0}, {0, 0, 1}, {0, -1, 0}, {1, 0, 0}},
      {{NAN, 0, 0}, {1, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}},
      {{0, 0, 2}, {3, 0, 7}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}},
  };
  for (const auto& c : cases) {
    Frame f = NewFrame({1, 2, 3}, c.axis, c.ref);
    ExpectVec(f.x, c.x);
    ExpectVec(f.y, c.y);
    ExpectVec(f.z, c.z);
    ExpectVec(f.o, {1, 2, 3});
  }
}

TEST(KernelGeom, AnyPerpendicularAndUnit) {
  ExpectVec(AnyPerpendicular({0.9, 0.1, 0}), {0, 0, 1});
  ExpectVec(AnyPerpendicular({0, 0, 1}), {0, 1, 0});
  ExpectVec(AnyPerpendicular({0, 0, 0}), {0, 0, 0});
  ExpectVec(Unit({0, 0, 0}), {0, 0, 0});
  ExpectVec(Unit({NAN, 1, 0}), {0, 0, 0});
  ExpectVec(Unit({3, 0, 4}), {0.6, 0, 0.8});
}

TEST(KernelGeom, FrameRoundTrip) {
  Frame f = NewFrame({1, -2, 0.5}, {1, 1, 1}, {0, 1, 0});
  Vec3 l{0.3, -7, 2};
  ExpectVec(f.ToLocal(f.ToWorld(l)), l, 1e-14);
  EXPECT_NEAR(Dot(f.x, f.y), 0, 1e-15);
  ExpectVec(Cross(f.x, f.y), f.z, 1e-15);
}

Xform Diag(double a, double b, double c) {
  Xform x;
  x.m = {{{a, 0, 0}, {0, b, 0}, {0, 0, c}}};
  return x;
}

TEST(KernelGeom, NormalDirUnderMirrorAndScale) {
  ExpectVec(Diag(1, 1, -1).NormalDir({0, 0, 1}), {0, 0, -1});
  Vec3 want = Unit({0.5, 1, 0});
  ExpectVec(Diag(2, 1, 1).NormalDir(Unit({1, 1, 0})), want, 1e-15);
  EXPECT_TRUE(Diag(1, 1, -1).Mirrors());
  EXPECT_FALSE(Diag(2, 1, 1).Mirrors());
  // Singular: the direction of m·n.
  ExpectVec(Diag(2, 0, 1).NormalDir(Unit({1, 1, 0})), {1, 0, 0}, 1e-15);
}

TEST(KernelGeom, InverseAndThen) {
  Xform singular;
  singular.m = {{{1, 2, 3}, {0, 0, 0}, {4, 5, 6}}};
  singular.t = {1, 1, 1};
  EXPECT_EQ(singular.Inverse(), kIdentityXform);

  Xform x;
  x.m = {{{2, 1, 0}, {-1, 3, 0.5}, {0.25, 0, 1.5}}};
  x.t = {4, -2, 7};
  Xform id = x.Then(x.Inverse());
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(id.m[i][j], i == j ? 1 : 0, 1e-15);
  }
  ExpectVec(id.t, {0, 0, 0}, 1e-14);
  // then: x first, y second.
  Xform y = Diag(1, 2, 3);
  y.t = {1, 0, 0};
  Vec3 p{1, 2, 3};
  ExpectVec(x.Then(y).Apply(p), y.Apply(x.Apply(p)), 1e-14);

  // A rotation about z by 90° plus a translation.
  Xform r;
  r.m = {{{0, -1, 0}, {1, 0, 0}, {0, 0, 1}}};
  r.t = {5, 6, 7};
  ExpectVec(r.InverseRigid().Apply(r.Apply(p)), p, 1e-15);
  ExpectVec(r.ApplyDir({1, 0, 0}), {0, 1, 0});
}

TEST(KernelGeom, FindSpanAtTheEnds) {
  std::vector<double> U{0, 0, 0, 0, 1, 2, 2, 2, 2};
  struct Case {
    double u;
    int span;
  };
  for (Case c : {Case{2, 4}, Case{0, 3}, Case{5, 4}, Case{-1, 3}, Case{1, 4}, Case{0.5, 3}, Case{1.5, 4}}) {
    EXPECT_EQ(FindSpan(4, 3, U, c.u), c.span) << c.u;
  }
  // Unsorted knots and NaN still end inside the list.
  std::vector<double> bad{0, 0, 3, 1, 2, 0.5, 4, 4};
  for (double u : {0.7, 1.5, 2.5, 3.9, static_cast<double>(NAN)}) {
    int s = FindSpan(5, 1, bad, u);
    EXPECT_GE(s, 1);
    EXPECT_LE(s, 5);
  }
}

TEST(KernelGeom, CurveFallbacks) {
  NurbsCurve c;
  EXPECT_TRUE(IsZero(c.Eval(0.5)));
  c.ctrl = {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}};
  c.degree = 0;
  c.knots = {0, 1, 2, 3};
  ExpectVec(c.Eval(2.5), {1, 2, 3});
  c.degree = 2;
  c.knots = {0, 0, 0, 1, 1};  // one knot too few
  ExpectVec(c.Eval(0.7), {1, 2, 3});
  c.knots = {0, 0, 0, 1, 1, 1};
  ExpectVec(c.Eval(0), {1, 2, 3});
  ExpectVec(c.Eval(1), {7, 8, 9});
  // One control point under a cubic: the knot count fits, but no span does.
  NurbsCurve lone;
  lone.degree = 3;
  lone.ctrl = {{4, 5, 6}};
  lone.knots = {0, 0, 1, 1, 1};
  for (double t : {-1.0, 0.0, 0.5, 1.0, 2.0}) ExpectVec(lone.Eval(t), {4, 5, 6});
}

TEST(KernelGeom, ZeroWeightSumGivesUnweightedSum) {
  // Degree 1 with weights 1 and −1: at t = 0.5 the weight sum is 0.
  NurbsCurve c;
  c.degree = 1;
  c.knots = {0, 0, 1, 1};
  c.ctrl = {{2, 0, 0}, {0, 4, 0}};
  c.weights = {1, -1};
  ExpectVec(c.Eval(0.5), {1, -2, 0});
}

TEST(KernelGeom, RationalCircleStaysOnItsRadius) {
  double s = std::sqrt(0.5);
  NurbsCurve c;
  c.degree = 2;
  c.knots = {0, 0, 0, 0.25, 0.25, 0.5, 0.5, 0.75, 0.75, 1, 1, 1};
  c.ctrl = {{3, 0, 0}, {3, 3, 0}, {0, 3, 0}, {-3, 3, 0}, {-3, 0, 0}, {-3, -3, 0}, {0, -3, 0}, {3, -3, 0}, {3, 0, 0}};
  c.weights = {1, s, 1, s, 1, s, 1, s, 1};
  for (int i = 0; i <= 1000; ++i) EXPECT_NEAR(Norm(c.Eval(i / 1000.0)), 3, 1e-12);
}

TEST(KernelGeom, RaggedNetIsNotConsistentAndStaysInBounds) {
  NurbsSurface s;
  s.du = s.dv = 1;
  s.uk = {0, 0, 1, 1};
  s.vk = {0, 0, 1, 1};
  s.ctrl = {{{0, 0, 0}, {0, 1, 0}}, {{1, 0, 0}}};  // second row one short
  EXPECT_FALSE(s.Consistent());
  // Eval skips the missing entry instead of reading past the row.
  Vec3 p = s.Eval(1, 1);
  EXPECT_TRUE(std::isfinite(p.x));
  s.ctrl[1].push_back({1, 1, 0});
  EXPECT_TRUE(s.Consistent());
  ExpectVec(s.Eval(0.5, 0.5), {0.5, 0.5, 0});
  s.weights = {{1, 1}, {1}};
  EXPECT_FALSE(s.Consistent());
  // More degree than rows: not consistent, and Eval stays inside the lists.
  NurbsSurface thin;
  thin.du = 3;
  thin.dv = 1;
  thin.uk = {0, 0, 1, 1, 1};
  thin.vk = {0, 0, 1, 1};
  thin.ctrl = {{{0, 0, 0}, {0, 1, 0}}};
  EXPECT_FALSE(thin.Consistent());
  EXPECT_TRUE(IsZero(thin.Eval(0.5, 0.5)));
}

// Reference values from an independent de Boor evaluation
// (fixtures/nurbs/make_nurbs_cases.py).
TEST(KernelGeom, NurbsMatchesDeBoorReference) {
  std::ifstream in(std::string(NUVRA_SOURCE_DIR) + "/tests/cad/fixtures/nurbs/nurbs_cases.txt");
  ASSERT_TRUE(in) << "missing nurbs_cases.txt";
  std::string line;
  int curves = 0, surfaces = 0;
  auto near = [](Vec3 got, double x, double y, double z) {
    double scale = 1 + std::fabs(x) + std::fabs(y) + std::fabs(z);
    return std::fabs(got.x - x) <= 1e-11 * scale && std::fabs(got.y - y) <= 1e-11 * scale &&
           std::fabs(got.z - z) <= 1e-11 * scale;
  };
  while (std::getline(in, line)) {
    std::istringstream s(line);
    std::string kind;
    s >> kind;
    if (kind == "curve") {
      NurbsCurve c;
      size_t k, n, m;
      s >> c.degree >> k;
      c.knots.resize(k);
      for (auto& v : c.knots) s >> v;
      s >> n;
      for (size_t i = 0; i < n; ++i) {
        Vec3 p;
        double w;
        s >> p.x >> p.y >> p.z >> w;
        c.ctrl.push_back(p);
        c.weights.push_back(w);
      }
      s >> m;
      for (size_t i = 0; i < m; ++i) {
        double t, x, y, z;
        s >> t >> x >> y >> z;
        Vec3 got = c.Eval(t);
        EXPECT_TRUE(near(got, x, y, z)) << "curve " << curves << " t=" << t << " got " << got.x << "," << got.y
                                        << "," << got.z << " want " << x << "," << y << "," << z;
      }
      ++curves;
    } else if (kind == "surface") {
      NurbsSurface su;
      size_t ku, kv, rows, cols, m;
      s >> su.du >> su.dv >> ku;
      su.uk.resize(ku);
      for (auto& v : su.uk) s >> v;
      s >> kv;
      su.vk.resize(kv);
      for (auto& v : su.vk) s >> v;
      s >> rows >> cols;
      su.ctrl.assign(rows, std::vector<Vec3>(cols));
      su.weights.assign(rows, std::vector<double>(cols));
      for (size_t i = 0; i < rows; ++i) {
        for (size_t j = 0; j < cols; ++j) s >> su.ctrl[i][j].x >> su.ctrl[i][j].y >> su.ctrl[i][j].z >> su.weights[i][j];
      }
      ASSERT_TRUE(su.Consistent());
      s >> m;
      for (size_t i = 0; i < m; ++i) {
        double u, v, x, y, z;
        s >> u >> v >> x >> y >> z;
        EXPECT_TRUE(near(su.Eval(u, v), x, y, z)) << "surface " << surfaces << " at " << u << "," << v;
      }
      ++surfaces;
    }
    ASSERT_FALSE(s.fail()) << "malformed reference line";
  }
  EXPECT_EQ(curves, 12);
  EXPECT_EQ(surfaces, 8);
}

}  // namespace
}  // namespace nuvra::cad::kernel
