/*
 * Holds a planar triangulation as corner triples with, for each edge k (corner k to corner k + 1),
 * the triangle across it or -1, plus a dead flag that lets slots be reused. The constructor orders
 * triples counterclockwise and links neighbours through shared reversed edges; Lawson flips edges
 * towards Delaunay, and Insert adds a point by removing the triangles whose circumcircles hold it
 * and fanning the hole from that point. Wall edges are never flipped or carved through, and a walk
 * stopped by one falls back to Scan.
 */
#include "cad/kernel/mesh2d.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

namespace nuvra::cad::kernel {

Mesh2d::Mesh2d(std::vector<double> xs, std::vector<double> ys, const std::vector<uint32_t>& idx,
               const std::vector<std::pair<int, int>>& walls)
    : x(std::move(xs)), y(std::move(ys)) {
  for (auto [a, b] : walls) wall_.insert(Key(a, b));
  size_t n = std::min(x.size(), y.size());
  for (size_t k = 0; k + 2 < idx.size(); k += 3) {
    uint32_t a = idx[k], b = idx[k + 1], c = idx[k + 2];
    // Triangles naming an index past either coordinate list are dropped.
    if (a >= n || b >= n || c >= n) continue;
    int ia = static_cast<int>(a), ib = static_cast<int>(b), ic = static_cast<int>(c);
    // Counterclockwise order makes neighbours hold their shared edge in opposite directions, which
    // the linking below needs.
    if (Cross(ia, ib, ic) < 0) {
      tri.push_back({ia, ic, ib});
    } else {
      tri.push_back({ia, ib, ic});
    }
    adj.push_back({-1, -1, -1});
    dead.push_back(0);
  }
  std::unordered_map<uint64_t, int> directed;
  auto dkey = [](int a, int b) {
    return (static_cast<uint64_t>(static_cast<uint32_t>(a)) << 32) | static_cast<uint32_t>(b);
  };
  for (size_t t = 0; t < tri.size(); ++t) {
    // The neighbour across a→b is the triangle holding b→a; a directed edge held twice keeps the
    // later triangle.
    for (int k = 0; k < 3; ++k) directed[dkey(tri[t][k], tri[t][(k + 1) % 3])] = static_cast<int>(t);
  }
  for (size_t t = 0; t < tri.size(); ++t) {
    for (int k = 0; k < 3; ++k) {
      auto it = directed.find(dkey(tri[t][(k + 1) % 3], tri[t][k]));
      if (it != directed.end()) adj[t][k] = it->second;
    }
  }
}

bool Mesh2d::InCircle(int a, int b, int c, int d) const {
  double ax = x[a] - x[d], ay = y[a] - y[d];
  double bx = x[b] - x[d], by = y[b] - y[d];
  double cx = x[c] - x[d], cy = y[c] - y[d];
  double a2 = ax * ax + ay * ay, b2 = bx * bx + by * by, c2 = cx * cx + cy * cy;
  double det = a2 * (bx * cy - cx * by) - b2 * (ax * cy - cx * ay) + c2 * (ax * by - bx * ay);
  double s = a2 + b2 + c2;
  // Positive when d lies inside the circle through counterclockwise a, b, c. The bound scales with
  // the fourth power of the distances, so four points on one circle, such as a square's corners,
  // count as outside and are not flipped back and forth.
  return det > 1e-12 * (s * s);
}

bool Mesh2d::IsWall(int a, int b) const { return wall_.count(Key(a, b)) != 0; }

void Mesh2d::Lawson() {
  struct Item {
    int t, k;
  };
  std::vector<Item> stack;
  for (size_t t = 0; t < tri.size(); ++t) {
    for (int k = 0; k < 3; ++k) stack.push_back({static_cast<int>(t), k});
  }
  // Stops after four million pops even if flips remain.
  for (long taken = 0; !stack.empty() && taken < 4000000; ++taken) {
    Item it = stack.back();
    stack.pop_back();
    int t = it.t, k = it.k;
    if (dead[t]) continue;
    int a = adj[t][k];
    if (a == -1) continue;
    // Edge k runs c→d with b opposite; neighbour a must hold d→c, found at k2.
    int c = tri[t][k], d = tri[t][(k + 1) % 3], b = tri[t][(k + 2) % 3];
    if (IsWall(c, d)) continue;
    int k2 = -1;
    for (int j = 0; j < 3; ++j) {
      if (tri[a][j] == d && tri[a][(j + 1) % 3] == c) {
        k2 = j;
        break;
      }
    }
    if (k2 < 0) continue;
    int e = tri[a][(k2 + 2) % 3];
    // Flips only when e is inside and both new triangles are counterclockwise, i.e. the
    // quadrilateral is strictly convex.
    if (!(InCircle(c, d, b, e) && Cross(b, c, e) > 0 && Cross(e, d, b) > 0)) continue;
    int t_prev = adj[t][(k + 2) % 3], t_next = adj[t][(k + 1) % 3];
    int a_next = adj[a][(k2 + 1) % 3], a_prev = adj[a][(k2 + 2) % 3];
    // t keeps outer edges b→c and c→e, a keeps e→d and d→b; the two neighbours that changed owner
    // get their back links rewritten below.
    tri[t] = {b, c, e};
    adj[t] = {t_prev, a_next, a};
    tri[a] = {e, d, b};
    adj[a] = {a_prev, t_next, t};
    if (a_next != -1) {
      for (int j = 0; j < 3; ++j) {
        if (adj[a_next][j] == a) {
          adj[a_next][j] = t;
          break;
        }
      }
    }
    if (t_next != -1) {
      for (int j = 0; j < 3; ++j) {
        if (adj[t_next][j] == t) {
          adj[t_next][j] = a;
          break;
        }
      }
    }
    // Edge 2 of each is the new diagonal, so only the four outer edges are re-checked.
    stack.push_back({t, 0});
    stack.push_back({t, 1});
    stack.push_back({a, 0});
    stack.push_back({a, 1});
  }
}

// First live triangle with the point on no edge's negative side, so points on edges count; -1 if
// none.
int Mesh2d::Scan(double px, double py) const {
  for (size_t t = 0; t < tri.size(); ++t) {
    if (dead[t]) continue;
    bool outside = false;
    for (int k = 0; k < 3 && !outside; ++k) {
      int p = tri[t][k], q = tri[t][(k + 1) % 3];
      outside = Cross2(x[p], y[p], x[q], y[q], px, py) < 0;
    }
    if (!outside) return static_cast<int>(t);
  }
  return -1;
}

int Mesh2d::Locate(double px, double py) const {
  int cur = -1;
  if (last >= 0 && static_cast<size_t>(last) < tri.size() && !dead[last]) {
    cur = last;
  } else {
    for (size_t t = 0; t < tri.size(); ++t) {
      if (!dead[t]) {
        cur = static_cast<int>(t);
        break;
      }
    }
  }
  if (cur < 0) return Scan(px, py);
  // A cycling walk, the mesh boundary or a wall all fall back to Scan.
  size_t limit = 4 * tri.size() + 16;
  for (size_t steps = 0; steps < limit; ++steps) {
    int across = -1;
    for (int k = 0; k < 3; ++k) {
      int p = tri[cur][k], q = tri[cur][(k + 1) % 3];
      if (Cross2(x[p], y[p], x[q], y[q], px, py) < 0) {
        across = k;
        break;
      }
    }
    if (across < 0) return cur;
    int n = adj[cur][across];
    if (n == -1 || IsWall(tri[cur][across], tri[cur][(across + 1) % 3])) return Scan(px, py);
    cur = n;
  }
  return Scan(px, py);
}

bool Mesh2d::Insert(int i) {
  double px = x[i], py = y[i];
  int s = Locate(px, py);
  if (s < 0) return false;
  if (mark_.size() < tri.size()) mark_.resize(tri.size(), 0);
  // Stamping marks this call's cavity without clearing mark_, except when the counter wraps to 0.
  if (++stamp_ == 0) {
    std::fill(mark_.begin(), mark_.end(), 0);
    stamp_ = 1;
  }
  std::vector<int> cavity{s};
  mark_[s] = stamp_;
  for (size_t f = 0; f < cavity.size(); ++f) {
    int t = cavity[f];
    for (int h = 0; h < 3; ++h) {
      int m = adj[t][h];
      // Walls are never crossed, so a wall edge stays an edge of the result.
      if (m == -1 || mark_[m] == stamp_ || IsWall(tri[t][h], tri[t][(h + 1) % 3])) continue;
      if (InCircle(tri[m][0], tri[m][1], tri[m][2], i)) {
        mark_[m] = stamp_;
        cavity.push_back(m);
      }
    }
  }
  struct BEdge {
    int a, b, out;
  };
  std::vector<BEdge> edges;
  for (int t : cavity) {
    for (int h = 0; h < 3; ++h) {
      int m = adj[t][h];
      if (m == -1 || mark_[m] != stamp_) edges.push_back({tri[t][h], tri[t][(h + 1) % 3], m});
    }
  }
  for (const BEdge& e : edges) {
    // Each boundary edge must have i strictly on its left for the fan to be valid; otherwise no
    // triangle is changed.
    if (Cross(e.a, e.b, i) <= 0) return false;
  }
  for (int t : cavity) dead[t] = 1;
  size_t vacant = 0;
  std::unordered_map<int, int> by_first;
  int first = -1;
  for (const BEdge& e : edges) {
    int t;
    // Fan triangles (a, b, i) reuse cavity slots first, then are appended.
    if (vacant < cavity.size()) {
      t = cavity[vacant++];
      dead[t] = 0;
    } else {
      t = static_cast<int>(tri.size());
      tri.push_back({0, 0, 0});
      adj.push_back({-1, -1, -1});
      dead.push_back(0);
    }
    tri[t] = {e.a, e.b, i};
    // Edge 0 faces the triangle outside the cavity, which is linked back.
    adj[t] = {e.out, -1, -1};
    if (e.out != -1) {
      for (int k = 0; k < 3; ++k) {
        if (tri[e.out][k] == e.b && tri[e.out][(k + 1) % 3] == e.a) {
          adj[e.out][k] = t;
          break;
        }
      }
    }
    by_first[e.a] = t;
    if (first < 0) first = t;
  }
  // Edge 1 (b→i) of each fan triangle meets edge 2 (i→b) of the one starting at b.
  for (const BEdge& e : edges) {
    int t = by_first[e.a];
    auto it = by_first.find(e.b);
    if (it == by_first.end()) continue;
    adj[t][1] = it->second;
    adj[it->second][2] = t;
  }
  // The next Locate walks from here.
  last = first;
  return true;
}

std::vector<uint32_t> Mesh2d::LiveTriangles() const {
  std::vector<uint32_t> out;
  for (size_t t = 0; t < tri.size(); ++t) {
    if (dead[t]) continue;
    for (int k = 0; k < 3; ++k) out.push_back(static_cast<uint32_t>(tri[t][k]));
  }
  return out;
}

bool PointInPolys(const std::vector<Ring>& rings, double px, double py) {
  bool inside = false;
  for (const Ring& ring : rings) {
    if (ring.empty()) continue;
    for (size_t i = 0, j = ring.size() - 1; i < ring.size(); j = i++) {
      const P2 &pi = ring[i], &pj = ring[j];
      // Even-odd crossings over all rings together, so a point in a hole is outside; a horizontal
      // edge never passes the straddle test, so its zero height is never divided by.
      if ((py < pj.y) != (py < pi.y) && px < (pj.x - pi.x) * (py - pi.y) / (pj.y - pi.y) + pi.x) inside = !inside;
    }
  }
  return inside;
}

double DistToPolys(const std::vector<Ring>& rings, double px, double py) {
  double best = std::numeric_limits<double>::infinity();
  for (const Ring& ring : rings) {
    if (ring.empty()) continue;
    for (size_t i = 0, j = ring.size() - 1; i < ring.size(); j = i++) {
      double dx = ring[i].x - ring[j].x, dy = ring[i].y - ring[j].y;
      double len2 = dx * dx + dy * dy;
      double t = 0;
      // Clamped projection; a zero-length edge measures to its point.
      if (len2 != 0) t = std::max(0.0, std::min(1.0, ((px - ring[j].x) * dx + (py - ring[j].y) * dy) / len2));
      double ex = px - (ring[j].x + t * dx), ey = py - (ring[j].y + t * dy);
      best = std::min(best, std::sqrt(ex * ex + ey * ey));
    }
  }
  return best;
}

}  // namespace nuvra::cad::kernel
