// The boundary-representation walk: edges to polylines, loops to rings,
// faces to triangles on their surfaces, shells and solids to parts.
#include <algorithm>
#include <exception>
#include <set>
#include <stdexcept>
#include <string_view>

#include "cad/step/step_model.h"

namespace nuvra::cad::step {

bool IsSolidType(std::string_view type) {
  static constexpr std::string_view kSolidTypes[] = {"MANIFOLD_SOLID_BREP", "FACETED_BREP", "BREP_WITH_VOIDS",
                                                     "SHELL_BASED_SURFACE_MODEL", "FACE_BASED_SURFACE_MODEL"};
  return std::find(std::begin(kSolidTypes), std::end(kSolidTypes), type) != std::end(kSolidTypes);
}

void PlacePart(const Part& in, const Xform& placement, Part& out) {
  size_t base = out.positions.size() / 3;
  for (size_t i = 0; i + 2 < in.positions.size(); i += 3) {
    Vec3 p = placement.Apply({in.positions[i], in.positions[i + 1], in.positions[i + 2]});
    out.positions.insert(out.positions.end(), {p.x, p.y, p.z});
  }
  if (in.normals) {
    if (!out.normals) out.normals.emplace();
    const auto& n = *in.normals;
    for (size_t i = 0; i + 2 < n.size(); i += 3) {
      Vec3 d = placement.NormalDir({n[i], n[i + 1], n[i + 2]});
      out.normals->insert(out.normals->end(), {d.x, d.y, d.z});
    }
  }
  bool mirrors = placement.Mirrors();
  uint32_t b0 = static_cast<uint32_t>(base);
  for (size_t k = 0; k + 2 < in.indices.size(); k += 3) {
    out.indices.push_back(b0 + in.indices[k]);
    out.indices.push_back(b0 + in.indices[k + (mirrors ? 2 : 1)]);
    out.indices.push_back(b0 + in.indices[k + (mirrors ? 1 : 2)]);
  }
}

const std::vector<Vec3>& StepModel::EdgePoints(const StepEntity& edge) {
  auto it = edges_.find(edge.id);
  if (it != edges_.end()) return it->second;
  Vec3 a = Point(Param(edge, 1));
  Vec3 b = Point(Param(edge, 2));
  bool forward = Flag(Param(edge, 4));
  CurvePtr c = CurveOf(Param(edge, 3));
  std::vector<Vec3> pts;
  if (!c) {
    pts = {a, b};
  } else {
    double t0 = c->Param(a), t1 = c->Param(b), period = c->Period();
    double d = kernel::Dist(a, b), eps = 0.001 * tol.linear;
    if (period <= 0) {
      if (c->Kind() == kernel::CurveKind::kSpline) {
        const auto& s = static_cast<const kernel::SplineCurve&>(*c);
        if (s.closed && d < eps) {
          t0 = s.t0;
          t1 = s.t1;
          if (!forward) std::swap(t0, t1);
        }
      }
    } else if (std::isfinite(t0) && std::isfinite(t1) && std::isfinite(period)) {
      // The whole turns between the two parameters are taken at once, so
      // far-apart parameters cost no loop.
      if (forward) {
        if (t1 <= t0 + 1e-12) t1 += std::ceil((t0 + 1e-12 - t1) / period) * period;
        for (int k = 0; k < 4 && t1 <= t0 + 1e-12; ++k) t1 += period;
        if (!(d < eps) && t1 - t0 > period) t1 -= period;
      } else {
        if (t1 >= t0 - 1e-12) t1 -= std::ceil((t1 - (t0 - 1e-12)) / period) * period;
        for (int k = 0; k < 4 && t1 >= t0 - 1e-12; ++k) t1 -= period;
        if (!(d < eps) && t0 - t1 > period) t1 += period;
      }
    }
    // Past the read's budget of edge points (only a crafted file gets
    // there), edges are straight chords, so memory stays bounded.
    if (edge_points_ < kMaxEdgePoints) {
      pts = kernel::Discretize(*c, t0, t1, tol.linear, tol.angular);
    } else {
      pts = {a, b};
    }
    edge_points_ += pts.size();
    if (pts.size() >= 2) {
      pts.front() = a;
      pts.back() = b;
    }
  }
  return edges_.emplace(edge.id, std::move(pts)).first->second;
}

std::vector<Vec3> StepModel::LoopPoints(const StepValue* v) {
  std::vector<Vec3> ring;
  const StepEntity* loop = Resolve(v);
  if (!loop) return ring;
  const StepValue* list = Param(*loop, 1);
  if (loop->type == "EDGE_LOOP") {
    if (!list || !list->IsList()) return ring;
    size_t seen = 0;
    // A valid loop runs along an edge at most once each way (a seam twice,
    // once each way). One that runs along an edge again in the same
    // direction bounds no face: its face is left out at once, so a loop
    // that lists one edge thousands of times costs no more than the edge.
    std::set<std::pair<int64_t, bool>> used;
    for (const StepValue& el : list->list) {
      // Each new edge finds its vertices' parameters on its curve, which on
      // a long polyline or a spline takes real time: a loop of many edges
      // stops with the context (and its face is left out).
      if (++seen % 64 == 0 && ctx_.Done()) break;
      const StepEntity* e = Resolve(el);
      if (!e) continue;
      const StepEntity* edge = nullptr;
      bool forward = true;
      if (e->type == "ORIENTED_EDGE") {
        edge = Resolve(Param(*e, 3));
        forward = Flag(Param(*e, 4));
      } else if (e->type == "EDGE_CURVE") {
        edge = e;
      }
      if (!edge) continue;
      if (!used.emplace(edge->id, forward).second) throw std::length_error("boundary loop retraces an edge");
      const std::vector<Vec3>& pts = EdgePoints(*edge);
      if (pts.empty()) continue;
      // A loop that lists its edges over and over would grow without end.
      if (ring.size() + pts.size() > kMaxLoopPoints) throw std::length_error("boundary loop too long");
      if (forward) {
        ring.insert(ring.end(), pts.begin(), pts.end() - 1);
      } else {
        ring.insert(ring.end(), pts.rbegin(), pts.rend() - 1);
      }
    }
  } else if (loop->type == "POLY_LOOP") {
    if (list && list->IsList()) {
      for (const StepValue& p : list->list) ring.push_back(Point(&p));
    }
  } else if (loop->type == "VERTEX_LOOP") {
    ring.push_back(Point(list));
  }
  return ring;
}

void StepModel::Face(const StepValue* v, bool reversed, Part& part, const Xform& placement, int depth) {
  const StepEntity* e = Resolve(v);
  if (!e) return;
  if (e->type == "ORIENTED_FACE") {
    if (depth >= kMaxReferenceDepth) return;
    if (!Flag(Param(*e, 3))) reversed = !reversed;
    Face(Param(*e, 2), reversed, part, placement, depth + 1);
    return;
  }
  if (e->type != "ADVANCED_FACE" && e->type != "FACE_SURFACE") return;
  // The same face listed again in one solid would only repeat its triangles.
  if (listed_ && !listed_->faces.emplace(e->id, reversed).second) return;
  if (Full()) return;
  const size_t before = part.indices.size();
  try {
    SurfacePtr s = SurfaceOf(Param(*e, 2));
    if (!s) return;
    bool flip = !Flag(Param(*e, 3));
    std::vector<std::vector<Vec3>> rings;
    const StepValue* bounds = Param(*e, 1);
    if (bounds && bounds->IsList()) {
      // A loop bounds a face once in each direction; listed again it would
      // only add the same ring.
      std::set<std::pair<int64_t, bool>> loops;
      for (const StepValue& b : bounds->list) {
        const StepEntity* bound = Resolve(b);
        if (!bound) continue;
        const StepValue* loop_ref = Param(*bound, 1);
        const StepEntity* loop = Resolve(loop_ref);
        bool loop_forward = Flag(Param(*bound, 2));
        if (loop && !loops.emplace(loop->id, loop_forward).second) continue;
        std::vector<Vec3> ring = LoopPoints(loop_ref);
        if (!loop_forward) std::reverse(ring.begin(), ring.end());
        if (ring.size() >= 2) rings.push_back(std::move(ring));
      }
    }
    // A loop cut short by the context is no boundary.
    if (ctx_.Done()) return;
    kernel::TessellateFace(ctx_, *s, flip != reversed, rings, part, tol.linear, tol.angular, placement);
  } catch (const std::exception& ex) {
    log_.Debug("Face #{} could not be tessellated: {}", e->id, ex.what());
  } catch (...) {
    log_.Debug("Face #{} could not be tessellated: {}", e->id, "unknown failure");
  }
  // Triangles a failing face had already appended stay, and count too.
  triangles_.Add(part.indices.size() - before);
}

// Installs a fresh record of listed faces and shells unless one is in use:
// a solid keeps one over all its shells, a shell read on its own has its own.
class StepModel::ListedScope {
 public:
  explicit ListedScope(StepModel& m) : m_(m), owner_(m.listed_ == nullptr) {
    if (owner_) m_.listed_ = &listed_;
  }
  ~ListedScope() {
    if (owner_) m_.listed_ = nullptr;
  }
  ListedScope(const ListedScope&) = delete;
  ListedScope& operator=(const ListedScope&) = delete;

