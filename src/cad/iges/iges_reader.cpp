/*
 * Turns IGES bytes into triangle parts: ParseIges splits the file, an IgesModel wraps it, and
 * ModelTolerance sizes the kernel tolerance from the box of the file's points before any face is
 * built. That pass must come first, because it reads every entry's parameters, so a file whose
 * lists overread is known and fails whole. Each entry is then taken in directory order and
 * tessellated by type into its own part, scaled from file units to millimetres.
 * ParameterSpaceCurves and ReferencedByShells mark the entries the other passes leave out or leave
 * to their owners.
 */
#include "cad/iges/iges_reader.h"

#include <cmath>
#include <limits>

#include "cad/iges/iges_model.h"
#include "cad/tessellate.h"

namespace nuvra::cad::iges {

using namespace kernel;

namespace {

// Minimum and maximum that pass a NaN through, so that a broken coordinate
// gives the default tolerance instead of a made-up box.
double Lo(double a, double b) { return (std::isnan(a) || std::isnan(b)) ? NAN : std::min(a, b); }
double Hi(double a, double b) { return (std::isnan(a) || std::isnan(b)) ? NAN : std::max(a, b); }

// Starts inverted so the first Add sets both corners; a box that gets no point keeps hi - lo at
// minus infinity.
struct Box {
  Vec3 lo{INFINITY, INFINITY, INFINITY}, hi{-INFINITY, -INFINITY, -INFINITY};
  void Add(Vec3 p) {
    lo = {Lo(lo.x, p.x), Lo(lo.y, p.y), Lo(lo.z, p.z)};
    hi = {Hi(hi.x, p.x), Hi(hi.y, p.y), Hi(hi.z, p.z)};
  }
};

// Built once and returned by reference to both overread checks in ReadIges.
const Error& OverlappingParameters() {
  static const Error error("not a readable IGES file: its entries' parameter lists overlap too far");
  return error;
}

// Type 108 qualifies here but is held back in ReadIges when its form is 0.
bool IsStandaloneSurface(int64_t typ) {
  switch (typ) {
    case 108: case 118: case 120: case 122: case 128: case 140:
    case 190: case 192: case 194: case 196: case 198:
      return true;
    default:
      return false;
  }
}

}  // namespace

// Follows composite curves (102) to their members, down to kMaxCurveDepth.
std::set<int64_t> ParameterSpaceCurves(IgesModel& m) {
  std::set<int64_t> out;
  auto add = [&](auto& self, int64_t de, int depth) -> void {
    // Inserting before Get means a cycle or a repeated reference stops at once.
    if (de <= 0 || depth > kMaxCurveDepth || !out.insert(de).second) return;
    IgesEntity* e = m.Get(de);
    if (!e || e->typ != 102) return;
    size_t n = static_cast<size_t>(std::clamp<int64_t>(e->I(0), 0, static_cast<int64_t>(e->Count())));
    for (size_t k = 0; k < n; ++k) self(self, e->I(1 + k), depth + 1);
  };
  for (int64_t de : m.File().order) {
    IgesEntity* e = m.Get(de);
    if (!e) continue;
    if (e->typ == 142) {
      add(add, e->I(2), 0);
    } else if (e->typ == 141) {
      size_t curves = static_cast<size_t>(std::clamp<int64_t>(e->I(3), 0, static_cast<int64_t>(e->Count())));
      // Each boundary record is three fields and then its k curves: with I(at + 2) = 2 the curves
      // sit at at + 3 and at + 4, and the next record starts at at + 5.
      size_t at = 4;
      for (size_t c = 0; c < curves && at < e->Count(); ++c) {
        size_t k = static_cast<size_t>(std::clamp<int64_t>(e->I(at + 2), 0, static_cast<int64_t>(e->Count())));
        for (size_t j = 0; j < k; ++j) add(add, e->I(at + 3 + j), 0);
        at += k + 3;
      }
    } else if (e->typ == 508) {
      size_t edges = static_cast<size_t>(std::clamp<int64_t>(e->I(0), 0, static_cast<int64_t>(e->Count())));
      size_t at = 1;
      for (size_t k = 0; k < edges && at < e->Count(); ++k) {
        size_t kc = static_cast<size_t>(std::clamp<int64_t>(e->I(at + 4), 0, static_cast<int64_t>(e->Count())));
        // Each parameter-space curve: its iso-parametric flag, then the curve.
        for (size_t j = 0; j < kc; ++j) add(add, e->I(at + 6 + 2 * j), 0);
        // An edge record is five fields and then kc pairs, so kc = 1 moves the next record to at +
        // 7.
        at += 5 + 2 * kc;
      }
    }
  }
  return out;
}

kernel::Tolerance ModelTolerance(IgesModel& m) {
  Box box;
  // Every entity of these types counts, whatever its use flag, except the
  // curves that faces name as their parameter-plane images: B-rep writers
  // put those in degrees or other parameter ranges, which would set the
  // tolerance by the parameter range instead of the model's size.
  std::set<int64_t> parametric = ParameterSpaceCurves(m);
  for (int64_t de : m.File().order) {
    IgesEntity* e = m.Get(de);
    if (!e || parametric.contains(de)) continue;
    switch (e->typ) {
      case 100: {
        Xform p = m.Matrix(*e);
        // Radius is centre (F1, F2) to start (F3, F4); the two corners cover the whole circle at
        // height F(0). A centre of (0, 0) and a start of (3, 4) give r = 5, with corners (5, 5)
        // and (-5, -5).
        double r = std::hypot(e->F(3) - e->F(1), e->F(4) - e->F(2));
        box.Add(p.Apply({e->F(1) + r, e->F(2) + r, e->F(0)}));
        box.Add(p.Apply({e->F(1) - r, e->F(2) - r, e->F(0)}));
        break;
      }
      case 106:
        for (const CurveSegment& s : m.CurveSegments(de, 0)) {
          box.Add(s.c->Eval(s.t0));
          box.Add(s.c->Eval(s.t1));
        }
        break;
      case 110: {
        Xform p = m.Matrix(*e);
        box.Add(p.Apply({e->F(0), e->F(1), e->F(2)}));
        box.Add(p.Apply({e->F(3), e->F(4), e->F(5)}));
        break;
      }
      case 116: box.Add(m.Matrix(*e).Apply({e->F(0), e->F(1), e->F(2)})); break;
      case 126: {
        int64_t k = e->I(0), mm = e->I(1);
        // Counts are checked against the list before the size sums, so 5 * kk cannot wrap.
        if (k < 0 || mm < 0 || static_cast<uint64_t>(k) > e->Count() || static_cast<uint64_t>(mm) > e->Count()) break;
        size_t kk = static_cast<size_t>(k), md = static_cast<size_t>(mm);
        if (md + 5 * kk + 12 > e->Count()) break;
        Xform p = m.Matrix(*e);
        for (size_t j = 0; j <= kk; ++j) {
          // Control points follow the knots and weights; with k = 1 and m = 1, point 0 starts at
          // parameter index 12.
          size_t b = 2 * kk + md + 9 + 3 * j;
          box.Add(p.Apply({e->F(b), e->F(b + 1), e->F(b + 2)}));
        }
        break;
      }
      case 128: {
        auto n = m.NurbsSurfaceOf(*e);
        if (!n) break;
        Xform p = m.Matrix(*e);
        for (const auto& row : n->ctrl) {
          for (Vec3 q : row) box.Add(p.Apply(q));
        }
        break;
      }
      case 502: {
        size_t n = static_cast<size_t>(std::clamp<int64_t>(e->I(0), 0, static_cast<int64_t>(e->Count())));
        for (size_t k = 1; k <= n; ++k) box.Add(m.Vertex(de, static_cast<int64_t>(k)));
        break;
      }
      default: break;
    }
  }
  // Mean of the three extents: a 10 by 20 by 30 box gives 20 and a tolerance of 0.02. An empty box
  // gives minus infinity and a NaN coordinate gives NaN; both fail x > 0 and fall back to 1.
  double x = ((box.hi.x - box.lo.x) + (box.hi.y - box.lo.y) + (box.hi.z - box.lo.z)) / 3;
  if (!(x > 0) || std::isinf(x)) x = 1;
  return {0.001 * x, 0.5};
}

std::set<int64_t> ReferencedByShells(IgesModel& m) {
  std::set<int64_t> out;
  for (int64_t de : m.File().order) {
    IgesEntity* e = m.Get(de);
    if (!e || e->typ != 186) continue;
    // Parameter 1 is the outer shell, and the I(2) void shells come at every other index from 3.
    out.insert(e->I(0));
    size_t n = static_cast<size_t>(std::clamp<int64_t>(e->I(2), 0, static_cast<int64_t>(e->Count())));
    for (size_t j = 0; j < n; ++j) out.insert(e->I(3 + 2 * j));
  }
  return out;
}

Result<std::vector<Part>> ReadIges(const base::Context& ctx, std::span<const uint8_t> data) {
  auto file = ParseIges(data);
  if (!file) return std::unexpected(file.error());
  IgesModel m(*file, ctx);
  // The tolerance pass reads every entry's parameters: past it, a file whose
  // entries overread their lines is known, and fails whole rather than
  // giving the parts whose lists happened to come first.
  m.tol = ModelTolerance(m);
  if (file->overread) return std::unexpected(OverlappingParameters());
  Xform placement;
  // Diagonal scale by millimetres per file unit, e.g. 25.4 for an inch file.
  placement.m = {{{file->unit, 0, 0}, {0, file->unit, 0}, {0, 0, file->unit}}};
  std::set<int64_t> owned = ReferencedByShells(m);
  std::vector<Part> parts;
  const std::vector<int64_t> order = file->order;
  for (int64_t de : order) {
    // Parts built before the context ends or the triangle budget fills are still returned.
    if (ctx.Done() || m.Full()) break;
    IgesEntity* e = m.Get(de);
    if (!e || e->blank == 1) continue;
    Part part;
    if (IsStandaloneSurface(e->typ)) {
      // Read only when the subordinate flag is not 1 and the use flag is 0.
      if (e->subord != 1 && e->use == 0 && (e->typ != 108 || e->form != 0)) {
        if (SurfacePtr s = m.Surface(de)) m.Tessellate(*s, m.SurfaceReversed(de), {}, part, de, placement);
      }
    } else if (e->typ == 143) {
      if (e->subord != 1) m.Bounded(*e, part, placement);
    } else if (e->typ == 144) {
      if (e->subord != 1) m.Trimmed(*e, part, placement);
    } else if (e->typ == 186) {
      m.Msbo(*e, part, placement);
    } else if (e->typ == 514) {
      // Shells named by a solid are read through Msbo, so only free shells are read here.
      if (!owned.contains(de)) m.Shell(e, false, part, placement);
    }
    if (!part.indices.empty()) parts.push_back(std::move(part));
  }
  if (file->overread) return std::unexpected(OverlappingParameters());
  if (parts.empty()) return std::unexpected(NoTessellatedGeometry());
  return parts;
}

}  // namespace nuvra::cad::iges
