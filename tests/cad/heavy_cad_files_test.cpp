// Small crafted files that name one face or edge over and over: a face
// listed again in a shell adds nothing, a loop that runs along an edge again
// bounds no face, and the thumbnail of a face line that fans into a quarter
// of a million triangles stops with the context. Each ends with a bounded
// result, counted here.
#include "cad/heavy_cad_files.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <numbers>
#include <span>
#include <string>

#include "cad/obj.h"
#include "cad/render.h"
#include "cad/tessellate.h"

namespace nuvra::cad::testing {
namespace {

std::span<const uint8_t> Bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

Mesh Read(std::string_view kind, const std::string& bytes) {
  auto mesh = Tessellate(base::Context::Background(), kind, Bytes(bytes));
  EXPECT_TRUE(mesh) << kind << ": " << mesh.error().message();
  return mesh ? std::move(*mesh) : Mesh{};
}

// The largest distance of a vertex from the origin.
double Reach(const Mesh& m) {
  double r = 0;
  for (size_t i = 0; i + 2 < m.positions.size(); i += 3) {
    r = std::max(r, std::hypot(m.positions[i], m.positions[i + 1], m.positions[i + 2]));
  }
  return r;
}

TEST(HeavyCadFiles, SizesAsTheirMakersSay) {
  // Small files: their size says nothing of the work they ask for.
  EXPECT_LT(StepShellRepeatingFace(5000).size(), 20'000u);
  EXPECT_LT(StepLoopRepeatingEdge(3000).size(), 16'000u);
  EXPECT_LT(IgesShellRepeatingFace(5000).size(), 40'000u);
  EXPECT_LT(IgesLoopRepeatingEdge(3000).size(), 50'000u);
  EXPECT_LT(ObjFan(250'000).size(), 510'000u);
}

TEST(HeavyCadFiles, FaceListedOverAndOverInAShellIsTessellatedOnce) {
  struct Case {
    const char* kind;
    std::string once, many;
  } cases[] = {
      {"step", StepShellRepeatingFace(1), StepShellRepeatingFace(5000)},
      {"iges", IgesShellRepeatingFace(1), IgesShellRepeatingFace(5000)},
  };
  for (const Case& c : cases) {
    Mesh once = Read(c.kind, c.once);
    Mesh many = Read(c.kind, c.many);
    // The sphere once: a closed mesh on the radius-10 sphere.
    ASSERT_GT(once.indices.size(), 0u) << c.kind;
    EXPECT_NEAR(Reach(once), 10, 1e-6) << c.kind;
    auto volume = ComputeVolume(once.positions, once.indices);
    EXPECT_NEAR(volume.value, 4.0 / 3 * std::numbers::pi * 1000, 0.02 * 4.0 / 3 * std::numbers::pi * 1000) << c.kind;
    // Listed five thousand times, it is still the one sphere.
    EXPECT_EQ(many.indices, once.indices) << c.kind;
    EXPECT_EQ(many.positions, once.positions) << c.kind;
  }
}

TEST(HeavyCadFiles, LoopRetracingAnEdgeBoundsNoFace) {
  struct Case {
    const char* kind;
    std::string once, twice, many;
  } cases[] = {
      {"step", StepLoopRepeatingEdge(1), StepLoopRepeatingEdge(2), StepLoopRepeatingEdge(3000)},
      {"iges", IgesLoopRepeatingEdge(1), IgesLoopRepeatingEdge(2), IgesLoopRepeatingEdge(3000)},
  };
  for (const Case& c : cases) {
    // Named once, the circle bounds a disc of radius 10 on the plane z = 0.
    Mesh once = Read(c.kind, c.once);
    ASSERT_GT(once.indices.size(), 0u) << c.kind;
    EXPECT_NEAR(Reach(once), 10, 1e-9) << c.kind;
    double z = 0;
    for (size_t i = 2; i < once.positions.size(); i += 3) z = std::max(z, std::fabs(once.positions[i]));
    EXPECT_EQ(z, 0) << c.kind;
    // Run around again, the loop bounds nothing: the face is left out, and
    // the file holds no other.
    for (const std::string* bytes : {&c.twice, &c.many}) {
      auto mesh = Tessellate(base::Context::Background(), c.kind, Bytes(*bytes));
      ASSERT_FALSE(mesh) << c.kind;
      EXPECT_EQ(mesh.error().message(), NoTessellatedGeometry().message()) << c.kind;
    }
  }
}

TEST(HeavyCadFiles, FanOfAQuarterMillionTrianglesReadsWhole) {
  auto mesh = ParseOBJ(ObjFan(250'000));
  ASSERT_TRUE(mesh) << mesh.error().message();
  EXPECT_EQ(mesh->positions.size(), 4u * 3);
  EXPECT_EQ(mesh->indices.size(), 3u * 250'000);
}

TEST(HeavyCadFiles, EndedContextStopsTheThumbnailOfAHeavyFan) {
  auto mesh = ParseOBJ(ObjFan(250'000));
  ASSERT_TRUE(mesh) << mesh.error().message();
  auto bg = base::Context::Background();
  auto cancelled = bg.WithCancel();
  cancelled.Cancel();
  auto past = bg.WithDeadline(base::Context::Clock::now() - std::chrono::seconds(1));
  // The context is looked at while the drawing goes on: ended before it,
  // it stops the drawing soon after the start.
  for (const base::Context& ctx : {cancelled, past}) {
    auto png = RenderThumbnail(ctx, *mesh, 512, 512);
    ASSERT_FALSE(png);
    EXPECT_EQ(png.error().code(), ctx.Err().code());
    EXPECT_EQ(png.error().message(), ctx.Err().message());
  }
  // A fan of a few triangles is drawn under a live context.
  auto small = ParseOBJ(ObjFan(30));
  ASSERT_TRUE(small);
  auto png = RenderThumbnail(bg.WithCancel(), *small, 64, 64);
  ASSERT_TRUE(png) << png.error().message();
  EXPECT_EQ(*png, *RenderThumbnail(*small, 64, 64));
}

}  // namespace
}  // namespace nuvra::cad::testing
