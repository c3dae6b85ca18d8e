#include "cad/kernel/earcut.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace nuvra::cad::kernel {
namespace {

using Indices = std::vector<uint32_t>;

TEST(KernelEarcut, ExactTables) {
  struct Case {
    const char* name;
    std::vector<double> data;
    std::vector<uint32_t> holes;
    Indices want;
  };
  const Case cases[] = {
      {"ccw triangle", {0, 0, 1, 0, 0, 1}, {}, {1, 2, 0}},
      {"cw triangle", {0, 0, 0, 1, 1, 0}, {}, {1, 0, 2}},
      {"ccw square", {0, 0, 1, 0, 1, 1, 0, 1}, {}, {2, 3, 0, 0, 1, 2}},
      {"closing repeat", {0, 0, 1, 0, 1, 1, 0, 0}, {}, {2, 0, 1}},
      {"two points", {0, 0, 1, 1}, {}, {}},
      {"collinear", {0, 0, 1, 1, 2, 2}, {}, {}},
      {"empty", {}, {}, {}},
      {"odd coordinate count", {0, 0, 1, 0, 0, 1, 5}, {}, {1, 2, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(Earcut(c.data, c.holes), c.want) << c.name;
}

double TriangleArea(const std::vector<double>& d, uint32_t a, uint32_t b, uint32_t c) {
  return ((d[2 * b] - d[2 * a]) * (d[2 * c + 1] - d[2 * a + 1]) - (d[2 * c] - d[2 * a]) * (d[2 * b + 1] - d[2 * a + 1])) / 2;
}

std::vector<double> Convex(int n) {
  std::vector<double> d;
  for (int i = 0; i < n; ++i) {
    double a = 2 * M_PI * i / n;
    d.push_back(10 * std::cos(a));
    d.push_back(10 * std::sin(a));
  }
  return d;
}

TEST(KernelEarcut, HashingThresholdAndWinding) {
  for (int n : {80, 81, 300}) {
    auto d = Convex(n);
    Indices t = Earcut(d, {});
    EXPECT_EQ(t.size(), 3u * (n - 2)) << n;
    for (size_t k = 0; k < t.size(); k += 3) EXPECT_GT(TriangleArea(d, t[k], t[k + 1], t[k + 2]), 0);
  }
}

TEST(KernelEarcut, Holes) {
  // Square 0..10 with two square holes whose leftmost x is 2: joined in the
  // order of their leftmost y whatever their order in the list.
  std::vector<double> outer{0, 0, 10, 0, 10, 10, 0, 10};
  std::vector<double> high{2, 6, 2, 8, 4, 8, 4, 6};
  std::vector<double> low{2, 2, 2, 4, 4, 4, 4, 2};
  auto build = [&](const std::vector<double>& h1, const std::vector<double>& h2) {
    std::vector<double> d = outer;
    d.insert(d.end(), h1.begin(), h1.end());
    d.insert(d.end(), h2.begin(), h2.end());
    return d;
  };
  auto a = build(low, high), b = build(high, low);
  Indices ta = Earcut(a, std::vector<uint32_t>{4, 8}), tb = Earcut(b, std::vector<uint32_t>{4, 8});
  ASSERT_EQ(ta.size(), 3u * 14);
  ASSERT_EQ(tb.size(), ta.size());
  // The same geometry, with the holes' point numbers exchanged.
  for (uint32_t& i : tb) {
    if (i >= 4) i = i < 8 ? i + 4 : i - 4;
  }
  EXPECT_EQ(ta, tb);
  double area = 0;
  for (size_t k = 0; k < ta.size(); k += 3) area += TriangleArea(a, ta[k], ta[k + 1], ta[k + 2]);
  EXPECT_DOUBLE_EQ(area, 100 - 4 - 4);

  // A hole whose leftmost point is an outer vertex is bridged there.
  std::vector<double> touch{0, 0, 10, 0, 10, 10, 0, 10, 0, 5, 3, 4, 3, 6};
  Indices tt = Earcut(touch, std::vector<uint32_t>{4});
  double touch_area = 0;
  for (size_t k = 0; k < tt.size(); k += 3) touch_area += TriangleArea(touch, tt[k], tt[k + 1], tt[k + 2]);
  EXPECT_NEAR(touch_area, 100 - 3, 1e-12);

  // A one-point hole is a Steiner vertex: corner of its surrounding triangles.
  std::vector<double> steiner{0, 0, 10, 0, 10, 10, 0, 10, 5, 5};
  Indices ts = Earcut(steiner, std::vector<uint32_t>{4});
  EXPECT_EQ(ts.size(), 3u * 4);
  EXPECT_EQ(std::count(ts.begin(), ts.end(), 4u), 4);

  // Hole starts past the data or stepping back are cut off, not read.
  EXPECT_EQ(Earcut(outer, std::vector<uint32_t>{9}).size(), 6u);
  for (uint32_t i : Earcut(a, std::vector<uint32_t>{8, 4})) EXPECT_LT(i, 12u);
}

// Random simple polygons with holes: against npm earcut's triangle count and
// covered area (fixtures/earcut/make_earcut_cases.mjs).
TEST(KernelEarcut, AgreesWithReferenceImplementation) {
  std::ifstream in(std::string(NUVRA_SOURCE_DIR) + "/tests/cad/fixtures/earcut/earcut_cases.txt");
  ASSERT_TRUE(in) << "missing earcut_cases.txt";
  std::string line;
  int cases = 0, identical = 0;
  while (std::getline(in, line)) {
    std::istringstream s(line);
    size_t n, h, t;
    s >> n;
    std::vector<double> data(2 * n);
    for (double& v : data) s >> v;
    s >> h;
    std::vector<uint32_t> holes(h);
    for (auto& v : holes) s >> v;
    double want_area;
    s >> t >> want_area;
    Indices want(3 * t);
    for (auto& v : want) s >> v;
    ASSERT_FALSE(s.fail()) << "malformed case " << cases;
    Indices got = Earcut(data, holes);
    EXPECT_EQ(got.size(), want.size()) << "case " << cases << " with " << n << " points, " << h << " holes";
    double area = 0;
    for (size_t k = 0; k < got.size(); k += 3) {
      double a = TriangleArea(data, got[k], got[k + 1], got[k + 2]);
      EXPECT_GE(a, 0) << "case " << cases;
      area += std::fabs(a);
    }
    EXPECT_NEAR(area, want_area, 1e-9 * want_area) << "case " << cases;
    EXPECT_EQ(got, want) << "case " << cases;
    if (got == want) ++identical;
    ++cases;
  }
  EXPECT_EQ(cases, 76);
  // The same ear order, bridges and fallbacks: index for index.
  EXPECT_EQ(identical, cases);
}

TEST(KernelEarcut, RandomPolygonsCoverTheirArea) {
  std::mt19937 rng(37);
  std::uniform_real_distribution<double> unit(0, 1);
  for (int k = 0; k < 200; ++k) {
    int n = 3 + static_cast<int>(unit(rng) * 150);
    std::vector<double> d;
    for (int i = 0; i < n; ++i) {
      double a = (i + 0.1 + 0.8 * unit(rng)) * 2 * M_PI / n, r = 1 + 9 * unit(rng);
      d.push_back(r * std::cos(a));
      d.push_back(r * std::sin(a));
    }
    double area = 0;
    for (int i = 0, j = n - 1; i < n; j = i++) area += d[2 * j] * d[2 * i + 1] - d[2 * i] * d[2 * j + 1];
    area = std::fabs(area) / 2;
    Indices t = Earcut(d, {});
    ASSERT_EQ(t.size(), 3u * (n - 2)) << k;
    double sum = 0;
    for (size_t q = 0; q < t.size(); q += 3) sum += TriangleArea(d, t[q], t[q + 1], t[q + 2]);
    EXPECT_NEAR(sum, area, 1e-9 * area) << k;
  }
}

TEST(KernelEarcut, HostileInputEnds) {
  // NaN and huge coordinates and many repeated points end without a fault.
  std::vector<double> d;
  for (int i = 0; i < 200; ++i) {
    d.push_back(i % 7 == 0 ? NAN : (i % 5 == 0 ? 1e300 : i % 3));
    d.push_back(i % 11 == 0 ? -1e300 : i % 4);
  }
  Indices t = Earcut(d, std::vector<uint32_t>{50, 60, 60, 150});
  for (uint32_t i : t) EXPECT_LT(i, 200u);
}

TEST(KernelEarcut, ContextStopsALongCut) {
  // A comb of thin teeth: every ear test scans far along the z-order
  // index, so the cut takes millions of steps.
  std::vector<double> d;
  for (int i = 0; i < 10000; ++i) {
    d.push_back(i * 0.001);
    d.push_back(i % 3 ? (i % 2) * 1.0 : -(i % 5) * 1.0);
  }
  auto bg = base::Context::Background();
  Indices whole = Earcut(d, {});
  EXPECT_EQ(Earcut(d, {}, bg), whole);
  ASSERT_GT(whole.size(), 0u);
  auto cancelled = bg.WithCancel();
  cancelled.Cancel();
  Indices cut = Earcut(d, {}, cancelled);
  EXPECT_LT(cut.size(), whole.size());
  EXPECT_EQ(cut.size() % 3, 0u);
  // What it returns are ears of the whole cut, in its order.
  EXPECT_TRUE(std::equal(cut.begin(), cut.end(), whole.begin()));
  // A small polygon is cut whole however the context stands.
  auto square = std::vector<double>{0, 0, 1, 0, 1, 1, 0, 1};
  EXPECT_EQ(Earcut(square, {}, cancelled), Earcut(square, {}));
}

}  // namespace
}  // namespace nuvra::cad::kernel