 private:
  StepModel& m_;
  bool owner_;
  Listed listed_;
};

void StepModel::Shell(const StepValue* v, bool reversed, Part& part, const Xform& placement, int depth) {
  const StepEntity* e = Resolve(v);
  if (!e) return;
  const std::string& t = e->type;
  if (t == "OPEN_SHELL" || t == "CLOSED_SHELL" || t == "CONNECTED_FACE_SET") {
    const StepValue* faces = Param(*e, 1);
    if (!faces || !faces->IsList()) return;
    ListedScope scope(*this);
    if (!listed_->shells.emplace(e->id, reversed).second) return;
    for (const StepValue& f : faces->list) {
      if (ctx_.Done() || Full()) return;
      Face(&f, reversed, part, placement);
    }
  } else if (t == "ORIENTED_OPEN_SHELL" || t == "ORIENTED_CLOSED_SHELL") {
    if (depth >= kMaxReferenceDepth) return;
    if (!Flag(Param(*e, 3))) reversed = !reversed;
    Shell(Param(*e, 2), reversed, part, placement, depth + 1);
  }
}

std::optional<Part> StepModel::Solid(const StepEntity& e, const Xform& placement) {
  // A solid that is one shell is tessellated once per shell: solids that
  // name the same shell (thousands of them, in a crafted file) are placed
  // copies of one tessellation.
  std::pair<int64_t, bool> key{e.id, false};
  if (e.type == "MANIFOLD_SOLID_BREP" || e.type == "FACETED_BREP") {
    if (const StepEntity* shell = Resolve(Param(e, 1))) key = {shell->id, true};
  }
  auto it = solids_.find(key);
  if (it == solids_.end()) {
    // Tessellated once in file units; every instance is a placed copy.
    Part part;
    ListedScope scope(*this);
    const Xform& id = kernel::kIdentityXform;
    const std::string& t = e.type;
    if (t == "MANIFOLD_SOLID_BREP" || t == "FACETED_BREP") {
      Shell(Param(e, 1), false, part, id);
    } else if (t == "BREP_WITH_VOIDS") {
      Shell(Param(e, 1), false, part, id);
      const StepValue* voids = Param(e, 2);
      if (voids && voids->IsList()) {
        for (const StepValue& s : voids->list) Shell(&s, false, part, id);
      }
    } else if (t == "SHELL_BASED_SURFACE_MODEL" || t == "FACE_BASED_SURFACE_MODEL") {
      const StepValue* shells = Param(e, 1);
      if (shells && shells->IsList()) {
        for (const StepValue& s : shells->list) Shell(&s, false, part, id);
      }
    }
    std::optional<Part> result;
    if (!part.indices.empty()) result = std::move(part);
    it = solids_.emplace(key, std::move(result)).first;
  }
  if (!it->second) return std::nullopt;
  Part out;
  PlacePart(*it->second, placement, out);
  return out;
}

}  // namespace nuvra::cad::step
