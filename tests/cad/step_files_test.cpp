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

// Measured with this reader; the boxes agree with the models' own sizes.
constexpr Recorded kRecorded[] = {
#include "step_files_table.inc"
};

Result<Mesh> Read(const std::filesystem::path& path) { return TessellateFile("step", path); }

TEST(StepFiles, PublicFilesMatchTheirRecords) {
  ExpectRecordsMatch({.kind = "step", .dir = SharedStepDir(), .box_margin = 0.1, .one_decimal = true}, kRecorded);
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
      ExpectOcctBox(*box, p.box, file);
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
