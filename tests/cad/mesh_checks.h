// Checks of tessellated models shared by the exchange-file reader tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cad/mesh.h"
#include "cad/tessellate.h"
#include "testutil/testutil.h"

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

// A file tessellated as the preview does it, within the preview's deadline.
inline Result<Mesh> TessellateFile(std::string_view kind, const std::filesystem::path& path) {
  std::string bytes = testutil::ReadFile(path);
  base::Context ctx = base::Context::Background().WithTimeout(kTessellateDeadline);
  return Tessellate(ctx, kind, {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
}

// A public model's triangle count and box, as measured with its reader.
struct Recorded {
  const char* file;
  size_t triangles;
  std::array<double, 3> min, max;
};

// Where a reader's public models are and how closely they must match their
// records: each box coordinate within box_share of the record's largest side
// plus box_margin.
struct RecordCheck {
  std::string_view kind;
  std::filesystem::path dir;
  double box_share = 0;
  double box_margin = 0;
  bool one_decimal = false;  // the table's numbers: "%.1f", else "%.5g"
};

// Each recorded model, tessellated, keeps its triangle count within 2 % and
// its box; skipped when the shared fixtures are missing.
inline void ExpectRecordsMatch(const RecordCheck& check, std::span<const Recorded> records) {
  for (const Recorded& r : records) {
    std::filesystem::path path = check.dir / r.file;
    if (!std::filesystem::exists(path)) GTEST_SKIP() << "shared fixtures missing: " << path;
    Result<Mesh> mesh = TessellateFile(check.kind, path);
    ASSERT_TRUE(mesh) << r.file << ": " << mesh.error().message();
    size_t tris = mesh->indices.size() / 3;
    auto box = ComputeBoundingBox(mesh->positions);
    ASSERT_TRUE(box) << r.file;
    // The row as it stands in the table, for re-recording after a change.
    auto number = [&](double v) {
      char text[32];
      std::snprintf(text, sizeof text, check.one_decimal ? "%.1f" : "%.5g", v);
      return std::string(text);
    };
    std::printf("  {\"%s\", %zu, {%s, %s, %s}, {%s, %s, %s}},\n", r.file, tris, number(box->min[0]).c_str(),
                number(box->min[1]).c_str(), number(box->min[2]).c_str(), number(box->max[0]).c_str(),
                number(box->max[1]).c_str(), number(box->max[2]).c_str());
    EXPECT_NEAR(static_cast<double>(tris), static_cast<double>(r.triangles), 0.02 * r.triangles + 2) << r.file;
    double size = std::max({r.max[0] - r.min[0], r.max[1] - r.min[1], r.max[2] - r.min[2]});
    double tol = check.box_share * size + check.box_margin;
    for (int i = 0; i < 3; ++i) {
      EXPECT_NEAR(box->min[i], r.min[i], tol) << r.file << " axis " << i;
      EXPECT_NEAR(box->max[i], r.max[i], tol) << r.file << " axis " << i;
    }
  }
}

// A model's box against the one Open CASCADE computed (min x, y, z, then max
// x, y, z): within the reader's deflection (0.001 of the model's size) plus
// the rounding of the recorded numbers.
inline void ExpectOcctBox(const BoundingBox& box, const std::array<double, 6>& occt, const std::string& file) {
  double size = std::max({occt[3] - occt[0], occt[4] - occt[1], occt[5] - occt[2]});
  double tol = 0.002 * size + 1e-3;
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(box.min[i], occt[i], tol) << file << " axis " << i;
    EXPECT_NEAR(box.max[i], occt[3 + i], tol) << file << " axis " << i;
  }
}

}  // namespace nuvra::cad
