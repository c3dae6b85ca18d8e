#include "cad/render.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include <fmt/format.h>

#include "imaging/png_encode.h"

namespace nuvra::cad {
namespace {

struct ScreenVertex {
  double x = 0;      // pixels, growing to the right
  double y = 0;      // pixels, growing downwards
  double depth = 0;  // larger is nearer to the viewer
};

struct Color {
  uint8_t r, g, b;
};

constexpr Color kBackground{245, 245, 247};
constexpr Color kBase{150, 165, 185};
constexpr double kYaw = -std::numbers::pi / 4;
constexpr double kPitch = -0.48332194670612205;
constexpr double kAmbient = 0.35;
constexpr double kDiffuse = 0.65;
constexpr double kScreenFill = 0.35;

double Hypot3(double a, double b, double c) { return std::hypot(std::hypot(a, b), c); }

// Unit length; the zero vector stays zero.
Vec3 Normalize(double a, double b, double c) {
  double len = Hypot3(a, b, c);
  if (len == 0) len = 1;
  return {a / len, b / len, c / len};
}

// The light direction in view space, fixed for the life of the program.
const Vec3 kLightDir = Normalize(0.45, 0.75, 1);

// The view rotation: yaw about the vertical axis, then pitch about x.
// Viewers look along -z.
struct Rotation {
  double cy = std::cos(kYaw), sy = std::sin(kYaw), cp = std::cos(kPitch), sp = std::sin(kPitch);

  Vec3 operator()(double x, double y, double z) const {
    const double x1 = x * cy + z * sy;
    const double z1 = z * cy - x * sy;
    const double y2 = y * cp - z1 * sp;
    const double z2 = z1 * cp + y * sp;
    return {x1, y2, z2};
  }
};

struct Canvas {
  int width, height;
  std::vector<float> depth;      // one per pixel, -inf before drawing
  std::vector<uint8_t> pixels;   // RGBA, rows top to bottom

  Canvas(int w, int h)
      : width(w),
        height(h),
        depth(static_cast<size_t>(w) * h, -std::numeric_limits<float>::infinity()),
        pixels(static_cast<size_t>(w) * h * 4) {
    for (size_t i = 0; i < pixels.size(); i += 4) {
      pixels[i] = kBackground.r, pixels[i + 1] = kBackground.g, pixels[i + 2] = kBackground.b, pixels[i + 3] = 255;
    }
  }
};

// Pixels tested (and vertices and triangles handled) between two looks at
// the context; a look takes a lock and reads the clock.
constexpr size_t kWorkPerCheck = size_t{1} << 16;

// Counts the drawing's work and tells, every kWorkPerCheck units, whether the
// context has ended.
class Budget {
 public:
  explicit Budget(const base::Context& ctx) : ctx_(ctx) {}
  // True once the context has ended.
  bool Spend(size_t work) {
    since_ += work;
    if (since_ >= kWorkPerCheck) {
      since_ = 0;
      stopped_ = stopped_ || ctx_.Done();
    }
    return stopped_;
  }
  bool Stopped() const { return stopped_; }

 private:
  const base::Context& ctx_;
  size_t since_ = 0;
  bool stopped_ = false;
};

bool Finite(const ScreenVertex& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.depth); }

// Draws one flat triangle with a bounding-rectangle scan. Pixel centres on an
// edge belong to both triangles sharing it; on equal depth the earlier stays.
// Stops between rows once the budget says the context has ended.
void Rasterize(Canvas& canvas, const ScreenVertex& v0, const ScreenVertex& v1, const ScreenVertex& v2, Color color,
               Budget& budget) {
  // Corners are finite here, so the rectangle is clamped as doubles before it
  // becomes integers: no out-of-range conversion.
  const double left = std::max(0.0, std::floor(std::min({v0.x, v1.x, v2.x})));
  const double right = std::min(canvas.width - 1.0, std::ceil(std::max({v0.x, v1.x, v2.x})));
  const double top = std::max(0.0, std::floor(std::min({v0.y, v1.y, v2.y})));
  const double bottom = std::min(canvas.height - 1.0, std::ceil(std::max({v0.y, v1.y, v2.y})));
  if (right < left || bottom < top) return;
  const double area = (v2.x - v0.x) * (v1.y - v0.y) - (v2.y - v0.y) * (v1.x - v0.x);
  if (area == 0 || std::isnan(area)) return;

  const int c0 = static_cast<int>(left), c1 = static_cast<int>(right);
  const int r0 = static_cast<int>(top), r1 = static_cast<int>(bottom);
  for (int r = r0; r <= r1; ++r) {
    if (budget.Spend(static_cast<size_t>(c1 - c0) + 1)) return;
    const double py = r + 0.5;
    for (int c = c0; c <= c1; ++c) {
      const double px = c + 0.5;
      // Each weight divided by the signed area, so both windings draw.
      const double w0 = ((px - v1.x) * (v2.y - v1.y) - (v2.x - v1.x) * (py - v1.y)) / area;
      const double w1 = ((px - v2.x) * (v0.y - v2.y) - (v0.x - v2.x) * (py - v2.y)) / area;
      const double w2 = ((px - v0.x) * (v1.y - v0.y) - (py - v0.y) * (v1.x - v0.x)) / area;
      if (w0 < 0 || w1 < 0 || w2 < 0) continue;
      const double z = w0 * v0.depth + w1 * v1.depth + w2 * v2.depth;
      const size_t index = static_cast<size_t>(r) * canvas.width + c;
      if (z <= static_cast<double>(canvas.depth[index])) continue;
      canvas.depth[index] = static_cast<float>(z);
      uint8_t* p = &canvas.pixels[index * 4];
      p[0] = color.r, p[1] = color.g, p[2] = color.b, p[3] = 255;
    }
  }
}

uint8_t Shaded(uint8_t channel, double shade) {
  return static_cast<uint8_t>(std::min(255.0, std::floor(channel * shade + 0.5)));
}

// The triangle's normal in view space: the mean of its vertex normals when
// the mesh has them, else from its winding. Vertex normals that cancel out
// or are zero (common in STL files) give no direction, so the winding
// decides then too instead of hiding the triangle.
Vec3 FaceNormal(const std::vector<Vec3>& points, const std::vector<Vec3>* normals, uint32_t a, uint32_t b,
                uint32_t c) {
  if (normals != nullptr) {
    const Vec3 &na = (*normals)[a], &nb = (*normals)[b], &nc = (*normals)[c];
    Vec3 n = Normalize((na[0] + nb[0] + nc[0]) / 3, (na[1] + nb[1] + nc[1]) / 3, (na[2] + nb[2] + nc[2]) / 3);
    if (n[0] != 0 || n[1] != 0 || n[2] != 0) {
      if (!std::isnan(n[0]) && !std::isnan(n[1]) && !std::isnan(n[2])) return n;
    }
  }
  const Vec3 &q0 = points[a], &q1 = points[b], &q2 = points[c];
  const Vec3 e1{q1[0] - q0[0], q1[1] - q0[1], q1[2] - q0[2]};
  const Vec3 e2{q2[0] - q0[0], q2[1] - q0[1], q2[2] - q0[2]};
  return Normalize(e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2], e1[0] * e2[1] - e1[1] * e2[0]);
}

}  // namespace

