// Trimmed and bounded surfaces and the B-rep solids, shells, faces, loops,
// edges and vertices, down to one face tessellator call per face.
#include <algorithm>
#include <array>
#include <exception>
#include <set>

#include "cad/iges/iges_model.h"

namespace nuvra::cad::iges {

using namespace kernel;

namespace {

// Parameter k (from 0) as a count, at most the entity's parameter count.
size_t CappedCount(const IgesEntity& e, size_t k) {
  return static_cast<size_t>(std::clamp<int64_t>(e.I(k), 0, static_cast<int64_t>(e.Count())));
}

void DropClosingPoint(Loop& loop, double lin_tol) {
  if (loop.size() > 1 && Dist(loop.back(), loop.front()) < lin_tol) loop.pop_back();
}

}  // namespace

void IgesModel::Tessellate(const kernel::Surface& s, bool reversed, const std::vector<Loop>& loops, Part& part,
                           int64_t de, const Xform& placement) {
  if (Full()) return;
  const size_t before = part.indices.size();
  try {
    TessellateFace(ctx_, s, reversed, loops, part, tol.linear, tol.angular, placement);
  } catch (const std::exception& ex) {
    log_.Debug("IGES face {} could not be tessellated: {}", de, ex.what());
  } catch (...) {
    log_.Debug("IGES face {} could not be tessellated: {}", de, "unknown failure");
  }
  // Triangles a failing face had already appended stay, and count too.
  triangles_.Add(part.indices.size() - before);
}

Loop IgesModel::BoundaryLoop(int64_t de, const kernel::Surface* s) {
  IgesEntity* e = Get(de);
  if (!e) return {};
  Loop loop;
  if (e->typ == 142) {
    if (e->I(3) > 0) loop = CurvePoints(e->I(3));
    if (loop.size() < 2 && e->I(2) > 0 && s) {
      for (Vec3 q : CurvePoints(e->I(2))) loop.push_back(s->Eval(q.x, q.y));
    }
  } else {
    loop = CurvePoints(de);
  }
  DropClosingPoint(loop, tol.linear);
  return loop;
}

void IgesModel::Trimmed(const IgesEntity& e, Part& part, const Xform& placement) {
  SurfacePtr s = Surface(e.I(0));
  if (!s) return;
  std::vector<Loop> loops;
  if (e.I(1) != 0 && e.I(3) > 0) {
    Loop l = BoundaryLoop(e.I(3), s.get());
    if (l.size() > 1) loops.push_back(std::move(l));
  }
  size_t n2 = std::min(CappedCount(e, 2), e.Count());
  // A boundary named again bounds nothing new.
  std::set<int64_t> named{e.I(3)};
  for (size_t k = 0; k < n2 && 4 + k < e.Count(); ++k) {
    if (!named.insert(e.I(4 + k)).second) continue;
    Loop l = BoundaryLoop(e.I(4 + k), s.get());
    if (l.size() > 1) loops.push_back(std::move(l));
  }
  Xform own = Matrix(e);
  if (!(own == kIdentityXform)) {
    s = std::make_shared<XformSurface>(s, own);
    for (Loop& l : loops) {
      for (Vec3& q : l) q = own.Apply(q);
    }
  }
  Tessellate(*s, SurfaceReversed(e.I(0)), loops, part, e.de, placement);
}

void IgesModel::Bounded(const IgesEntity& e, Part& part, const Xform& placement) {
  SurfacePtr s = Surface(e.I(1));
  if (!s) return;
  std::vector<Loop> loops;
  size_t n = CappedCount(e, 2);
  std::set<int64_t> named;  // a boundary named again bounds nothing new
  for (size_t b = 0; b < n; ++b) {
    IgesEntity* bd = Get(e.I(3 + b));
    if (!bd || bd->typ != 141 || !named.insert(bd->de).second) continue;
    Loop loop;
    size_t curves = CappedCount(*bd, 3);
    size_t at = 4;  // parameter 5
    for (size_t c = 0; c < curves && at < bd->Count(); ++c) {
      std::vector<Vec3> pts = CurvePoints(bd->I(at));
      if (bd->I(at + 1) == 2) std::reverse(pts.begin(), pts.end());
      size_t from = (c > 0 && !pts.empty()) ? 1 : 0;
      for (size_t k = from; k < pts.size() && loop.size() < kMaxLoopPoints; ++k) loop.push_back(pts[k]);
      int64_t kc = std::clamp<int64_t>(bd->I(at + 2), 0, static_cast<int64_t>(bd->Count()));
      at += static_cast<size_t>(kc) + 3;
    }
    DropClosingPoint(loop, tol.linear);
    if (loop.size() > 1) loops.push_back(std::move(loop));
  }
  Tessellate(*s, SurfaceReversed(e.I(1)), loops, part, e.de, placement);
}

void IgesModel::Msbo(const IgesEntity& e, Part& part, const Xform& placement) {
  // One record of listed shells and faces for the whole solid: a shell or
  // face named again in the same orientation would only repeat triangles.
  Listed listed;
  Shell(Get(e.I(0)), e.I(1) != 1, part, placement, &listed);
  size_t n = CappedCount(e, 2);
  for (size_t j = 0; j < n && 3 + 2 * j < e.Count(); ++j) {
    if (ctx_.Done() || Full()) return;
    Shell(Get(e.I(3 + 2 * j)), e.I(4 + 2 * j) != 1, part, placement, &listed);
  }
}

void IgesModel::Shell(IgesEntity* e, bool flip, Part& part, const Xform& placement, Listed* listed) {
  if (!e || e->typ != 514) return;
  Listed own;
  if (!listed) listed = &own;
  if (!listed->shells.emplace(e->de, flip).second) return;
  size_t n = CappedCount(*e, 0);
  for (size_t i = 0; i < n && 1 + 2 * i < e->Count(); ++i) {
    if (ctx_.Done() || Full()) return;
    IgesEntity* face = Get(e->I(1 + 2 * i));
    bool face_flip = flip != (e->I(2 + 2 * i) != 1);
    if (face && !listed->faces.emplace(face->de, face_flip).second) continue;
    Face(face, face_flip, part, placement);
  }
}

void IgesModel::Face(IgesEntity* e, bool flip, Part& part, const Xform& placement) {
  if (!e || e->typ != 510) return;
  const int64_t de = e->de;
  const int64_t surf = e->I(0);
  SurfacePtr s = Surface(surf);
  if (!s) return;
  size_t n = CappedCount(*e, 1);
  std::vector<int64_t> loop_ptrs;
  for (size_t k = 0; k < n && 3 + k < e->Count(); ++k) loop_ptrs.push_back(e->I(3 + k));
  std::vector<Loop> loops;
  std::set<int64_t> named;  // a loop named again bounds nothing new
  for (int64_t lp : loop_ptrs) {
    IgesEntity* l = Get(lp);
    if (!l || l->typ != 508 || !named.insert(l->de).second) continue;
    Loop loop;
    size_t edges = CappedCount(*l, 0);
    size_t at = 1;  // parameter 2
    // A valid loop runs along an edge at most once each way. One that runs
    // along an edge again in the same direction bounds no face: the face is
    // left out at once, so a loop that names one edge thousands of times
    // costs no more than the edge. A vertex entry is one point and may
    // close the loop, so it may come twice.
    std::set<std::array<int64_t, 3>> used;
    for (size_t k = 0; k < edges && at < l->Count(); ++k) {
      int64_t type = l->I(at), list = l->I(at + 1), index = l->I(at + 2), of = l->I(at + 3);
      int64_t kc = std::clamp<int64_t>(l->I(at + 4), 0, static_cast<int64_t>(l->Count()));
      at += 5 + 2 * static_cast<size_t>(kc);
      if (type != 1 && !used.insert({list, index, of == 1}).second) {
        log_.Debug("IGES face {} could not be tessellated: {}", de, "boundary loop retraces an edge");
        return;
      }
      std::vector<Vec3> pts;
      if (type == 1) {
        pts.push_back(Vertex(list, index));
      } else {
        pts = EdgeListPoints(list, index);
        if (of != 1) std::reverse(pts.begin(), pts.end());
      }
      if (pts.size() > 1) pts.pop_back();
      for (Vec3 q : pts) {
        if (loop.size() >= kMaxLoopPoints) break;
        loop.push_back(q);
      }
    }
    if (loop.size() > 1) loops.push_back(std::move(loop));
  }
  Tessellate(*s, SurfaceReversed(surf) != flip, loops, part, de, placement);
}

std::vector<Vec3> IgesModel::EdgeListPoints(int64_t de, int64_t k) {
  auto key = std::make_pair(de, k);
  if (auto it = edges_.find(key); it != edges_.end()) return it->second;
  IgesEntity* e = Get(de);
  if (!e || k < 1 || k > e->I(0) || !(static_cast<uint64_t>(k) <= e->Count())) return {};
  size_t b = 5 * static_cast<size_t>(k);  // parameter 5k + 1 sits at position 5k
  std::vector<Vec3> pts;
  for (const CurveSegment& s : CurveSegments(e->I(b - 4), 0)) {
    auto seg = Discretize(*s.c, s.t0, s.t1, tol.linear, tol.angular);
    size_t from = pts.empty() ? 0 : 1;
    for (size_t j = from; j < seg.size() && pts.size() < kMaxLoopPoints; ++j) pts.push_back(seg[j]);
  }
  Vec3 start = Vertex(e->I(b - 3), e->I(b - 2)), end = Vertex(e->I(b - 1), e->I(b));
  if (pts.size() < 2) {
    pts = {start, end};
  } else {
    if (Dist(pts.front(), start) > Dist(pts.front(), end) && Dist(pts.back(), end) > Dist(pts.back(), start)) {
      std::reverse(pts.begin(), pts.end());
    }
    pts.front() = start;
    pts.back() = end;
  }
  edges_[key] = pts;
  return pts;
}

Vec3 IgesModel::Vertex(int64_t de, int64_t k) {
  IgesEntity* e = Get(de);
  if (!e || k < 1) return {};
  if (static_cast<uint64_t>(k) > e->Count()) return Matrix(*e).Apply({});
  size_t b = 3 * static_cast<size_t>(k);  // parameter 3k − 1 sits at position 3k − 2
  return Matrix(*e).Apply({e->F(b - 2), e->F(b - 1), e->F(b)});
}

}  // namespace nuvra::cad::iges
