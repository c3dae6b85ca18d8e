#include "cad/kernel/mesh2d.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>
#include <set>

#include "cad/kernel/earcut.h"

namespace nuvra::cad::kernel {
namespace {

// Adjacency symmetric, live triangles counter-clockwise (or kept zero-area
// input), every wall still an edge of some live triangle.
void CheckInvariants(const Mesh2d& m, const std::vector<std::pair<int, int>>& walls, const char* what) {
  ASSERT_EQ(m.tri.size(), m.adj.size()) << what;
  ASSERT_EQ(m.tri.size(), m.dead.size()) << what;
  std::set<std::pair<int, int>> edges;
  for (size_t t = 0; t < m.tri.size(); ++t) {
    if (m.dead[t]) continue;
    const auto& tr = m.tri[t];
    EXPECT_GE(Cross2(m.x[tr[0]], m.y[tr[0]], m.x[tr[1]], m.y[tr[1]], m.x[tr[2]], m.y[tr[2]]), 0) << what << " t" << t;
    for (int k = 0; k < 3; ++k) {
      int a = tr[k], b = tr[(k + 1) % 3];
      edges.insert({std::min(a, b), std::max(a, b)});
      int n = m.adj[t][k];
      if (n == -1) continue;
      ASSERT_FALSE(m.dead[n]) << what;
      bool found = false;
      for (int j = 0; j < 3; ++j) {
        if (m.tri[n][j] == b && m.tri[n][(j + 1) % 3] == a) {
          EXPECT_EQ(m.adj[n][j], static_cast<int>(t)) << what;
          found = true;
        }
      }
      EXPECT_TRUE(found) << what << ": neighbour " << n << " of " << t << " lacks the shared edge";
    }
  }
  for (auto [a, b] : walls) EXPECT_TRUE(edges.count({std::min(a, b), std::max(a, b)})) << what << " wall " << a << "-" << b;
}

double LiveArea(const Mesh2d& m) {
  double area = 0;
  for (size_t t = 0; t < m.tri.size(); ++t) {
    if (m.dead[t]) continue;
    const auto& tr = m.tri[t];
    area += Cross2(m.x[tr[0]], m.y[tr[0]], m.x[tr[1]], m.y[tr[1]], m.x[tr[2]], m.y[tr[2]]) / 2;
  }
  return area;
}

Mesh2d Square(std::vector<std::pair<int, int>> walls) {
  // Two triangles over the unit square, the diagonal 0-2.
  return Mesh2d({0, 1, 1, 0}, {0, 0, 1, 1}, {0, 1, 2, 0, 2, 3}, walls);
}

TEST(KernelMesh2d, Construction) {
  Mesh2d cw({0, 1, 0}, {0, 0, 1}, {0, 2, 1}, {});
  EXPECT_EQ(cw.tri[0], (std::array<int, 3>{0, 1, 2}));
  Mesh2d flat({0, 1, 2}, {0, 0, 0}, {0, 2, 1}, {});
  EXPECT_EQ(flat.tri[0], (std::array<int, 3>{0, 2, 1}));
  Mesh2d sq = Square({});
  EXPECT_EQ(sq.adj[0], (std::array<int, 3>{-1, -1, 1}));
  EXPECT_EQ(sq.adj[1], (std::array<int, 3>{0, -1, -1}));
  EXPECT_EQ(sq.last, 0);
  Mesh2d empty({}, {}, {}, {});
  EXPECT_EQ(empty.Locate(0, 0), -1);
  EXPECT_EQ(empty.Scan(0, 0), -1);
  // A trailing remainder and indices past the points are left out.
  Mesh2d partial({0, 1, 0}, {0, 0, 1}, {0, 1, 2, 0, 1, 7, 0}, {});
  EXPECT_EQ(partial.tri.size(), 1u);
}

TEST(KernelMesh2d, FlipsRespectWallsAndConvexity) {
  // A thin quad whose diagonal 0-2 is not Delaunay: flipped to 1-3 unless a
  // wall.
  auto make = [](std::vector<std::pair<int, int>> walls) {
    return Mesh2d({0, 2, 4, 2}, {0, -0.5, 0, 0.5}, {0, 1, 2, 0, 2, 3}, walls);
  };
  Mesh2d free = make({});
  free.Lawson();
  std::set<std::pair<int, int>> diag;
  for (auto& t : free.tri) {
    for (int k = 0; k < 3; ++k) diag.insert({std::min(t[k], t[(k + 1) % 3]), std::max(t[k], t[(k + 1) % 3])});
  }
  EXPECT_TRUE(diag.count({1, 3}));
  EXPECT_FALSE(diag.count({0, 2}));
  Mesh2d walled = make({{0, 2}});
  walled.Lawson();
  EXPECT_EQ(walled.tri[0], (std::array<int, 3>{0, 1, 2}));
  // Four points on one circle: no flip.
  Mesh2d round({1, 0, -1, 0}, {0, 1, 0, -1}, {0, 1, 2, 0, 2, 3}, {});
  auto before = round.tri;
  round.Lawson();
  EXPECT_EQ(round.tri, before);
  EXPECT_FALSE(round.InCircle(0, 1, 2, 3));
}

TEST(KernelMesh2d, Insertion) {
  // On a wall: refused, nothing changed.
  Mesh2d m = Square({{0, 2}, {0, 1}, {1, 2}, {2, 3}, {3, 0}});
  m.Lawson();
  auto tri = m.tri;
  auto adj = m.adj;
  m.x.push_back(0.5);
  m.y.push_back(0.5);
  EXPECT_FALSE(m.Insert(4));
  EXPECT_EQ(m.tri, tri);
  EXPECT_EQ(m.adj, adj);
  // The same point where the diagonal is no wall: both triangles replaced.
  Mesh2d open = Square({{0, 1}, {1, 2}, {2, 3}, {3, 0}});
  open.x.push_back(0.5);
  open.y.push_back(0.5);
  EXPECT_TRUE(open.Insert(4));
  int live = 0;
  for (size_t t = 0; t < open.tri.size(); ++t) live += !open.dead[t];
  EXPECT_EQ(live, 4);
  EXPECT_EQ(open.tri.size(), 4u);  // the two vacated slots reused first
  CheckInvariants(open, {{0, 1}, {1, 2}, {2, 3}, {3, 0}}, "centre");
  // A duplicate point and a point outside: refused.
  open.x.push_back(0.5);
  open.y.push_back(0.5);
  EXPECT_FALSE(open.Insert(5));
  open.x.push_back(3);
  open.y.push_back(3);
  EXPECT_FALSE(open.Insert(6));
  EXPECT_EQ(open.tri.size(), 4u);
}

TEST(KernelMesh2d, PolygonTests) {
  std::vector<Ring> rings{{{0, 0}, {10, 0}, {10, 10}, {0, 10}}, {{4, 4}, {6, 4}, {6, 6}, {4, 6}}};
  EXPECT_TRUE(PointInPolys(rings, 2, 2));
  EXPECT_FALSE(PointInPolys(rings, 5, 5));
  EXPECT_FALSE(PointInPolys(rings, 11, 5));
  EXPECT_DOUBLE_EQ(DistToPolys(rings, 2, 3), 2);
  EXPECT_DOUBLE_EQ(DistToPolys(rings, 5, 5), 1);
  EXPECT_TRUE(std::isinf(DistToPolys({}, 1, 1)));
}

// Random polygons, ear-clipped, flipped and refined by many insertions: the
// walls stay, adjacency stays symmetric, no triangle turns over, and the
// covered area never changes.
TEST(KernelMesh2d, InvariantsOverRandomRefinement) {
  std::mt19937 rng(108);
  std::uniform_real_distribution<double> unit(0, 1);
  for (int round = 0; round < 40; ++round) {
    int n = 5 + static_cast<int>(unit(rng) * 60);
    std::vector<double> coords, xs, ys;
    Ring ring;
    for (int i = 0; i < n; ++i) {
      double a = (i + 0.1 + 0.8 * unit(rng)) * 2 * M_PI / n, r = 3 + 7 * unit(rng);
      xs.push_back(r * std::cos(a));
      ys.push_back(r * std::sin(a));
      coords.push_back(xs.back());
      coords.push_back(ys.back());
      ring.push_back({xs.back(), ys.back()});
    }
    // A square hole around the centre.
    double hs = 0.5 + unit(rng);
    std::vector<P2> hole{{-hs, -hs}, {-hs, hs}, {hs, hs}, {hs, -hs}};
    Ring hring;
    for (P2 p : hole) {
      xs.push_back(p.x);
      ys.push_back(p.y);
      coords.push_back(p.x);
      coords.push_back(p.y);
      hring.push_back(p);
    }
    std::vector<uint32_t> holes{static_cast<uint32_t>(n)};
    auto tris = Earcut(coords, holes);
    std::vector<std::pair<int, int>> walls;
    for (int i = 0; i < n; ++i) walls.push_back({i, (i + 1) % n});
    for (int i = 0; i < 4; ++i) walls.push_back({n + i, n + (i + 1) % 4});
    Mesh2d m(xs, ys, tris, walls);
    double area = LiveArea(m);
    m.Lawson();
    CheckInvariants(m, walls, "after flips");
    EXPECT_NEAR(LiveArea(m), area, 1e-9 * area);
    std::vector<Ring> rings{ring, hring};
    int inserted = 0;
    for (int k = 0; k < 300; ++k) {
      double px = -10 + 20 * unit(rng), py = -10 + 20 * unit(rng);
      // Some candidates exactly on walls and on existing points.
      if (k % 50 == 0) {
        px = (xs[0] + xs[1]) / 2;
        py = (ys[0] + ys[1]) / 2;
      }
      if (k % 70 == 0) {
        px = xs[2];
        py = ys[2];
      }
      if (!PointInPolys(rings, px, py) && k % 50 != 0 && k % 70 != 0) continue;
      m.x.push_back(px);
      m.y.push_back(py);
      auto tri_before = m.tri;
      bool ok = m.Insert(static_cast<int>(m.x.size() - 1));
      if (!ok) {
        EXPECT_EQ(m.tri, tri_before);
      }
      inserted += ok;
    }
    EXPECT_GT(inserted, 20);
    CheckInvariants(m, walls, "after insertions");
    EXPECT_NEAR(LiveArea(m), area, 1e-9 * area);
  }
}

}  // namespace
}  // namespace nuvra::cad::kernel
