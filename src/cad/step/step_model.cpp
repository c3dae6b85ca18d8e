/*
 * Gives typed access to a parsed STEP file: it resolves references, picks parameters out of simple
 * or complex entities, and turns units, points, directions and placements into plain numbers and
 * frames. Points and frames are cached by entity id in points_ and frames_, and the global length
 * scale is computed once and reused. Length units become millimetres per file unit, and the plane
 * angle unit becomes a factor that file angles are multiplied by. A tolerance is derived from the
 * extent of vertices and curved surfaces. Missing, null or wrong-typed values fall back to zero, a
 * default axis or a unit scale, and reference chains are either bounded by depth or walked in
 * loops, so cyclic files still end.
 */
#include "cad/step/step_model.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace nuvra::cad::step {

namespace {

// Used when a conversion-based angle unit has no positive measure.
constexpr double kDegree = 0.017453292519943295;

bool IsEnum(const StepValue* v) { return v && v->kind == StepValue::Kind::kEnum; }

// Present: the parameter exists and is not $ or *.
bool Present(const StepValue* v) { return v && !v->IsNull(); }

std::string UpperText(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

}  // namespace

// True unless the value is the enum F, so a missing or null value, T, or any other enum all count
// as true.
bool Flag(const StepValue* v) { return !(IsEnum(v) && v->text == "F"); }

kernel::Tolerance ModelTolerance(Vec3 lo, Vec3 hi) {
  // The mean edge of the extent. With no points the extent is infinite, and that, a NaN or a
  // non-positive mean all fall back to 1. Example: a 100×50×30 box gives 60, so the first field is
  // 0.06.
  double e = ((hi.x - lo.x) + (hi.y - lo.y) + (hi.z - lo.z)) / 3;
  if (std::fabs(e) > std::numeric_limits<double>::max() || !(e > 0)) e = 1;
  return {0.001 * e, 0.5};
}

StepModel::StepModel(const StepFile& f, const base::Context& ctx) : f_(f), ctx_(ctx) {}

const StepEntity* StepModel::Resolve(const StepValue* v) const {
  if (!v || v->kind != StepValue::Kind::kRef) return nullptr;
  auto it = f_.entities.find(v->ref);
  return it == f_.entities.end() ? nullptr : &it->second;
}

// Null for a missing list, a list whose optional is empty, or an index past its end.
const StepValue* StepModel::Param(const std::optional<StepList>* list, size_t i) {
  if (!list || !*list || i >= (*list)->size()) return nullptr;
  return &(**list)[i];
}

// A simple entity offers its own parameters only when its type is exactly the name; a complex
// entity offers the named part.
const std::optional<StepList>* StepModel::ParamsOf(const StepEntity& e, std::string_view name) {
  if (!e.type.empty()) return e.type == name ? &e.params : nullptr;
  auto it = e.parts.find(name);
  return it == e.parts.end() ? nullptr : &it->second;
}

// Returns whether e is a length unit and, if so, its millimetres per unit.
std::pair<bool, double> StepModel::LengthUnit(const StepEntity* e, int depth) {
  if (!e || !e->Has("LENGTH_UNIT")) return {false, 0};
  if (const auto* si = ParamsOf(*e, "SI_UNIT")) {
    const StepValue* prefix = Param(si, 0);
    double p = 1;
    if (IsEnum(prefix)) {
      static const std::map<std::string, double, std::less<>> kPrefixes = {
          {"DECI", 0.1}, {"CENTI", 0.01}, {"MILLI", 0.001}, {"MICRO", 1e-6}, {"NANO", 1e-9}, {"KILO", 1000}};
      auto it = kPrefixes.find(prefix->text);
      if (it != kPrefixes.end()) p = it->second;
    }
    // SI lengths are metres times the prefix: no prefix gives 1000, MILLI gives 1. An unlisted
    // prefix counts as no prefix.
    return {true, 1000 * p};
  }
  const auto* conv = ParamsOf(*e, "CONVERSION_BASED_UNIT");
  // A length unit that is neither SI nor conversion-based counts as 1 mm.
  if (!conv) return {true, 1};
  const StepEntity* measure = Resolve(Param(conv, 1));
  if (!measure) return {true, 1};
  const std::optional<StepList>* mp = &measure->params;
  if (!*mp) mp = ParamsOf(*measure, "MEASURE_WITH_UNIT");
  const StepValue* first = Param(mp, 0);
  double value = first ? Num(*first) : 0;
  const StepEntity* unit = Resolve(Param(mp, 1));
  // A unit whose measure leads back to a unit on the way here counts as no
  // length unit, so the name decides.
  bool on_path = std::find(unit_path_.begin(), unit_path_.end(), unit ? unit->id : -1) != unit_path_.end();
  if (unit && unit != e && !on_path && depth < kMaxReferenceDepth) {
    unit_path_.push_back(e->id);
    auto [is_length, mm] = LengthUnit(unit, depth + 1);
    unit_path_.pop_back();
    // The measure's value times its unit's millimetres: an inch given as 25.4 of a millimetre unit
    // gives 25.4 × 1.
    if (is_length) return {true, value * mm};
  }
  const StepValue* name = Param(conv, 0);
  if (name && name->kind == StepValue::Kind::kText) {
    std::string n = UpperText(name->text);
    if (n == "FOOT") return {true, 304.8};
    if (n == "INCH") return {true, 25.4};
  }
  // Otherwise the raw measure value is used as millimetres.
  return {true, value};
}

// The first length unit in the context's unit list wins; a context without one falls back to the
// file-wide scale.
double StepModel::ContextScale(const StepValue* context) {
  const StepEntity* c = Resolve(context);
  if (c) {
    const auto* units = ParamsOf(*c, "GLOBAL_UNIT_ASSIGNED_CONTEXT");
    const StepValue* list = Param(units, 0);
    if (list && list->IsList()) {
      for (const StepValue& u : list->list) {
        auto [is_length, mm] = LengthUnit(Resolve(u));
        if (is_length) return mm;
      }
    }
  }
  return GlobalScale();
}

// The first length unit in file order, else 1; cached after the first call.
double StepModel::GlobalScale() {
  if (global_scale_) return *global_scale_;
  double s = 1;
  for (int64_t id : f_.order) {
    auto [is_length, mm] = LengthUnit(&f_.entities.at(id));
    if (is_length) {
      s = mm;
      break;
    }
  }
  global_scale_ = s;
  return s;
}

// Only the first PLANE_ANGLE_UNIT that is SI or conversion-based decides; SI gives 1, so angles
// are read as radians.
double StepModel::PlaneAngleUnit() {
  for (int64_t id : f_.order) {
    const StepEntity& e = f_.entities.at(id);
    if (!e.Has("PLANE_ANGLE_UNIT")) continue;
    if (ParamsOf(e, "SI_UNIT")) return 1;
    const auto* conv = ParamsOf(e, "CONVERSION_BASED_UNIT");
    if (!conv) continue;
    const StepEntity* measure = Resolve(Param(conv, 1));
    if (!measure) return kDegree;
    const std::optional<StepList>* mp = &measure->params;
    if (!*mp) mp = ParamsOf(*measure, "MEASURE_WITH_UNIT");
    const StepValue* first = Param(mp, 0);
    double v = first ? Num(*first) : 0;
    // The measure's value is taken as the factor, and its own unit is not consulted.
    return v > 0 ? v : kDegree;
  }
  return 1;
}

kernel::Tolerance StepModel::ComputeTolerance() {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  Vec3 lo{kInf, kInf, kInf}, hi{-kInf, -kInf, -kInf};
  // NaN wins in either direction, as it would in the extent it poisons.
  auto lower = [](double a, double b) { return std::isnan(a) || std::isnan(b) ? NAN : std::min(a, b); };
  auto upper = [](double a, double b) { return std::isnan(a) || std::isnan(b) ? NAN : std::max(a, b); };
  // Each point grows the box by r in every direction, so a sphere or cylinder at its frame origin
  // counts by its radius.
  auto widen = [&](Vec3 p, double r) {
    lo = {lower(lo.x, p.x - r), lower(lo.y, p.y - r), lower(lo.z, p.z - r)};
    hi = {upper(hi.x, p.x + r), upper(hi.y, p.y + r), upper(hi.z, p.z + r)};
  };
  for (int64_t id : f_.order) {
    const StepEntity& e = f_.entities.at(id);
    if (e.type == "VERTEX_POINT") {
      widen(Point(Param(e, 1)), 0);
    } else if (e.type == "SPHERICAL_SURFACE" || e.type == "CYLINDRICAL_SURFACE") {
      const StepValue* r = Param(e, 2);
      widen(FrameOf(Param(e, 1)).o, r ? Num(*r) : 0);
    } else if (e.type == "TOROIDAL_SURFACE") {
      const StepValue* a = Param(e, 2);
      const StepValue* b = Param(e, 3);
      // A torus grows by the sum of its two radii.
      widen(FrameOf(Param(e, 1)).o, (a ? Num(*a) : 0) + (b ? Num(*b) : 0));
    }
  }
  return ModelTolerance(lo, hi);
}

namespace {

// The coordinates of a CARTESIAN_POINT; the zero point for any other type.
Vec3 Coordinates(const StepEntity& e) {
  if (e.type != "CARTESIAN_POINT") return {};
  const StepValue* c = StepModel::Param(e, 1);
  double xyz[3] = {0, 0, 0};
  if (c && c->IsList()) {
    // Missing coordinates stay 0, so a 2D point lies at z = 0.
    for (size_t i = 0; i < 3 && i < c->list.size(); ++i) xyz[i] = Num(c->list[i]);
  }
  return {xyz[0], xyz[1], xyz[2]};
}

}  // namespace

Vec3 StepModel::Point(const StepValue* v) {
  const StepEntity* e = Resolve(v);
  if (!e) return {};
  auto it = points_.find(e->id);
  if (it != points_.end()) return it->second;
  // Non-vertex entities are read directly, and anything other than a cartesian point gives the
  // zero point.
  if (e->type != "VERTEX_POINT") return points_.emplace(e->id, Coordinates(*e)).first->second;
  // Vertex points that refer to vertex points are followed in a loop, not by
  // recursion, so no chain in a file can exhaust the stack. The zero point
  // stands in for each link while the chain is walked, so a chain that comes
  // back on itself ends there.
  std::vector<int64_t> chain;
  Vec3 p;
  for (;;) {
    chain.push_back(e->id);
    points_[e->id] = Vec3{};
    // A vertex's point is its parameter 1.
    const StepEntity* next = Resolve(Param(*e, 1));
    if (!next) break;
    if (auto found = points_.find(next->id); found != points_.end()) {
      p = found->second;
      break;
    }
    if (next->type != "VERTEX_POINT") {
      p = points_.emplace(next->id, Coordinates(*next)).first->second;
      break;
    }
    e = next;
  }
  // Every vertex of the chain caches the point the chain ends at.
  for (int64_t id : chain) points_[id] = p;
  return p;
}

// Not cached. DIRECTION ratios are returned as given, unnormalized; a VECTOR gives its direction's
// unit times the magnitude at parameter 2, and anything else gives zero.
Vec3 StepModel::Direction(const StepValue* v, int depth) {
  const StepEntity* e = Resolve(v);
  if (!e) return {};
  if (e->type == "DIRECTION") {
    const StepValue* c = Param(*e, 1);
    double xyz[3] = {0, 0, 0};
    if (c && c->IsList()) {
      for (size_t i = 0; i < 3 && i < c->list.size(); ++i) xyz[i] = Num(c->list[i]);
    }
    return {xyz[0], xyz[1], xyz[2]};
  }
  if (e->type == "VECTOR") {
    // Nested vectors past kMaxReferenceDepth give the zero vector.
    if (depth >= kMaxReferenceDepth) return {};
    const StepValue* m = Param(*e, 2);
    return kernel::Scale(kernel::Unit(Direction(Param(*e, 1), depth + 1)), m ? Num(*m) : 0);
  }
  return {};
}

Frame StepModel::FrameOf(const StepValue* v) {
  const StepEntity* e = Resolve(v);
  if (!e) return Frame{};
  auto it = frames_.find(e->id);
  // Cached by id, so each placement is built once; unknown types cache the default Frame.
  if (it != frames_.end()) return it->second;
  Frame fr;
  if (e->type == "AXIS1_PLACEMENT") {
    Vec3 o = Point(Param(*e, 1));
    const StepValue* a = Param(*e, 2);
    Vec3 axis = Present(a) ? Direction(a) : Vec3{0, 0, 1};
    // An AXIS1 placement has only an axis, so the x direction is any perpendicular to it.
    fr = kernel::NewFrame(o, axis, kernel::AnyPerpendicular(kernel::Unit(axis)));
  } else if (e->type == "AXIS2_PLACEMENT_2D") {
    Vec3 o = Point(Param(*e, 1));
    const StepValue* r = Param(*e, 2);
    // 2D placements keep z fixed and take x from the reference direction, with x as the default.
    fr = kernel::NewFrame(o, {0, 0, 1}, Present(r) ? Direction(r) : Vec3{1, 0, 0});
  } else if (e->type == "AXIS2_PLACEMENT_3D") {
    Vec3 o = Point(Param(*e, 1));
    const StepValue* a = Param(*e, 2);
    const StepValue* r = Param(*e, 3);
    Vec3 axis = Present(a) ? Direction(a) : Vec3{0, 0, 1};
    Vec3 ref;
    if (Present(r)) {
      ref = Direction(r);
    } else {
      Vec3 n = kernel::Unit(axis);
      // Without a reference direction, x is used when the axis lies near z: an axis of (0,0,-1)
      // has |z| = 1 > 0.9 and gets (1,0,0).
      ref = std::fabs(n.z) > 0.9 ? Vec3{1, 0, 0} : kernel::AnyPerpendicular(n);
    }
    fr = kernel::NewFrame(o, axis, ref);
  }
  frames_[e->id] = fr;
  return fr;
}

// The frame's axes become the matrix columns and its origin the translation, so local coordinates
// map into the frame's parent space.
Xform StepModel::PlacementOf(const Frame& f) {
  Xform x;
  x.m = {{{f.x.x, f.y.x, f.z.x}, {f.x.y, f.y.y, f.z.y}, {f.x.z, f.y.z, f.z.z}}};
  x.t = f.o;
  return x;
}

}  // namespace nuvra::cad::step
