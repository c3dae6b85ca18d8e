// The IGES reader over real files: the public models load within the
// preview's deadline and give the triangles and boxes recorded here, and
// the models Open CASCADE wrote in both of its IGES modes keep the volumes,
// areas and boxes OCCT computed for them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cad/tessellate.h"
#include "mesh_checks.h"
#include "testutil/testutil.h"

namespace nuvra::cad {
namespace {

std::filesystem::path SharedIgesDir() { return std::filesystem::path(NUVRA_SHARED_FIXTURES) / "cad" / "iges"; }
std::filesystem::path OwnDir() { return std::filesystem::path(NUVRA_SOURCE_DIR) / "tests" / "cad" / "fixtures"; }

Result<Mesh> Read(const std::filesystem::path& path) { return TessellateFile("iges", path); }

// Measured with this reader. Both files say millimetres; the bearing's
// coordinates are some hundredths of a unit, the hammer's tens of thousands.
constexpr Recorded kRecorded[] = {
    {"bearing.iges", 38957, {-0.048488, -0.068488, 0}, {0.052488, 0.053488, 0.031351}},
    {"hammer.iges", 8268, {-10939, 17053, -13714}, {2239.5, 21343, 24717}},
};

TEST(IgesFiles, PublicFilesMatchTheirRecords) {
  ExpectRecordsMatch({.kind = "iges", .dir = SharedIgesDir(), .box_share = 0.001}, kRecorded);
}

struct OcctProps {
  double volume = 0, area = 0;
  std::array<double, 6> box{};
};

std::map<std::string, OcctProps> ReadOcctProps() {
  std::map<std::string, OcctProps> out;
  std::string line, name;
  std::istringstream vol(testutil::ReadFile(OwnDir() / "step" / "occt_props.tsv"));
  while (std::getline(vol, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    OcctProps p;
    fields >> name >> p.volume;
    for (double& v : p.box) fields >> v;
    out[name] = p;
  }
  std::istringstream area(testutil::ReadFile(OwnDir() / "iges" / "occt_areas.tsv"));
  while (std::getline(area, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    double a = 0;
    fields >> name >> a;
    out[name].area = a;
  }
  return out;
}

// Both modes keep OCCT's volume, area and box; in B-rep mode the faces share
// their edges' points, so the mesh is closed.
TEST(IgesFiles, OcctModelsInBothModes) {
  std::map<std::string, OcctProps> props = ReadOcctProps();
  ASSERT_EQ(props.size(), 6u);
  for (const auto& [name, p] : props) {
    for (const char* mode : {"brep", "faces"}) {
      for (const char* unit : {"mm", "inch"}) {
        std::string file = name + "_" + mode + "_" + unit + ".igs";
        Result<Mesh> mesh = Read(OwnDir() / "iges" / file);
        ASSERT_TRUE(mesh) << file << ": " << mesh.error().message();
        auto box = ComputeBoundingBox(mesh->positions);
        ASSERT_TRUE(box) << file;
        ExpectOcctBox(*box, p.box, file);
        Volume vol = ComputeVolume(mesh->positions, mesh->indices);
        ASSERT_TRUE(vol.ok) << file;
        EXPECT_NEAR(vol.value, p.volume, 0.01 * p.volume) << file;
        EXPECT_NEAR(SurfaceArea(*mesh), p.area, 0.01 * p.area) << file;
        if (std::string(mode) == "brep") {
          EXPECT_TRUE(Watertight(*mesh)) << file;
        }
      }
    }
  }
}

// Faces of the plate's holes sit on surfaces of revolution in faces mode:
// wound out of the material, the holes take their volume off the plate.
TEST(IgesFiles, HolesOnSurfacesOfRevolutionFaceOutOfTheMaterial) {
  Result<Mesh> plate = Read(OwnDir() / "iges" / "plate_faces_mm.igs");
  ASSERT_TRUE(plate);
  Volume vol = ComputeVolume(plate->positions, plate->indices);
  EXPECT_NEAR(vol.value, 100 * 60 * 8 - M_PI * (36 + 100) * 8, 0.005 * 44582);
}

// The file with every directory entry's parameter line count set to `count`.
std::string ClaimLines(const std::string& text, int count) {
  std::istringstream in(text);
  std::string line, out;
  char field[9];
  std::snprintf(field, sizeof field, "%8d", count);
  for (int d = 0; std::getline(in, line);) {
    if (line.size() > 72 && line[72] == 'D' && d++ % 2 == 1) line.replace(24, 8, field);
    out += line + "\n";
  }
  return out;
}

// A directory entry's line count is only a claim: each entry reads its list
// to the record end, so a file whose every entry claims 99,999,999 lines
// still gives the whole model.
TEST(IgesFiles, HugeDirectoryLineCountsGiveTheWholeModel) {
  for (const char* file : {"box_faces_mm.igs", "box_brep_mm.igs"}) {
    std::string text = testutil::ReadFile(OwnDir() / "iges" / file);
    std::string hostile = ClaimLines(text, 99999999);
    ASSERT_NE(hostile, text) << file;
    Result<Mesh> plain = Read(OwnDir() / "iges" / file);
    Result<Mesh> mesh = Tessellate(base::Context::Background(), "iges",
                                   {reinterpret_cast<const uint8_t*>(hostile.data()), hostile.size()});
    ASSERT_TRUE(plain && mesh) << file << ": " << (mesh ? plain.error() : mesh.error()).message();
    Volume vol = ComputeVolume(mesh->positions, mesh->indices);
    ASSERT_TRUE(vol.ok) << file;
    EXPECT_NEAR(vol.value, 10000, 100) << file;
    EXPECT_EQ(mesh->indices.size(), plain->indices.size()) << file;
  }
}

TEST(IgesFiles, NotIges) {
  std::string bytes = "ISO-10303-21;\nHEADER;\nENDSEC;\n";
  Result<Mesh> m = Tessellate(base::Context::Background(), "iges",
                              {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
  ASSERT_FALSE(m);
  EXPECT_NE(m.error().message().find("not a readable IGES file"), std::string::npos) << m.error().message();
}

}  // namespace
}  // namespace nuvra::cad
