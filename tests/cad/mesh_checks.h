// Checks of tessellated models shared by the exchange-file reader tests.
#pragma once

#include <array>
#include <cmath>
#include <map>
#include <utility>
#include <vector>

#include "cad/mesh.h"

namespace nuvra::cad {

// Every edge of the mesh, by position, is used by exactly two triangles in
// opposite directions.
inline bool Watertight(const Mesh& m) {
  std::map<std::array<double, 3>, uint32_t> ids;
  std::vector<uint32_t> canon(m.positions.size() / 3);
  for (size_t i = 0; i < canon.size(); ++i) {
    std::array<double, 3> p{m.positions[3 * i], m.positions[3 * i + 1], m.positions[3 * i + 2]};
    canon[i] = ids.emplace(p, static_cast<uint32_t>(ids.size())).first->second;
  }
  std::map<std::pair<uint32_t, uint32_t>, int> edges;
  for (size_t k = 0; k + 2 < m.indices.size(); k += 3) {
    for (int j = 0; j < 3; ++j) {
      uint32_t a = canon[m.indices[k + j]], b = canon[m.indices[k + (j + 1) % 3]];
      ++edges[{a, b}];
    }
  }
  for (const auto& [e, n] : edges) {
    if (n != 1) return false;
    auto it = edges.find({e.second, e.first});
    if (it == edges.end() || it->second != 1) return false;
  }
  return !edges.empty();
}

// The summed area of the mesh's triangles.
inline double SurfaceArea(const Mesh& m) {
  double sum = 0;
  auto at = [&](uint32_t i, int c) { return m.positions[3 * static_cast<size_t>(i) + c]; };
  for (size_t k = 0; k + 2 < m.indices.size(); k += 3) {
    uint32_t a = m.indices[k], b = m.indices[k + 1], c = m.indices[k + 2];
    double u[3], v[3];
    for (int j = 0; j < 3; ++j) u[j] = at(b, j) - at(a, j), v[j] = at(c, j) - at(a, j);
    double x = u[1] * v[2] - u[2] * v[1], y = u[2] * v[0] - u[0] * v[2], z = u[0] * v[1] - u[1] * v[0];
    sum += 0.5 * std::sqrt(x * x + y * y + z * z);
  }
  return sum;
}

}  // namespace nuvra::cad
