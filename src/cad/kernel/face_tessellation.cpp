#include "cad/kernel/face_tessellation.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "cad/kernel/densify.h"
#include "cad/kernel/earcut.h"
#include "cad/kernel/uv_polygons.h"

namespace nuvra::cad::kernel {

namespace {

// Points of a face whose normals are computed whatever the context says.
constexpr size_t kFinishedPoints = 2048;

}  // namespace

void TessellateFace(const base::Context& ctx, const Surface& s, bool reversed,
                    const std::vector<std::vector<Vec3>>& loops, Part& part, double lin_tol, double ang_tol,
                    const Xform& placement) {
  double sign = reversed ? -1 : 1;
  std::vector<UvPolygon> polys;
  if (!loops.empty()) {
    polys = BuildUVPolygons(ctx, s, reversed, loops, lin_tol, ang_tol);
    // Loops whose projection the context cut short are no boundary.
    if (ctx.Done()) return;
  }
  if (polys.empty() || SeamOnly(s, polys)) polys = {FullDomain(s, lin_tol, ang_tol)};
  std::vector<double> areas;
  std::vector<size_t> order(polys.size());
  for (size_t i = 0; i < polys.size(); ++i) {
    order[i] = i;
    areas.push_back(PolygonArea(polys[i]));
  }
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return areas[a] > areas[b]; });
  std::vector<UvPolygon> sorted;
  for (size_t i : order) sorted.push_back(std::move(polys[i]));
  auto [su, sv] = UvScale(s, sorted.front());

  FaceState st;
  std::vector<uint32_t> holes;
  for (size_t k = 0; k < sorted.size(); ++k) {
    if (k > 0) holes.push_back(static_cast<uint32_t>(st.points.size()));
    for (const UvPoint& q : sorted[k]) {
      st.points.push_back(q);
      st.coords.push_back(q.u * su);
      st.coords.push_back(q.v * sv);
    }
  }
  st.triangles = Earcut(st.coords, holes, ctx);
  if (st.triangles.empty()) return;
  if (!s.Planar()) st = Densify(ctx, s, sorted, su, sv, lin_tol, ang_tol, std::move(st));

  size_t base = part.positions.size() / 3;
  // Indices are 32-bit: a part that would outgrow them takes no more faces.
  if (base + st.points.size() > std::numeric_limits<uint32_t>::max()) return;
  const auto& pts = st.points;
  std::vector<Vec3> normals;
  normals.reserve(pts.size());
  for (size_t i = 0; i < pts.size(); ++i) {
    // A normal costs several evaluations of a spline surface, so a refined
    // face of hundreds of thousands of points takes seconds more: once the
    // context has ended such a face is left out. Ordinary faces are always
    // finished, so a cancelled refinement still gives its triangles.
    if (i >= kFinishedPoints && i % 1024 == 0 && ctx.Done()) return;
    normals.push_back(Scale(s.Normal(pts[i].u, pts[i].v), sign));
  }

  auto& tris = st.triangles;
  for (size_t k = 0; k + 2 < tris.size(); k += 3) {
    uint32_t a = tris[k], b = tris[k + 1], c = tris[k + 2];
    Vec3 area = Cross(pts[b].p - pts[a].p, pts[c].p - pts[a].p);
    if (Dot(normals[a] + normals[b] + normals[c], area) < 0) std::swap(tris[k + 1], tris[k + 2]);
  }
  auto unusable = [](Vec3 n) { return std::isnan(n.x) || Norm(n) < 0.5; };
  bool any = std::any_of(normals.begin(), normals.end(), unusable);
  if (any) {
    std::vector<char> bad(pts.size());
    for (size_t i = 0; i < pts.size(); ++i) bad[i] = unusable(normals[i]);
    std::vector<Vec3> sums(pts.size());
    for (size_t k = 0; k + 2 < tris.size(); k += 3) {
      uint32_t a = tris[k], b = tris[k + 1], c = tris[k + 2];
      Vec3 area = Cross(pts[b].p - pts[a].p, pts[c].p - pts[a].p);
      for (uint32_t corner : {a, b, c}) {
        if (bad[corner]) sums[corner] = sums[corner] + area;
      }
    }
    for (size_t i = 0; i < pts.size(); ++i) {
      if (bad[i]) normals[i] = Unit(sums[i]);
    }
  }

  if (!part.normals) part.normals.emplace();
  auto& out_n = *part.normals;
  for (size_t i = 0; i < pts.size(); ++i) {
    Vec3 p = placement.Apply(pts[i].p);
    Vec3 n = placement.NormalDir(normals[i]);
    part.positions.insert(part.positions.end(), {p.x, p.y, p.z});
    out_n.insert(out_n.end(), {n.x, n.y, n.z});
  }
  bool mirrors = placement.Mirrors();
  uint32_t b0 = static_cast<uint32_t>(base);
  for (size_t k = 0; k + 2 < tris.size(); k += 3) {
    uint32_t a = tris[k], b = tris[k + 1], c = tris[k + 2];
    if (pts[a].p == pts[b].p || pts[b].p == pts[c].p || pts[a].p == pts[c].p) continue;
    part.indices.push_back(b0 + a);
    if (mirrors) {
      part.indices.push_back(b0 + c);
      part.indices.push_back(b0 + b);
    } else {
      part.indices.push_back(b0 + b);
      part.indices.push_back(b0 + c);
    }
  }
}

}  // namespace nuvra::cad::kernel
