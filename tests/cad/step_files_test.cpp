// The STEP reader over real files written by many CAD systems: each loads
// within the preview's deadline and gives the triangles and box recorded
// here (the box in millimetres, to 0.1 mm; the triangle count within 2 %).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cad/step/step_reader.h"
#include "cad/tessellate.h"
#include "mesh_checks.h"
#include "testutil/testutil.h"

namespace nuvra::cad {
namespace {

std::filesystem::path SharedStepDir() { return std::filesystem::path(NUVRA_SHARED_FIXTURES) / "cad" / "step"; }
std::filesystem::path OwnStepDir() { return std::filesystem::path(NUVRA_SOURCE_DIR) / "tests" / "cad" / "fixtures" / "step"; }

struct Recorded {
  const char* file;
  size_t triangles;
  std::array<double, 3> min, max;
};

// Measured with this reader; the boxes agree with the models' own sizes.
constexpr Recorded kRecorded[] = {
#include "step_files_table.inc"
};

Result<Mesh> Read(const std::filesystem::path& path) {
  std::string bytes = testutil::ReadFile(path);
  base::Context ctx = base::Context::Background().WithTimeout(kTessellateDeadline);
  return Tessellate(ctx, "step", {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
}

TEST(StepFiles, PublicFilesMatchTheirRecords) {
  for (const Recorded& r : kRecorded) {
    std::filesystem::path path = SharedStepDir() / r.file;
    if (!std::filesystem::exists(path)) GTEST_SKIP() << "shared fixtures missing: " << path;
    Result<Mesh> mesh = Read(path);
    ASSERT_TRUE(mesh) << r.file << ": " << mesh.error().message();
    size_t tris = mesh->indices.size() / 3;
    auto box = ComputeBoundingBox(mesh->positions);
    ASSERT_TRUE(box) << r.file;
    // The row as it stands in the table, for re-recording after a change.
    std::printf("  {\"%s\", %zu, {%.1f, %.1f, %.1f}, {%.1f, %.1f, %.1f}},\n", r.file, tris, box->min[0],
                box->min[1], box->min[2], box->max[0], box->max[1], box->max[2]);
    EXPECT_NEAR(static_cast<double>(tris), static_cast<double>(r.triangles), 0.02 * r.triangles + 2) << r.file;
    for (int i = 0; i < 3; ++i) {
      EXPECT_NEAR(box->min[i], r.min[i], 0.1) << r.file << " axis " << i;
      EXPECT_NEAR(box->max[i], r.max[i], 0.1) << r.file << " axis " << i;
    }
  }
}

// Models written by Open CASCADE (fixtures/step/make_step_fixtures.tcl) in
// millimetres and in inches, against the volume and box OCCT computed.
struct OcctProps {
  std::string name;
  double volume;
  std::array<double, 6> box;
};

std::vector<OcctProps> ReadOcctProps() {
  std::vector<OcctProps> out;
  std::istringstream in(testutil::ReadFile(OwnStepDir() / "occt_props.tsv"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    OcctProps p;
    fields >> p.name >> p.volume;
    for (double& v : p.box) fields >> v;
    out.push_back(p);
  }
  return out;
}

TEST(StepFiles, OcctModelsKeepTheirVolumesAndBoxes) {
  std::vector<OcctProps> props = ReadOcctProps();
  ASSERT_EQ(props.size(), 6u);
  for (const OcctProps& p : props) {
    for (const char* unit : {"mm", "inch"}) {
      std::string file = p.name + "_" + unit + ".step";
      Result<Mesh> mesh = Read(OwnStepDir() / file);
      ASSERT_TRUE(mesh) << file << ": " << mesh.error().message();
      Volume vol = ComputeVolume(mesh->positions, mesh->indices);
      ASSERT_TRUE(vol.ok) << file;
      EXPECT_NEAR(vol.value, p.volume, 0.01 * p.volume) << file;
      auto box = ComputeBoundingBox(mesh->positions);
      ASSERT_TRUE(box) << file;
      // The box within the reader's deflection (0.001 of the model's size)
      // plus the rounding of the recorded numbers.
      double size = std::max({p.box[3] - p.box[0], p.box[4] - p.box[1], p.box[5] - p.box[2]});
      double tol = 0.002 * size + 1e-3;
      for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(box->min[i], p.box[i], tol) << file << " axis " << i;
        EXPECT_NEAR(box->max[i], p.box[3 + i], tol) << file << " axis " << i;
      }
      // Faces share their edges' points, and a face that meets itself at a
      // seam or a pole shares its own: every solid is closed.
      EXPECT_TRUE(Watertight(*mesh)) << file;
      if (p.name == "box" || p.name == "assembly") {
        EXPECT_NEAR(vol.value, p.volume, 1e-6 * p.volume) << file;
      }
    }
  }
}

}  // namespace
}  // namespace nuvra::cad
