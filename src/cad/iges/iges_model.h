// One read of an IGES model: parameter access through the parsed file,
// transformation-matrix chains, the curves and surfaces that map onto the
// geometry kernel, and the trimmed, bounded and B-rep faces handed to the
// face tessellator. Everything stays in the file's units; only the placement
// handed to the face tessellator carries millimetres.
//
// A model belongs to the one task that runs the read. Reference chains are
// depth-limited or cycle-checked, so loops in a file end in a default.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "base/context.h"
#include "cad/iges/iges_parse.h"
#include "cad/kernel/curves.h"
#include "cad/kernel/face_tessellation.h"
#include "cad/kernel/geom.h"
#include "cad/kernel/surfaces.h"
#include "cad/mesh.h"
#include "logx/logger.h"

namespace nuvra::cad::iges {

using kernel::CurvePtr;
using kernel::SurfacePtr;
using kernel::Vec3;
using kernel::Xform;

// How deep composite and offset curves nest before they read as nothing.
inline constexpr int kMaxCurveDepth = 8;
// How many curve entities one curve read visits; a composition that needs
// more (composites naming composites many times over) reads as nothing.
inline constexpr size_t kMaxCurveVisits = 100'000;
// How many transformation matrices one chain applies; a longer chain (no
// model needs more than a few) stops there.
inline constexpr size_t kMaxMatrixChain = 256;
// How deep offset surfaces nest before they read as no surface.
inline constexpr int kMaxSurfaceDepth = 8;
// The highest spline degree read (the kernel holds degree + 1 basis values).
inline constexpr int64_t kMaxSplineDegree = 32;
// Points of one boundary loop; longer loops are cut here.
inline constexpr size_t kMaxLoopPoints = 1'000'000;

// One kernel curve with the parameter range that belongs to the entity.
struct CurveSegment {
  CurvePtr c;
  double t0 = 0, t1 = 0;
};

using Loop = std::vector<Vec3>;

class IgesModel {
 public:
  IgesModel(IgesFile& f, const base::Context& ctx) : f_(f), ctx_(ctx) {}

  IgesFile& File() { return f_; }
  const base::Context& Ctx() const { return ctx_; }
  kernel::Tolerance tol{0.001, 0.5};

  IgesEntity* Get(int64_t de) { return f_.Get(de); }
  // The entity's placement: its own matrix first, then each matrix's own.
  Xform Matrix(const IgesEntity& e);

  // Curves and surfaces.
  Vec3 Point(int64_t de);
  Vec3 Direction(int64_t de);
  std::vector<CurveSegment> CurveSegments(int64_t de, int depth);
  std::optional<kernel::NurbsCurve> NurbsCurveOf(const IgesEntity& e, double* v0, double* v1);
  std::optional<kernel::NurbsSurface> NurbsSurfaceOf(const IgesEntity& e);
  std::vector<Vec3> CurvePoints(int64_t de);
  SurfacePtr Surface(int64_t de, int depth = 0);
  bool SurfaceReversed(int64_t de, int depth = 0);

  // Faces.
  void Trimmed(const IgesEntity& e, Part& part, const Xform& placement);
  void Bounded(const IgesEntity& e, Part& part, const Xform& placement);
  void Msbo(const IgesEntity& e, Part& part, const Xform& placement);
  using Listed = kernel::ListedEntities;
  // listed: the record of the solid being read; a shell read on its own
  // (null) keeps its own.
  void Shell(IgesEntity* e, bool flip, Part& part, const Xform& placement, Listed* listed = nullptr);
  void Face(IgesEntity* e, bool flip, Part& part, const Xform& placement);
  Loop BoundaryLoop(int64_t de, const kernel::Surface* s);
  std::vector<Vec3> EdgeListPoints(int64_t de, int64_t k);
  Vec3 Vertex(int64_t de, int64_t k);

  // True once the read has tessellated its most triangles: no face is added.
  bool Full() const { return triangles_.Full(); }

  // One face through the face tessellator; a fault ends that face only.
  void Tessellate(const kernel::Surface& s, bool reversed, const std::vector<Loop>& loops, Part& part, int64_t de,
                  const Xform& placement);

 private:
  // CurveSegments with the visits left to this curve read; 0 when spent.
  std::vector<CurveSegment> Segments(int64_t de, int depth, size_t& budget);

  IgesFile& f_;
  const base::Context& ctx_;
  logx::Logger log_{"IgesReader"};
  std::map<std::pair<int64_t, int64_t>, std::vector<Vec3>> edges_;
  // The placement of each matrix pointer walked so far.
  std::map<int64_t, Xform> matrices_;
  kernel::ReadTriangles triangles_;
};

// The model tolerance from the box of the file's points.
kernel::Tolerance ModelTolerance(IgesModel& m);
// The shells that manifold solids name as outer or void shells.
std::set<int64_t> ReferencedByShells(IgesModel& m);

}  // namespace nuvra::cad::iges
