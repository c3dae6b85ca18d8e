// Curves and surfaces of a STEP model mapped onto the kernel's kinds.
#include <cmath>

#include "cad/kernel/numeric_surfaces.h"
#include "cad/step/step_model.h"

namespace nuvra::cad::step {

namespace {

// A degree or a multiplicity: the number truncated toward zero, kept within
// a range where no conversion overflows.
long long IntOf(double v) {
  // NaN gives 0, and values past ±1e15 are clamped to ±1e15.
  if (std::isnan(v)) return 0;
  if (v > 1e15) return static_cast<long long>(1e15);
  if (v < -1e15) return static_cast<long long>(-1e15);
  return static_cast<long long>(v);
}

const StepValue* ListOrNull(const StepValue* v) { return v && v->IsList() ? v : nullptr; }

}  // namespace

// Returns n + degree + 1 knots for n control points, or nothing when the degree is negative or the
// given knots do not add up to that count.
std::optional<std::vector<double>> MakeKnots(std::string_view kind, size_t n, int degree, const StepValue* mults,
                                             const StepValue* knots) {
  if (degree < 0) return std::nullopt;
  size_t m = n + static_cast<size_t>(degree) + 1;
  std::vector<double> out;
  if (kind == "UNIFORM_CURVE" || kind == "UNIFORM_SURFACE") {
    out.reserve(m);
    // Uniform knots run from -degree upward: n=4, degree=2 gives m=7 knots, -2,-1,0,1,2,3,4.
    for (size_t i = 0; i < m; ++i) out.push_back(static_cast<double>(i) - degree);
    return out;
  }
  if (kind == "B_SPLINE_CURVE_WITH_KNOTS" || kind == "B_SPLINE_SURFACE_WITH_KNOTS") {
    mults = ListOrNull(mults);
    knots = ListOrNull(knots);
    if (!mults || !knots) return std::nullopt;
    // When the two lists differ in length, only the shorter count of pairs is used; a multiplicity
    // of zero or below adds no knot.
    size_t pairs = std::min(mults->list.size(), knots->list.size());
    for (size_t i = 0; i < pairs; ++i) {
      long long k = IntOf(Num(mults->list[i]));
      double value = Num(knots->list[i]);
      // A multiplicity past the expected count already makes the vector
      // wrong; stop before it grows.
      for (long long j = 0; j < k; ++j) {
        if (out.size() > m) return std::nullopt;
        out.push_back(value);
      }
    }
    // The expanded vector must match exactly: multiplicities 3,1,3 over three knots with n=4,
    // degree=2 give the required 7.
    if (out.size() != m) return std::nullopt;
    return out;
  }
  // Bezier, quasi-uniform and any other kind, including an empty one, get clamped knots. degree+1
  // zeros come first, then i-degree up to n-1, then n-degree repeated. n=4, degree=2 gives
  // 0,0,0,1,2,2,2.
  out.reserve(m);
  for (size_t i = 0; i < m; ++i) {
    if (i <= static_cast<size_t>(degree)) {
      out.push_back(0);
    } else if (i < n) {
      out.push_back(static_cast<double>(i) - degree);
    } else {
      out.push_back(static_cast<double>(n) - degree);
    }
  }
  return out;
}

// The parameter span used for revolutions and extrusions: a spline's own range, 0 to the last
// polyline point, one full period for periodic curves, and otherwise a fixed span of ±10000.
std::pair<double, double> CurveRange(const kernel::Curve& c) {
  if (c.Kind() == kernel::CurveKind::kSpline) {
    const auto& s = static_cast<const kernel::SplineCurve&>(c);
    return {s.t0, s.t1};
  }
  if (c.Kind() == kernel::CurveKind::kPolyline) {
    const auto& p = static_cast<const kernel::PolylineCurve&>(c);
    return {0, static_cast<double>(p.pts.size()) - 1};
  }
  if (c.Period() > 0) return {0, c.Period()};
  return {-10000, 10000};
}

// The key is the type of a simple entity, or the part names of a complex one joined by '+', so
// each distinct combination is counted on its own.
void StepModel::CountUnsupported(const StepEntity& e) {
  std::string key = e.type;
  bool first = true;
  for (const auto& [name, list] : e.parts) {
    if (!first) key += '+';
    key += name;
    first = false;
  }
  ++unsupported_[key];
}

std::optional<kernel::NurbsCurve> StepModel::SplineCurve(const StepEntity& e) {
  const StepValue* degree_v = nullptr;
  const StepValue* ctrl = nullptr;
  const StepValue* mults = nullptr;
  const StepValue* knots = nullptr;
  const StepValue* weights = nullptr;
  std::string kind;
  // Simple entities hold the degree at index 1 and control points at 2; the knot form adds
  // multiplicities at 6 and knots at 7.
  if (!e.type.empty()) {
    degree_v = Param(e, 1);
    ctrl = Param(e, 2);
    kind = e.type;
    if (kind == "B_SPLINE_CURVE_WITH_KNOTS") {
      mults = Param(e, 6);
      knots = Param(e, 7);
    }
  } else {
    const auto* b = ParamsOf(e, "B_SPLINE_CURVE");
    degree_v = Param(b, 0);
    ctrl = Param(b, 1);
    if (const auto* k = ParamsOf(e, "B_SPLINE_CURVE_WITH_KNOTS")) {
      mults = Param(k, 0);
      knots = Param(k, 1);
      kind = "B_SPLINE_CURVE_WITH_KNOTS";
    }
    // When several of these parts are present, the last name in this list sets the kind.
    for (const char* name : {"BEZIER_CURVE", "UNIFORM_CURVE", "QUASI_UNIFORM_CURVE"}) {
      if (e.Has(name)) kind = name;
    }
    // Weights are read only from a complex entity's rational part.
    const StepValue* w = Param(ParamsOf(e, "RATIONAL_B_SPLINE_CURVE"), 0);
    if (w && w->IsList()) weights = w;
  }
  kernel::NurbsCurve c;
  if (ctrl && ctrl->IsList()) {
    c.ctrl.reserve(ctrl->list.size());
    for (const StepValue& p : ctrl->list) c.ctrl.push_back(Point(&p));
  }
  long long degree = degree_v ? IntOf(Num(*degree_v)) : 0;
  // At least one control point and a degree from 1 to kMaxSplineDegree are needed; a missing
  // degree reads as 0 and fails here.
  if (c.ctrl.empty() || degree < 1 || degree > kMaxSplineDegree) return std::nullopt;
  c.degree = static_cast<int>(degree);
  auto kv = MakeKnots(kind, c.ctrl.size(), c.degree, mults, knots);
  if (!kv) return std::nullopt;
  c.knots = std::move(*kv);
  // Weights that do not match the control point count are dropped, leaving the curve without
  // weights.
  if (weights && weights->list.size() == c.ctrl.size()) {
    for (const StepValue& w : weights->list) c.weights.push_back(Num(w));
  }
  return c;
}

std::optional<kernel::NurbsSurface> StepModel::SplineSurface(const StepEntity& e) {
  const StepValue *du_v = nullptr, *dv_v = nullptr, *rows = nullptr;
  const StepValue *um = nullptr, *vm = nullptr, *uk = nullptr, *vk = nullptr, *weights = nullptr;
  std::string kind;
  // Simple entities hold the two degrees at indexes 1 and 2 and the control grid at 3; the knot
  // form keeps u and v multiplicities at 8 and 9 and knots at 10 and 11.
  if (!e.type.empty()) {
    du_v = Param(e, 1);
    dv_v = Param(e, 2);
    rows = Param(e, 3);
    kind = e.type;
    if (kind == "B_SPLINE_SURFACE_WITH_KNOTS") {
      um = Param(e, 8);
      vm = Param(e, 9);
      uk = Param(e, 10);
      vk = Param(e, 11);
    }
  } else {
    const auto* b = ParamsOf(e, "B_SPLINE_SURFACE");
    du_v = Param(b, 0);
    dv_v = Param(b, 1);
    rows = Param(b, 2);
    if (const auto* k = ParamsOf(e, "B_SPLINE_SURFACE_WITH_KNOTS")) {
      um = Param(k, 0);
      vm = Param(k, 1);
      uk = Param(k, 2);
      vk = Param(k, 3);
      kind = "B_SPLINE_SURFACE_WITH_KNOTS";
    }
    for (const char* name : {"BEZIER_SURFACE", "UNIFORM_SURFACE", "QUASI_UNIFORM_SURFACE"}) {
      if (e.Has(name)) kind = name;
    }
    weights = ListOrNull(Param(ParamsOf(e, "RATIONAL_B_SPLINE_SURFACE"), 0));
  }
  kernel::NurbsSurface s;
  if (rows && rows->IsList()) {
    s.ctrl.reserve(rows->list.size());
    for (const StepValue& row : rows->list) {
      std::vector<Vec3> r;
      // A row that is not a list becomes an empty row and is not rejected here.
      if (row.IsList()) {
        r.reserve(row.list.size());
        for (const StepValue& p : row.list) r.push_back(Point(&p));
      }
      s.ctrl.push_back(std::move(r));
    }
  }
  long long du = du_v ? IntOf(Num(*du_v)) : 0;
  long long dv = dv_v ? IntOf(Num(*dv_v)) : 0;
  // Only the first row is checked for being non-empty, and its length sets the v count for the v
  // knots.
  if (s.ctrl.empty() || s.ctrl[0].empty() || du < 1 || dv < 1 || du > kMaxSplineDegree || dv > kMaxSplineDegree) {
    return std::nullopt;
  }
  s.du = static_cast<int>(du);
  s.dv = static_cast<int>(dv);
  auto ukv = MakeKnots(kind, s.ctrl.size(), s.du, um, uk);
  auto vkv = MakeKnots(kind, s.ctrl[0].size(), s.dv, vm, vk);
  if (!ukv || !vkv) return std::nullopt;
  s.uk = std::move(*ukv);
  s.vk = std::move(*vkv);
  // Weights are kept only when their row count matches and every row has the first control row's
  // length.
  if (weights && weights->list.size() == s.ctrl.size()) {
    bool fits = true;
    for (const StepValue& row : weights->list) {
      if (!row.IsList() || row.list.size() != s.ctrl[0].size()) fits = false;
    }
    if (fits) {
      for (const StepValue& row : weights->list) {
        std::vector<double> w;
        for (const StepValue& x : row.list) w.push_back(Num(x));
        s.weights.push_back(std::move(w));
      }
    }
  }
  return s;
}

namespace {

// Curves that stand for their basis curve (the second parameter).
bool IsCurveReference(std::string_view t) {
  return t == "SURFACE_CURVE" || t == "SEAM_CURVE" || t == "INTERSECTION_CURVE" || t == "BOUNDED_SURFACE_CURVE" ||
         t == "TRIMMED_CURVE";
}

// Surfaces that stand for their basis surface (the second parameter).
bool IsSurfaceReference(std::string_view t) {
  return t == "RECTANGULAR_TRIMMED_SURFACE" || t == "CURVE_BOUNDED_SURFACE";
}

}  // namespace

// Results are memoized by entity id, nulls included.
CurvePtr StepModel::CurveOf(const StepValue* v) {
  const StepEntity* e = Resolve(v);
  if (!e) return nullptr;
  auto it = curves_.find(e->id);
  if (it != curves_.end()) return it->second;
  if (!IsCurveReference(e->type)) {
    CurvePtr c = BuildCurve(*e);
    return curves_.insert_or_assign(e->id, std::move(c)).first->second;
  }
  // Curves that stand for their basis are followed in a loop, so no chain in
  // a file can exhaust the stack. None stands in for each link while the
  // chain is walked: a chain that comes back on itself is none.
  std::vector<int64_t> chain;
  CurvePtr c;
  for (;;) {
    chain.push_back(e->id);
    curves_[e->id] = nullptr;
    if (!IsCurveReference(e->type)) {
      c = BuildCurve(*e);
      break;
    }
    // The basis curve is parameter 1 of each referencing type.
    const StepEntity* next = Resolve(Param(*e, 1));
    if (!next) break;
    if (auto found = curves_.find(next->id); found != curves_.end()) {
      c = found->second;
      break;
    }
    e = next;
  }
  // Every link of the chain shares the curve it ends at.
  for (int64_t id : chain) curves_[id] = c;
  return c;
}

CurvePtr StepModel::BuildCurve(const StepEntity& e) {
  const std::string& t = e.type;
  // A line takes its point from parameter 1 and its direction from parameter 2, which a VECTOR
  // scales by its magnitude.
  if (t == "LINE") return std::make_shared<kernel::LineCurve>(Point(Param(e, 1)), Direction(Param(e, 2)));
  if (t == "CIRCLE") {
    const StepValue* r = Param(e, 2);
    return std::make_shared<kernel::CircleCurve>(FrameOf(Param(e, 1)), r ? Num(*r) : 0);
  }
  if (t == "ELLIPSE") {
    const StepValue* a = Param(e, 2);
    const StepValue* b = Param(e, 3);
    return std::make_shared<kernel::EllipseCurve>(FrameOf(Param(e, 1)), a ? Num(*a) : 0, b ? Num(*b) : 0);
  }
  if (t == "POLYLINE") {
    std::vector<Vec3> pts;
    const StepValue* list = Param(e, 1);
    if (list && list->IsList()) {
      for (const StepValue& p : list->list) pts.push_back(Point(&p));
    }
    return std::make_shared<kernel::PolylineCurve>(std::move(pts));
  }
  if (e.Has("B_SPLINE_CURVE_WITH_KNOTS") || e.Has("B_SPLINE_CURVE") || t == "BEZIER_CURVE" || t == "UNIFORM_CURVE" ||
      t == "QUASI_UNIFORM_CURVE") {
    if (auto n = SplineCurve(e)) return kernel::NewSplineCurve(std::make_shared<const kernel::NurbsCurve>(std::move(*n)));
    return nullptr;
  }
  // Unknown curve types are counted for the unsupported log and give no curve.
  CountUnsupported(e);
  return nullptr;
}

SurfacePtr StepModel::SurfaceOf(const StepValue* v) {
  const StepEntity* e = Resolve(v);
  if (!e) return nullptr;
  auto it = surfaces_.find(e->id);
  // Memoized by entity id, nulls included; the entry also remembers how many offsets the surface
  // already wraps.
  if (it != surfaces_.end()) return it->second.s;
  if (e->type != "OFFSET_SURFACE" && !IsSurfaceReference(e->type)) {
    SurfacePtr s = BuildSurface(*e);
    return surfaces_.insert_or_assign(e->id, SurfaceEntry{std::move(s), 0}).first->second.s;
  }
  // Offset and trimmed surfaces are followed in a loop down to the surface
  // they wrap, so no chain in a file can exhaust the stack; none stands in
  // for each link meanwhile, so a chain that comes back on itself is none.
  // The wrappers are then built from the inside out.
  struct Link {
    int64_t id;
    bool offset;
    double dist;
  };
  std::vector<Link> chain;
  SurfaceEntry inner;
  for (;;) {
    surfaces_[e->id] = SurfaceEntry{};
    bool offset = e->type == "OFFSET_SURFACE";
    if (!offset && !IsSurfaceReference(e->type)) {
      inner.s = BuildSurface(*e);
      surfaces_[e->id] = inner;
      break;
    }
    const StepValue* d = Param(*e, 2);
    // Only offset links record a distance, taken from parameter 2; trimmed and bounded links carry
    // none.
    chain.push_back({e->id, offset, (offset && d) ? Num(*d) : 0.0});
    const StepEntity* next = Resolve(Param(*e, 1));
    if (!next) break;
    if (auto found = surfaces_.find(next->id); found != surfaces_.end()) {
      inner = found->second;
      break;
    }
    e = next;
  }
  // Links are rebuilt from the innermost outward. Trimmed and bounded links take the inner surface
  // as it is, while offset links wrap it.
  for (auto link = chain.rbegin(); link != chain.rend(); ++link) {
    if (inner.s && link->offset) {
      // Deeper nesting than any real model uses is no surface, as in the
      // IGES reader; the kernel folds the levels allowed into one offset.
      if (++inner.offsets > kMaxOffsetNesting) {
        inner = {};
      } else {
        inner.s = std::make_shared<kernel::OffsetSurface>(inner.s, link->dist);
      }
    }
    surfaces_[link->id] = inner;
  }
  return inner.s;
}

SurfacePtr StepModel::BuildSurface(const StepEntity& e) {
  const std::string& t = e.type;
  // A missing parameter reads as 0.
  auto num = [&](size_t i) {
    const StepValue* p = Param(e, i);
    return p ? Num(*p) : 0.0;
  };
  if (t == "PLANE") return std::make_shared<kernel::PlaneSurface>(FrameOf(Param(e, 1)));
  if (t == "CYLINDRICAL_SURFACE") return std::make_shared<kernel::CylinderSurface>(FrameOf(Param(e, 1)), num(2));
  if (t == "CONICAL_SURFACE") {
    // The semi-angle at parameter 3 is in file units, and angle turns it into radians, so its
    // tangent is the slope. In a file whose angles are in degrees, 45 gives a slope of 1.
    return std::make_shared<kernel::ConeSurface>(FrameOf(Param(e, 1)), num(2), std::tan(num(3) * angle));
  }
  if (t == "SPHERICAL_SURFACE") return std::make_shared<kernel::SphereSurface>(FrameOf(Param(e, 1)), num(2));
  if (t == "TOROIDAL_SURFACE" || t == "DEGENERATE_TOROIDAL_SURFACE") {
    return std::make_shared<kernel::TorusSurface>(FrameOf(Param(e, 1)), num(2), num(3));
  }
  if (t == "SURFACE_OF_REVOLUTION") {
    CurvePtr c = CurveOf(Param(e, 1));
    if (!c) return nullptr;
    Frame fr = FrameOf(Param(e, 2));
    auto [t0, t1] = CurveRange(*c);
    // The axis is the origin and z axis of the frame at parameter 2.
    return kernel::NewRevolutionSurface(c, t0, t1, fr.o, fr.z);
  }
  if (t == "SURFACE_OF_LINEAR_EXTRUSION") {
    CurvePtr c = CurveOf(Param(e, 1));
    if (!c) return nullptr;
    auto [t0, t1] = CurveRange(*c);
    // Extruded along the direction at parameter 2, a VECTOR scaled by its magnitude, between
    // -10000 and 10000.
    return kernel::NewExtrusionSurface(c, t0, t1, Direction(Param(e, 2)), -10000, 10000);
  }
  if (e.Has("B_SPLINE_SURFACE_WITH_KNOTS") || e.Has("B_SPLINE_SURFACE") || t == "BEZIER_SURFACE" ||
      t == "UNIFORM_SURFACE" || t == "QUASI_UNIFORM_SURFACE") {
    if (auto n = SplineSurface(e)) return kernel::NewSplineSurface(*n);
    return nullptr;
  }
  // Unknown surface types are counted for the unsupported log and give no surface.
  CountUnsupported(e);
  return nullptr;
}

}  // namespace nuvra::cad::step