Result<std::string> RenderThumbnail(const Mesh& mesh, int width, int height) {
  return RenderThumbnail(base::Context::Background(), mesh, width, height);
}

Result<std::string> RenderThumbnail(const base::Context& ctx, const Mesh& mesh, int width, int height) {
  auto box = ComputeBoundingBox(mesh.positions);
  if (!box) return Fail(Error::InvalidArgument("Cannot render a thumbnail for an empty mesh"));
  if (width < 1 || height < 1 || width > kMaxThumbnailSide || height > kMaxThumbnailSide) {
    return Fail(Error::InvalidArgument(fmt::format("invalid thumbnail size {}x{}", width, height)));
  }
  double radius = Hypot3(box->size[0], box->size[1], box->size[2]) * 0.5;
  if (radius == 0 || std::isnan(radius)) radius = 1;
  const double scale = kScreenFill * std::min(width, height) / radius;

  Budget budget(ctx);
  const Rotation rotate;
  const size_t vertex_count = mesh.positions.size() / 3;
  std::vector<Vec3> points(vertex_count);
  std::vector<ScreenVertex> screen(vertex_count);
  for (size_t v = 0; v < vertex_count; ++v) {
    if (budget.Spend(1)) return Fail(ctx.Err());
    const double* p = &mesh.positions[3 * v];
    points[v] = rotate(p[0] - box->center[0], p[1] - box->center[1], p[2] - box->center[2]);
    screen[v] = {points[v][0] * scale + width * 0.5, height * 0.5 - points[v][1] * scale, points[v][2]};
  }
  std::vector<Vec3> normals;
  const bool with_normals = mesh.normals && mesh.normals->size() == mesh.positions.size();
  if (with_normals) {
    normals.resize(vertex_count);
    for (size_t v = 0; v < vertex_count; ++v) {
      const double* n = &(*mesh.normals)[3 * v];
      normals[v] = rotate(n[0], n[1], n[2]);
    }
  }

  Canvas canvas(width, height);
  for (size_t t = 0; t + 2 < mesh.indices.size(); t += 3) {
    if (budget.Spend(1)) break;
    const uint32_t a = mesh.indices[t], b = mesh.indices[t + 1], c = mesh.indices[t + 2];
    if (a >= vertex_count || b >= vertex_count || c >= vertex_count) continue;
    // A corner at infinity or not a number would turn the whole rectangle
    // into one triangle; such triangles come only from broken files.
    if (!Finite(screen[a]) || !Finite(screen[b]) || !Finite(screen[c])) continue;
    const Vec3 n = FaceNormal(points, with_normals ? &normals : nullptr, a, b, c);
    if (!(n[2] > 0)) continue;  // back-facing, edge-on or no direction
    const double shade = std::max(0.0, kAmbient + kDiffuse * (kLightDir[0] * n[0] + kLightDir[1] * n[1] + kLightDir[2] * n[2]));
    Rasterize(canvas, screen[a], screen[b], screen[c], {Shaded(kBase.r, shade), Shaded(kBase.g, shade), Shaded(kBase.b, shade)},
              budget);
  }
  // A half-drawn picture would be stored as the file's thumbnail.
  if (budget.Stopped()) return Fail(ctx.Err());
  return imaging::EncodePNG(canvas.pixels, width, height);
}

}  // namespace nuvra::cad
