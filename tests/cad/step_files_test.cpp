// The STEP reader over real files written by many CAD systems: each loads
// within the preview's deadline and gives the triangles and box recorded
// here (the box in millimetres, to 0.1 mm; the triangle count within 2 %).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>

#include "cad/step/step_reader.h"
#include "cad/tessellate.h"
#include "testutil/testutil.h"

namespace nuvra::cad {
namespace {

std::filesystem::path SharedStepDir() { return std::filesystem::path(NUVRA_SHARED_FIXTURES) / "cad" / "step"; }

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

}  // namespace
}  // namespace nuvra::cad
