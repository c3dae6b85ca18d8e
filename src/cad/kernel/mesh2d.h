// A triangulation of points in the plane whose constrained edges ("walls")
// are never removed: made Delaunay by edge flips that respect the walls, then
// refined by cavity insertion of points one at a time. Plus the even-odd
// inside test and the distance to a set of boundary rings.
//
// One face's private working state: not shared between threads.
#pragma once

#include <array>
#include <cstdint>
#include <unordered_set>
#include <utility>
#include <vector>

namespace nuvra::cad::kernel {

struct P2 {
  double x = 0, y = 0;
};

// (q − p) × (r − p): positive when r lies left of the line from p to q.
inline double Cross2(double px, double py, double qx, double qy, double rx, double ry) {
  return (qx - px) * (ry - py) - (qy - py) * (rx - px);
}

class Mesh2d {
 public:
  // x and y are taken over; idx holds three point indices per triangle (a
  // trailing remainder is ignored); walls are point index pairs. Triangles
  // naming a point outside x and y are left out.
  Mesh2d(std::vector<double> x, std::vector<double> y, const std::vector<uint32_t>& idx,
         const std::vector<std::pair<int, int>>& walls);

  bool InCircle(int a, int b, int c, int d) const;
  bool IsWall(int a, int b) const;
  // Delaunay flips of non-wall edges; at most 4,000,000 stack items.
  void Lawson();
  // A live triangle containing (px, py), or −1.
  int Locate(double px, double py) const;
  int Scan(double px, double py) const;
  // Inserts point i (already appended to x and y). False, with the mesh
  // unchanged, when no live triangle holds it or its cavity is not strictly
  // visible from it.
  bool Insert(int i);

  // Live triangles in slot order, three point indices each.
  std::vector<uint32_t> LiveTriangles() const;

  std::vector<double> x, y;
  std::vector<std::array<int, 3>> tri;
  std::vector<std::array<int, 3>> adj;
  std::vector<char> dead;
  int last = 0;

 private:
  double Cross(int p, int q, int r) const { return Cross2(x[p], y[p], x[q], y[q], x[r], y[r]); }
  static uint64_t Key(int a, int b) {
    if (a > b) std::swap(a, b);
    return (static_cast<uint64_t>(static_cast<uint32_t>(a)) << 32) | static_cast<uint32_t>(b);
  }

  std::unordered_set<uint64_t> wall_;
  // Cavity membership by stamp, so an insertion costs its cavity, not the mesh.
  std::vector<uint32_t> mark_;
  uint32_t stamp_ = 0;
};

using Ring = std::vector<P2>;

// Even-odd rule over all rings together: inside a hole ring is outside.
bool PointInPolys(const std::vector<Ring>& rings, double px, double py);
// Smallest distance to any ring segment (closing segments included); +∞
// without segments.
double DistToPolys(const std::vector<Ring>& rings, double px, double py);

}  // namespace nuvra::cad::kernel
