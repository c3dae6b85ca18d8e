// Fuzz target: a face read from arbitrary bytes (a surface kind and its
// numbers, boundary loops, tolerances, a placement) through the whole face
// tessellation. The exchange-file readers hand file-derived numbers of
// exactly these kinds to the kernel; no input may crash it, read out of
// bounds or run without end.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "cad/kernel/face_tessellation.h"
#include "cad/kernel/numeric_surfaces.h"

namespace {

using namespace nuvra::cad::kernel;

struct Bytes {
  const uint8_t* p;
  size_t n;

  uint8_t Byte() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  double Double() {
    // One byte picks between a small grid value and a raw 8-byte double, so
    // the fuzzer reaches both ordinary shapes and NaN, infinities and
    // extremes.
    uint8_t mode = Byte();
    if (mode < 200) return (static_cast<int>(mode) - 100) / 8.0;
    double d = 0;
    uint8_t raw[8] = {};
    for (uint8_t& b : raw) b = Byte();
    std::memcpy(&d, raw, 8);
    return d;
  }
  Vec3 V() { return {Double(), Double(), Double()}; }
};

SurfacePtr MakeSurface(Bytes& in, int depth) {
  Frame f = NewFrame(in.V(), in.V(), in.V());
  switch (in.Byte() % 10) {
    case 0:
      return std::make_shared<PlaneSurface>(f);
    case 1:
      return std::make_shared<CylinderSurface>(f, in.Double());
    case 2:
      return std::make_shared<ConeSurface>(f, in.Double(), in.Double());
    case 3:
      return std::make_shared<SphereSurface>(f, in.Double());
    case 4:
      return std::make_shared<TorusSurface>(f, in.Double(), in.Double());
    case 5: {
      NurbsSurface n;
      n.du = in.Byte() % 5;
      n.dv = in.Byte() % 5;
      int rows = 1 + in.Byte() % 6, cols = 1 + in.Byte() % 6;
      for (int i = 0; i < rows + n.du + 1 + (in.Byte() % 3) - 1; ++i) n.uk.push_back(in.Double());
      for (int i = 0; i < cols + n.dv + 1; ++i) n.vk.push_back(in.Double());
      bool rational = in.Byte() & 1;
      for (int i = 0; i < rows; ++i) {
        n.ctrl.emplace_back();
        if (rational) n.weights.emplace_back();
        int len = cols - (in.Byte() % 8 == 0 ? 1 : 0);  // now and then a ragged row
        for (int j = 0; j < len; ++j) {
          n.ctrl.back().push_back(in.V());
          if (rational) n.weights.back().push_back(in.Double());
        }
      }
      auto s = NewSplineSurface(n);
      if (s) return s;
      return std::make_shared<PlaneSurface>(f);
    }
    case 6: {
      auto profile = std::make_shared<LineCurve>(in.V(), in.V());
      return NewRevolutionSurface(profile, in.Double(), in.Double(), in.V(), in.V());
    }
    case 7: {
      CurvePtr c;
      if (in.Byte() & 1) {
        c = std::make_shared<CircleCurve>(f, in.Double());
      } else {
        auto n = std::make_shared<NurbsCurve>();
        n->degree = in.Byte() % 4;
        int count = 1 + in.Byte() % 6;
        for (int i = 0; i < count; ++i) n->ctrl.push_back(in.V());
        for (int i = 0; i < count + n->degree + 1; ++i) n->knots.push_back(in.Double());
        c = NewSplineCurve(n);
        if (!c) c = std::make_shared<LineCurve>(in.V(), in.V());
      }
      return NewExtrusionSurface(c, in.Double(), in.Double(), in.V(), in.Double(), in.Double());
    }
    case 8:
      // Offsets nest deeper than the other wrappers: a reader bounds them
      // at eight, and each level must not multiply the cost of a point.
      if (depth < 12) return std::make_shared<OffsetSurface>(MakeSurface(in, depth + 1), in.Double());
      return std::make_shared<PlaneSurface>(f);
    default: {
      if (depth >= 3) return std::make_shared<PlaneSurface>(f);
      Xform x;
      for (auto& row : x.m) {
        for (double& v : row) v = in.Double();
      }
      x.t = in.V();
      return std::make_shared<XformSurface>(MakeSurface(in, depth + 1), x);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bytes in{data, size};
  SurfacePtr s = MakeSurface(in, 0);
  bool reversed = in.Byte() & 1;
  std::vector<std::vector<Vec3>> loops(in.Byte() % 4);
  for (auto& loop : loops) {
    // Up to thousands of points: long degenerate loops are what makes ear
    // clipping and projection costly enough for the deadline to matter.
    int n = (in.Byte() | in.Byte() << 8) % 8192;
    for (int i = 0; i < n && in.n > 0; ++i) loop.push_back(in.V());
  }
  // Tolerances as a reader computes them: a linear one of any positive size
  // (a fraction of the model's extent) and the fixed angular one.
  double lin = std::fabs(in.Double()), ang = 0.5;
  if (!(lin > 1e-6)) lin = 1e-6;
  Xform place;
  if (in.Byte() & 1) place.m[2][2] = -1;
  nuvra::cad::Part part;
  // The preview's deadline stops long refinements, as it does in the product.
  auto ctx = nuvra::base::Context::Background().WithTimeout(std::chrono::seconds(2));
  TessellateFace(ctx, *s, reversed, loops, part, lin, ang, place);
  size_t points = part.positions.size() / 3;
  if (points > 0 && (!part.normals || part.normals->size() != part.positions.size())) __builtin_trap();
  for (uint32_t i : part.indices) {
    if (i >= points) __builtin_trap();
  }
  return 0;
}
