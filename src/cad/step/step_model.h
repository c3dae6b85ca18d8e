// One read of a STEP model: the parsed file with its units and tolerance,
// points, directions and placements, the curves and surfaces that map onto
// the geometry kernel, and the boundary-representation walk down to the face
// tessellator. Everything stays in the file's units; only the placements
// handed to the face tessellator carry millimetres.
//
// A model belongs to the one task that runs the read. Every lookup that
// follows references is depth-limited or walked in a loop (chains of vertex
// points, of curves that stand for their basis curve and of surfaces that
// wrap their basis surface), so neither a reference cycle nor a long chain
// in a file can exhaust the stack: cycles end in the operation's default.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/context.h"
#include "cad/kernel/curves.h"
#include "cad/kernel/face_tessellation.h"
#include "cad/kernel/geom.h"
#include "cad/kernel/surfaces.h"
#include "cad/mesh.h"
#include "cad/step/step_parse.h"
#include "logx/logger.h"

namespace nuvra::cad::step {

using kernel::CurvePtr;
using kernel::Frame;
using kernel::SurfacePtr;
using kernel::Vec3;
using kernel::Xform;

// The highest spline degree read; nets of a higher degree are no curve or
// surface (the kernel's evaluation holds degree + 1 basis values).
inline constexpr int kMaxSplineDegree = 32;

// How deep references are followed through units, vectors, oriented faces
// and shells before the operation gives its default.
inline constexpr int kMaxReferenceDepth = 64;

// How many offset surfaces may wrap one another before the outer ones are no
// surface; real models nest one or two.
inline constexpr int kMaxOffsetNesting = 8;

// Points of all edge polylines of one read; edges past it are straight.
inline constexpr size_t kMaxEdgePoints = 4'000'000;
// Points of one boundary loop; a face with a longer loop is left out.
inline constexpr size_t kMaxLoopPoints = 1'000'000;

// The entity types read as solids.
bool IsSolidType(std::string_view type);

// A clamped uniform, uniform or explicit knot vector of n + degree + 1
// knots, or none.
std::optional<std::vector<double>> MakeKnots(std::string_view kind, size_t n, int degree, const StepValue* mults,
                                             const StepValue* knots);

// The parameter range a surface of revolution or extrusion sweeps.
std::pair<double, double> CurveRange(const kernel::Curve& c);

// The deflection limits of a model whose box runs from lo to hi.
kernel::Tolerance ModelTolerance(Vec3 lo, Vec3 hi);

class StepModel {
 public:
  StepModel(const StepFile& f, const base::Context& ctx);

  const StepFile& File() const { return f_; }
  const base::Context& Ctx() const { return ctx_; }
  const logx::Logger& Log() const { return log_; }

  // The entity a parameter value refers to, or null.
  const StepEntity* Resolve(const StepValue* v) const;
  const StepEntity* Resolve(const StepValue& v) const { return Resolve(&v); }
  // Parameter i (from 0) of a list, or null beyond its end.
  static const StepValue* Param(const std::optional<StepList>* list, size_t i);
  static const StepValue* Param(const StepEntity& e, size_t i) { return Param(&e.params, i); }
  // e's parameters under the type name: its own for a simple instance of
  // that type, its partial entity's for a complex one.
  static const std::optional<StepList>* ParamsOf(const StepEntity& e, std::string_view name);

  // Units, in millimetres per file unit and radians per angle unit.
  std::pair<bool, double> LengthUnit(const StepEntity* e, int depth = 0);
  double ContextScale(const StepValue* context);
  double GlobalScale();
  double PlaneAngleUnit();
  kernel::Tolerance ComputeTolerance();

  Vec3 Point(const StepValue* v);
  Vec3 Direction(const StepValue* v, int depth = 0);
  Frame FrameOf(const StepValue* v);
  // The transform with the frame's axes as columns and its origin as
  // translation.
  static Xform PlacementOf(const Frame& f);

  CurvePtr CurveOf(const StepValue* v);
  SurfacePtr SurfaceOf(const StepValue* v);
  std::optional<kernel::NurbsCurve> SplineCurve(const StepEntity& e);
  std::optional<kernel::NurbsSurface> SplineSurface(const StepEntity& e);

  // Topology.
  const std::vector<Vec3>& EdgePoints(const StepEntity& edge);
  // Throws when the loop runs along an edge twice in one direction or grows
  // past kMaxLoopPoints: it bounds no face.
  std::vector<Vec3> LoopPoints(const StepValue* v);
  void Face(const StepValue* v, bool reversed, Part& part, const Xform& placement, int depth = 0);
  void Shell(const StepValue* v, bool reversed, Part& part, const Xform& placement, int depth = 0);
  // The solid's triangles under the placement, or none when it has none.
  // Each solid (each shell, for solids of one shell) is tessellated once per
  // read in file units and then placed.
  std::optional<Part> Solid(const StepEntity& e, const Xform& placement);

  // True once the read has tessellated its most triangles: no face is added.
  bool Full() const { return triangles_.Full(); }

  // Type keys of curves and surfaces that were not read, with their counts.
  const std::map<std::string, int>& Unsupported() const { return unsupported_; }

  kernel::Tolerance tol{0.001, 0.5};
  double angle = 1;

 private:
  // A surface with the number of offset surfaces that wrap its innermost
  // basis.
  struct SurfaceEntry {
    SurfacePtr s;
    int offsets = 0;
  };

  using Listed = kernel::ListedEntities;
  class ListedScope;

  void CountUnsupported(const StepEntity& e);
  // The curve or surface of an entity that does not stand for another one.
  CurvePtr BuildCurve(const StepEntity& e);
  SurfacePtr BuildSurface(const StepEntity& e);

  const StepFile& f_;
  base::Context ctx_;
  logx::Logger log_{"StepReader"};
  std::unordered_map<int64_t, Vec3> points_;
  std::unordered_map<int64_t, Frame> frames_;
  std::unordered_map<int64_t, CurvePtr> curves_;
  std::unordered_map<int64_t, SurfaceEntry> surfaces_;
  std::unordered_map<int64_t, std::vector<Vec3>> edges_;
  // Tessellated solids in file units, by solid id, or by shell id (true)
  // for solids that are one shell.
  std::map<std::pair<int64_t, bool>, std::optional<Part>> solids_;
  std::map<std::string, int> unsupported_;
  std::optional<double> global_scale_;
  std::vector<int64_t> unit_path_;  // conversion-based units being resolved
  size_t edge_points_ = 0;
  kernel::ReadTriangles triangles_;
  Listed* listed_ = nullptr;
};

// The flag of an orientation or same_sense parameter: false only for .F.
bool Flag(const StepValue* v);

// Appends the part's triangles carried by the placement to out.
void PlacePart(const Part& in, const Xform& placement, Part& out);

}  // namespace nuvra::cad::step
