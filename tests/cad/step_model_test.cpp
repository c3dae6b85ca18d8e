/*
 * Tests for the STEP model and reader. Each test writes a small DATA section as text and wraps it
 * in a minimal exchange-file frame with Wrap. It then either parses that text into a StepModel
 * through Loaded and queries it, or runs the full ReadStep or Tessellate path through Read.
 * Builders such as Chain, SquareFace, Cube, TwoInstances and CostlySplineFace emit entities at
 * fixed ids, and the tests refer back to those ids with Ref and At. The checks cover units,
 * tolerance, curve and surface construction, edge and face tessellation, orientation,
 * deduplication, assembly placement, very long reference chains and stopping under an ended
 * base::Context.
 */
#include "cad/step/step_model.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "cad/kernel/numeric_surfaces.h"
#include "cad/step/step_reader.h"
#include "cad/tessellate.h"

namespace nuvra::cad::step {
namespace {

// Puts the caller's entity definitions inside an ISO-10303-21 frame with an empty HEADER section,
// so each fragment needs only its own "#id=...;" entries.
std::string Wrap(const std::string& data) { return "ISO-10303-21;\nHEADER;\nENDSEC;\nDATA;\n" + data + "\nENDSEC;\n"; }

// The span borrows s's storage without copying, so s must outlive every use of the span; Read
// keeps the wrapped text in a named local while ReadStep runs.
std::span<const uint8_t> Bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Holds a parsed file and the StepModel built over it; model is created only after file holds its
// final contents.
struct Loaded {
  // A failed parse is reported as a test failure but still leaves an empty StepFile, so the model
  // is built either way. ctx reaches the model, so tests can build one under a cancelled or
  // expired context.
  explicit Loaded(const std::string& data, base::Context ctx = base::Context::Background()) {
    auto f = ParseStep(Bytes(Wrap(data)));
    EXPECT_TRUE(f) << data;
    file = f ? std::move(*f) : StepFile{};
    model = std::make_unique<StepModel>(file, ctx);
  }
  // Builds a reference value of the kind that appears among entity parameters, so tests can query
  // the model about any id, including one the text never defines.
  StepValue Ref(int64_t id) const {
    StepValue v;
    v.kind = StepValue::Kind::kRef;
    v.ref = id;
    return v;
  }
  // at() fails loudly on an id the text did not define instead of yielding a default entity.
  const StepEntity& At(int64_t id) const { return file.entities.at(id); }
  StepFile file;
  std::unique_ptr<StepModel> model;
};

// An absolute 1e-12 per component is near-exact at the magnitudes used here, which go up to 1000
// for the metre cube.
void ExpectVec(Vec3 got, Vec3 want) {
  EXPECT_NEAR(got.x, want.x, 1e-12);
  EXPECT_NEAR(got.y, want.y, 1e-12);
  EXPECT_NEAR(got.z, want.z, 1e-12);
}

TEST(StepModel, LengthUnits) {
  struct Case {
    std::string data;
    double mm;
  } cases[] = {
      {"#1=(LENGTH_UNIT()NAMED_UNIT(*)SI_UNIT(.MILLI.,.METRE.));", 1},
      {"#1=(LENGTH_UNIT()NAMED_UNIT(*)SI_UNIT($,.METRE.));", 1000},
      {"#1=(LENGTH_UNIT()NAMED_UNIT(*)SI_UNIT(.MEGA.,.METRE.));", 1000},
      {"#1=(CONVERSION_BASED_UNIT('inch',#2)LENGTH_UNIT()NAMED_UNIT(#3));"
       "#2=LENGTH_MEASURE_WITH_UNIT(LENGTH_MEASURE(25.4),#4);"
       "#4=(LENGTH_UNIT()NAMED_UNIT(*)SI_UNIT(.MILLI.,.METRE.));",
       25.4},
      {"#1=(CONVERSION_BASED_UNIT('inch',#2)LENGTH_UNIT()NAMED_UNIT(#3));"
       "#2=LENGTH_MEASURE_WITH_UNIT(LENGTH_MEASURE(2.54),#4);#4=DIMENSIONAL_EXPONENTS(1.,0.,0.,0.,0.,0.,0.);",
       25.4},
      {"#1=(CONVERSION_BASED_UNIT('yard',#2)LENGTH_UNIT()NAMED_UNIT(#3));"
       "#2=LENGTH_MEASURE_WITH_UNIT(LENGTH_MEASURE(914.4),#4);#4=DIMENSIONAL_EXPONENTS(1.,0.,0.,0.,0.,0.,0.);",
       914.4},
      // A unit whose measure refers back to the unit itself ends by its name.
      {"#1=(CONVERSION_BASED_UNIT('foot',#2)LENGTH_UNIT()NAMED_UNIT(#3));"
       "#2=LENGTH_MEASURE_WITH_UNIT(LENGTH_MEASURE(12.),#1);",
       304.8},
      {"#1=(CONVERSION_BASED_UNIT('a',#2)LENGTH_UNIT()NAMED_UNIT(#3));"
       "#2=LENGTH_MEASURE_WITH_UNIT(LENGTH_MEASURE(2.),#4);"
       "#4=(CONVERSION_BASED_UNIT('b',#5)LENGTH_UNIT()NAMED_UNIT(#3));"
       "#5=LENGTH_MEASURE_WITH_UNIT(LENGTH_MEASURE(3.),#1);",
       6},
      {"#1=CARTESIAN_POINT('',(1.,2.,3.));", 1},
  };
  // Each expected value is millimetres per file length unit. A .MILLI. .METRE. unit gives 1, a
  // bare metre gives 1000, and the .MEGA. case also expects 1000. An inch measured as 25.4 mm
  // gives 25.4, and so does an inch whose measure is 2.54 over dimensional exponents. The yard
  // gives 914.4. The foot, whose measure points back at itself, gives 304.8. Units 'a' and 'b'
  // refer to each other, and their factors multiply to 2 × 3 = 6. A file with no unit gives 1.
  for (const Case& c : cases) {
    Loaded l(c.data);
    // GlobalScale is read once per case from a fresh model, so no case sees another's units.
    EXPECT_NEAR(l.model->GlobalScale(), c.mm, 1e-9) << c.data;
  }
}

// #2 assigns only a radian unit, so its length scale comes from the global unit, #1's centimetre
// (10 mm), even though #5 also defines a kilometre. #4 names #5 directly and gets 1e6 mm.
TEST(StepModel, ContextScaleFallsBackToTheGlobalUnit) {
  Loaded l(
      "#1=(LENGTH_UNIT()NAMED_UNIT(*)SI_UNIT(.CENTI.,.METRE.));"
      "#2=(GEOMETRIC_REPRESENTATION_CONTEXT(3)GLOBAL_UNIT_ASSIGNED_CONTEXT((#3))REPRESENTATION_CONTEXT('',''));"
      "#3=(NAMED_UNIT(*)PLANE_ANGLE_UNIT()SI_UNIT($,.RADIAN.));"
      "#4=(GEOMETRIC_REPRESENTATION_CONTEXT(3)GLOBAL_UNIT_ASSIGNED_CONTEXT((#3,#5))REPRESENTATION_CONTEXT('',''));"
      "#5=(LENGTH_UNIT()NAMED_UNIT(*)SI_UNIT(.KILO.,.METRE.));");
  // The model's queries take a pointer to a StepValue, so each reference is kept in a named local
  // and its address is passed.
  StepValue c2 = l.Ref(2), c4 = l.Ref(4);
  EXPECT_DOUBLE_EQ(l.model->ContextScale(&c2), 10);
  EXPECT_DOUBLE_EQ(l.model->ContextScale(&c4), 1e6);
}

// Each expected value is radians per file angle unit. With no unit it is 1. A degree with a usable
// measure keeps that measure exactly (0.0174532925). A degree whose measure is 0 or absent ($)
// gets pi/180. When a radian unit #1 and a degree unit #5 are both present, the expected value is
// 1.
TEST(StepModel, PlaneAngleUnits) {
  struct Case {
    std::string data;
    double angle;
  } cases[] = {
      {"#1=CARTESIAN_POINT('',(0.,0.,0.));", 1},
      {"#1=(CONVERSION_BASED_UNIT('DEGREE',#2)NAMED_UNIT(#3)PLANE_ANGLE_UNIT());"
       "#2=PLANE_ANGLE_MEASURE_WITH_UNIT(PLANE_ANGLE_MEASURE(0.0174532925),#4);",
       0.0174532925},
      {"#1=(CONVERSION_BASED_UNIT('DEGREE',#2)NAMED_UNIT(#3)PLANE_ANGLE_UNIT());"
       "#2=PLANE_ANGLE_MEASURE_WITH_UNIT(PLANE_ANGLE_MEASURE(0.),#4);",
       0.017453292519943295},
      {"#1=(CONVERSION_BASED_UNIT('DEGREE',$)NAMED_UNIT(#3)PLANE_ANGLE_UNIT());", 0.017453292519943295},
      {"#1=(NAMED_UNIT(*)PLANE_ANGLE_UNIT()SI_UNIT($,.RADIAN.));"
       "#5=(CONVERSION_BASED_UNIT('DEGREE',#2)NAMED_UNIT(#3)PLANE_ANGLE_UNIT());"
       "#2=PLANE_ANGLE_MEASURE_WITH_UNIT(PLANE_ANGLE_MEASURE(0.0174532925),#4);",
       1},
  };
  for (const Case& c : cases) {
    Loaded l(c.data);
    EXPECT_DOUBLE_EQ(l.model->PlaneAngleUnit(), c.angle) << c.data;
  }
}

// The defaults, linear 0.001 and angular 0.5, apply when the file has no vertices or surfaces. Two
// vertices spanning 100 by 50 raise the linear tolerance to 0.05. A lone sphere of radius 10 with
// no vertices gives 0.02, so surfaces count as well as vertices.
TEST(StepModel, Tolerance) {
  Loaded none("#1=CARTESIAN_POINT('',(0.,0.,0.));");
  auto t = none.model->ComputeTolerance();
  EXPECT_DOUBLE_EQ(t.linear, 0.001);
  EXPECT_DOUBLE_EQ(t.angular, 0.5);
  Loaded two(
      "#1=CARTESIAN_POINT('',(0.,0.,0.));#2=CARTESIAN_POINT('',(100.,50.,0.));"
      "#3=VERTEX_POINT('',#1);#4=VERTEX_POINT('',#2);");
  EXPECT_DOUBLE_EQ(two.model->ComputeTolerance().linear, 0.05);
  Loaded sphere(
      "#1=CARTESIAN_POINT('',(0.,0.,0.));#2=AXIS2_PLACEMENT_3D('',#1,$,$);#3=SPHERICAL_SURFACE('',#2,10.);");
  EXPECT_DOUBLE_EQ(sphere.model->ComputeTolerance().linear, 0.02);
}

// The point #1 has only two coordinates, vertex #3 refers to itself, and vector #6 refers to
// itself in place of a direction.
TEST(StepModel, PointsDirectionsAndCycles) {
  Loaded l(
      "#1=CARTESIAN_POINT('',(1.,2.));#2=VERTEX_POINT('',#1);#3=VERTEX_POINT('',#3);"
      "#4=DIRECTION('',(0.,3.,4.));#5=VECTOR('',#4,10.);#6=VECTOR('',#6,1.);");
  // Ref(99) names an id absent from the file, so its queries must fall back to a default.
  StepValue v1 = l.Ref(2), v2 = l.Ref(3), d = l.Ref(5), d2 = l.Ref(6), missing = l.Ref(99);
  // A two-coordinate point is read with z = 0.
  ExpectVec(l.model->Point(&v1), {1, 2, 0});
  // The self-referencing vertex and the missing id both yield the origin rather than failing.
  ExpectVec(l.model->Point(&v2), {0, 0, 0});
  ExpectVec(l.model->Point(&missing), {0, 0, 0});
  // The direction (0,3,4) is normalised to (0,0.6,0.8) and then scaled by the vector's magnitude
  // 10, giving (0,6,8).
  ExpectVec(l.model->Direction(&d), {0, 6, 8});
  // A vector whose direction refers back to itself gives the zero vector.
  ExpectVec(l.model->Direction(&d2), {0, 0, 0});
}

// n links #first to #first + n - 1, each of the next type in turn and
// referring to the next link by its second parameter; the last refers to
// target.
std::string Chain(int64_t first, int n, std::vector<std::string> types, int64_t target,
                  const std::string& more_params = "") {
  // Emits n entities with types taken in turn from types, which must not be empty because i %
  // types.size() would divide by zero.
  std::string s;
  // 48 bytes per link is only a capacity guess and does not change the text.
  s.reserve(static_cast<size_t>(n) * 48);
  for (int i = 0; i < n; ++i) {
    // Each link names the next id, and the last names target. For example, Chain(10, 3, {"A","B"},
    // 1) yields "#10=A('',#11);#11=B('',#12);#12=A('',#1);".
    int64_t next = i + 1 < n ? first + i + 1 : target;
    s += "#" + std::to_string(first + i) + "=" + types[i % types.size()] + "('',#" + std::to_string(next) +
         more_params + ");";
  }
  return s;
}

// Longer than any stack could follow with one call per link.
constexpr int kChainLinks = 200000;

// These are the ends the chains below lead to: point #1 at (1,2,3), line #4 through it, and plane
// #6 on the default placement #5.
const char* kChainTargets =
    "#1=CARTESIAN_POINT('',(1.,2.,3.));#2=DIRECTION('',(1.,0.,0.));#3=VECTOR('',#2,1.);#4=LINE('',#1,#3);"
    "#5=AXIS2_PLACEMENT_3D('',#1,$,$);#6=PLANE('',#5);";

// Each chain has 200000 links and is entered both at its head and at link 100000. Comparing the
// two results checks that the midway query returns the very object the head query built.
TEST(StepModel, LongReferenceChainsAreFollowedInALoop) {
  {
    // Every VERTEX_POINT link refers onward through its second parameter, so both entries must
    // reach point #1.
    Loaded l(kChainTargets + Chain(1000000, kChainLinks, {"VERTEX_POINT"}, 1));
    StepValue head = l.Ref(1000000), middle = l.Ref(1100000);
    ExpectVec(l.model->Point(&head), {1, 2, 3});
    ExpectVec(l.model->Point(&middle), {1, 2, 3});
  }
  {
    // Curve wrappers of four kinds alternate along the chain, and each is followed through its
    // second parameter until the line #4 is reached.
    Loaded l(kChainTargets +
             Chain(1000000, kChainLinks, {"SURFACE_CURVE", "TRIMMED_CURVE", "SEAM_CURVE", "BOUNDED_SURFACE_CURVE"}, 4));
    StepValue head = l.Ref(1000000), middle = l.Ref(1100000);
    auto c = l.model->CurveOf(&head);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->Kind(), kernel::CurveKind::kLine);
    EXPECT_EQ(l.model->CurveOf(&middle), c);
  }
  {
    // Trimmed and curve-bounded surfaces alternate along the chain, and each is followed until the
    // plane #6 is reached.
    Loaded l(kChainTargets +
             Chain(1000000, kChainLinks, {"RECTANGULAR_TRIMMED_SURFACE", "CURVE_BOUNDED_SURFACE"}, 6));
    StepValue head = l.Ref(1000000), middle = l.Ref(1100000);
    auto s = l.model->SurfaceOf(&head);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->Kind(), kernel::SurfaceKind::kPlane);
    EXPECT_EQ(l.model->SurfaceOf(&middle), s);
  }
  {
    // Chains that close on themselves, entered at their head and midway,
    // end in the defaults.
    Loaded l(Chain(1000000, kChainLinks, {"VERTEX_POINT"}, 1000000) +
             Chain(2000000, kChainLinks, {"TRIMMED_CURVE"}, 2100000) +
             Chain(3000000, kChainLinks, {"RECTANGULAR_TRIMMED_SURFACE"}, 3000000));
    // The point chain closes onto its own head. The curve chain, entered at its head, closes into
    // its midpoint 2100000. The surface chain is entered at its midpoint and closes back to its
    // head.
    StepValue point = l.Ref(1000000), curve = l.Ref(2000000), surface = l.Ref(3100000);
    ExpectVec(l.model->Point(&point), {0, 0, 0});
    EXPECT_EQ(l.model->CurveOf(&curve), nullptr);
    EXPECT_EQ(l.model->SurfaceOf(&surface), nullptr);
    // A reference cycle gives the default result without being recorded as an unsupported type.
    EXPECT_TRUE(l.model->Unsupported().empty());
  }
}

// Three placements at the origin: one with a z axis, one with a y axis, and one with no axis. None
// of them has a reference direction.
TEST(StepModel, AxisPlacementDefaults) {
  Loaded l(
      "#1=CARTESIAN_POINT('',(0.,0.,0.));#2=DIRECTION('',(0.,0.,1.));#3=DIRECTION('',(0.,1.,0.));"
      "#10=AXIS2_PLACEMENT_3D('',#1,#2,$);#11=AXIS2_PLACEMENT_3D('',#1,#3,$);#12=AXIS2_PLACEMENT_3D('',#1,$,$);");
  StepValue a = l.Ref(10), b = l.Ref(11), c = l.Ref(12);
  // With a z axis and no reference direction, the x axis expected is (1,0,0). With a y axis it is
  // (0,0,-1), and with no axis at all z defaults to (0,0,1).
  ExpectVec(l.model->FrameOf(&a).x, {1, 0, 0});
  ExpectVec(l.model->FrameOf(&b).x, {0, 0, -1});
  ExpectVec(l.model->FrameOf(&c).z, {0, 0, 1});
}

// Knot counts equal poles + degree + 1. Bezier with 4 poles and degree 3 is clamped as 0000 1111.
// Quasi-uniform with 5 poles and degree 2 gives 8 knots, 0..3 with triple ends. Uniform with 4
// poles and degree 2 gives 7 knots starting at -degree, so -2..4.
TEST(StepGeometry, KnotVectors) {
  EXPECT_EQ(*MakeKnots("BEZIER_CURVE", 4, 3, nullptr, nullptr), (std::vector<double>{0, 0, 0, 0, 1, 1, 1, 1}));
  EXPECT_EQ(*MakeKnots("QUASI_UNIFORM_CURVE", 5, 2, nullptr, nullptr),
            (std::vector<double>{0, 0, 0, 1, 2, 3, 3, 3}));
  EXPECT_EQ(*MakeKnots("UNIFORM_CURVE", 4, 2, nullptr, nullptr), (std::vector<double>{-2, -1, 0, 1, 2, 3, 4}));
  // X is not a STEP type and only carries parameter lists. p[0] holds the multiplicities, p[1] the
  // knot values, and p[3] a multiplicity list that begins with 1e18.
  Loaded l("#1=X((3,1,3),(0.,0.5,1.),(4,1,3),(1e18,1.));");
  const auto& p = *l.At(1).params;
  // Multiplicities 3,1,3 over knots 0, 0.5, 1 expand to 7 knots, which is exactly 4 + 2 + 1.
  EXPECT_EQ(*MakeKnots("B_SPLINE_CURVE_WITH_KNOTS", 4, 2, &p[0], &p[1]),
            (std::vector<double>{0, 0, 0, 0.5, 1, 1, 1}));
  EXPECT_FALSE(MakeKnots("B_SPLINE_CURVE_WITH_KNOTS", 5, 2, &p[0], &p[1]));  // one knot short
  EXPECT_FALSE(MakeKnots("B_SPLINE_CURVE_WITH_KNOTS", 4, 2, &p[3], &p[1]));  // a huge multiplicity ends at once
}

// #10's multiplicities sum to 6 where 7 are needed. #11 is a rational spline with two weights for
// three poles. #12 is a hyperbola whose placement is absent. #13 and #20 each refer to themselves.
TEST(StepGeometry, CurvesAndUnsupportedTypes) {
  Loaded l(
      "#1=CARTESIAN_POINT('',(0.,0.,0.));#2=CARTESIAN_POINT('',(1.,0.,0.));#3=CARTESIAN_POINT('',(2.,1.,0.));"
      "#4=CARTESIAN_POINT('',(3.,0.,0.));"
      "#10=B_SPLINE_CURVE_WITH_KNOTS('',2,(#1,#2,#3,#4),.UNSPECIFIED.,.F.,.F.,(3,1,2),(0.,0.5,1.),.UNSPECIFIED.);"
      "#11=(BOUNDED_CURVE()B_SPLINE_CURVE(2,(#1,#2,#3),.UNSPECIFIED.,.F.,.F.)"
      "B_SPLINE_CURVE_WITH_KNOTS((3,3),(0.,1.),.UNSPECIFIED.)CURVE()GEOMETRIC_REPRESENTATION_ITEM()"
      "RATIONAL_B_SPLINE_CURVE((1.,2.))REPRESENTATION_ITEM(''));"
      "#12=HYPERBOLA('',$,1.,1.);#13=SURFACE_CURVE('',#13,(),.CURVE_3D.);"
      "#20=OFFSET_SURFACE('',#20,1.,.F.);");
  StepValue c10 = l.Ref(10), c11 = l.Ref(11), c12 = l.Ref(12), c13 = l.Ref(13), s20 = l.Ref(20);
  EXPECT_EQ(l.model->CurveOf(&c10), nullptr);  // knots one short: no curve, not unsupported
  // The curve is built even though its weight count does not match its poles.
  auto rational = l.model->CurveOf(&c11);
  ASSERT_NE(rational, nullptr);
  // The cast holds because only a B-spline was given for #11. The built curve has no weights.
  EXPECT_TRUE(static_cast<const kernel::SplineCurve&>(*rational).n->weights.empty());
  EXPECT_EQ(l.model->CurveOf(&c12), nullptr);
  // The hyperbola is asked for twice, but it is counted only once in Unsupported below.
  EXPECT_EQ(l.model->CurveOf(&c12), nullptr);
  EXPECT_EQ(l.model->CurveOf(&c13), nullptr);
  EXPECT_EQ(l.model->SurfaceOf(&s20), nullptr);
  EXPECT_EQ(l.model->Unsupported(), (std::map<std::string, int>{{"HYPERBOLA", 1}}));
}

TEST(StepGeometry, NestedOffsetSurfaces) {
  // #100 wraps the cone once, #101 twice, ... #139 forty times.
  std::string data = "#1=CARTESIAN_POINT('',(0.,0.,0.));#2=AXIS2_PLACEMENT_3D('',#1,$,$);"
                     "#3=CONICAL_SURFACE('',#2,10.,0.5);";
  // Ids run from #100 to #139. The first wraps cone #3 and each later one wraps the id before it,
  // so #(100+k) has k+1 offset levels of 0.5 each.
  for (int i = 0; i < 40; ++i) {
    data += "#" + std::to_string(100 + i) + "=OFFSET_SURFACE(''," + (i ? "#" + std::to_string(99 + i) : "#3") +
            ",0.5,.F.);";
  }
  // A trimmed surface between two offsets counts no level.
  data += "#200=RECTANGULAR_TRIMMED_SURFACE('',#106,0.,1.,0.,1.,.T.,.T.);#201=OFFSET_SURFACE('',#200,0.5,.F.);";
  // Each pass uses a fresh model, and the second pass asks for the forty-level surface first. This
  // checks that a failed deep query leaves the shallower results unchanged.
  for (bool outer_first : {false, true}) {
    Loaded l(data);
    StepValue eighth = l.Ref(107), ninth = l.Ref(108), fortieth = l.Ref(139), trimmed = l.Ref(201);
    if (outer_first) {
      EXPECT_EQ(l.model->SurfaceOf(&fortieth), nullptr);
    }
    auto s = l.model->SurfaceOf(&eighth);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(s->Kind(), kernel::SurfaceKind::kOffset);
    // One offset by the summed distance, projecting exactly as a single
    // offset cone does.
    const auto& off = static_cast<const kernel::OffsetSurface&>(*s);
    EXPECT_EQ(off.base->Kind(), kernel::SurfaceKind::kCone);
    // Eight levels of 0.5 collapse into one offset of 8 × 0.5 = 4 over the cone.
    EXPECT_DOUBLE_EQ(off.dist, 4);
    // Projecting a point evaluated at (1.2, 3) must return the same parameters, which shows the
    // collapsed offset inverts its own evaluation.
    kernel::UV uv = s->Project(s->Eval(1.2, 3), std::nullopt);
    EXPECT_NEAR(uv.u, 1.2, 1e-9);
    EXPECT_NEAR(uv.v, 3, 1e-9);
    // Deeper nesting than real models use is no surface, whichever level
    // is asked for first.
    EXPECT_EQ(l.model->SurfaceOf(&ninth), nullptr);
    EXPECT_EQ(l.model->SurfaceOf(&fortieth), nullptr);
    // #201 is one offset over #200, which trims #106 with its seven offsets. That makes eight
    // levels in all, summing again to a distance of 4.
    auto t = l.model->SurfaceOf(&trimmed);
    ASSERT_NE(t, nullptr);
    EXPECT_DOUBLE_EQ(static_cast<const kernel::OffsetSurface&>(*t).dist, 4);
    EXPECT_TRUE(l.model->Unsupported().empty());
  }
}

// #7 extrudes an unbounded line along z, and #10 extrudes a circle of radius 2 along z.
TEST(StepGeometry, ExtrusionDomains) {
  Loaded l(
      "#1=CARTESIAN_POINT('',(0.,0.,0.));#2=DIRECTION('',(1.,0.,0.));#3=VECTOR('',#2,1.);#4=LINE('',#1,#3);"
      "#5=DIRECTION('',(0.,0.,1.));#6=VECTOR('',#5,1.);#7=SURFACE_OF_LINEAR_EXTRUSION('',#4,#6);"
      "#8=AXIS2_PLACEMENT_3D('',#1,$,$);#9=CIRCLE('',#8,2.);#10=SURFACE_OF_LINEAR_EXTRUSION('',#9,#6);");
  StepValue a = l.Ref(7), b = l.Ref(10);
  auto sa = l.model->SurfaceOf(&a);
  auto sb = l.model->SurfaceOf(&b);
  ASSERT_TRUE(sa && sb);
  // The line's unbounded parameter and the unbounded extrusion both get the range -10000 to 10000.
  EXPECT_EQ(sa->Domain(), (std::array<double, 4>{-10000, 10000, -10000, 10000}));
  // The circle's u range is a single turn, 0 to 2 pi.
  EXPECT_DOUBLE_EQ(sb->Domain()[0], 0);
  EXPECT_DOUBLE_EQ(sb->Domain()[1], kernel::kTwoPi);
}

// A circle of radius 10 in the xy plane and edges along it.
const char* kCircle =
    "#1=CARTESIAN_POINT('',(0.,0.,0.));#2=AXIS2_PLACEMENT_3D('',#1,$,$);#3=CIRCLE('',#2,10.);"
    "#4=CARTESIAN_POINT('',(9.84807753012208,-1.7364817766693,0.));"   // 350 degrees
    "#5=CARTESIAN_POINT('',(9.84807753012208,1.7364817766693,0.));"    // 10 degrees
    "#6=VERTEX_POINT('',#4);#7=VERTEX_POINT('',#5);";

// Returns the signed angle swept around the origin, in degrees. Each step between consecutive
// points is wrapped into (-pi, pi], so a forward full circle totals +360 and a backward one -360,
// where plain atan2 differences would cancel to 0. Consecutive points must be less than 180
// degrees apart.
double ArcAngle(const std::vector<Vec3>& pts) {
  double sum = 0;
  for (size_t i = 1; i < pts.size(); ++i) {
    double a0 = std::atan2(pts[i - 1].y, pts[i - 1].x), a1 = std::atan2(pts[i].y, pts[i].x);
    double d = a1 - a0;
    while (d > kernel::kPi) d -= kernel::kTwoPi;
    while (d < -kernel::kPi) d += kernel::kTwoPi;
    sum += d;
  }
  return sum * 180 / kernel::kPi;
}

TEST(StepTopology, CircleEdges) {
  Loaded l(std::string(kCircle) +
           "#10=EDGE_CURVE('',#6,#6,#3,.T.);#11=EDGE_CURVE('',#6,#6,#3,.F.);"
           "#12=EDGE_CURVE('',#6,#7,#3,.T.);#13=EDGE_CURVE('',#7,#6,#3,.F.);");
  // The tolerance is set directly, so the sampling does not depend on what ComputeTolerance
  // derives from this small file.
  l.model->tol = {0.01, 0.5};
  // An edge from a vertex to itself covers a full turn: forward with sense .T., and backward with
  // .F..
  EXPECT_NEAR(ArcAngle(l.model->EdgePoints(l.At(10))), 360, 1e-6);
  EXPECT_NEAR(ArcAngle(l.model->EdgePoints(l.At(11))), -360, 1e-6);
  // #12 runs from 350 to 10 degrees forward, across 0, so it sweeps 20 degrees rather than 340.
  // #13 runs backward from 10 to 350 and sweeps -20.
  EXPECT_NEAR(ArcAngle(l.model->EdgePoints(l.At(12))), 20, 1e-6);
  EXPECT_NEAR(ArcAngle(l.model->EdgePoints(l.At(13))), -20, 1e-6);
  // The first sample is the start vertex's own point, not a point recomputed from the circle.
  ExpectVec(l.model->EdgePoints(l.At(12)).front(), {9.84807753012208, -1.7364817766693, 0});
}

// The quasi-uniform curve passes through the square's corners and repeats #1 as its last pole, so
// it starts and ends at the origin.
TEST(StepTopology, ClosedSplineEdgeCoversItsRange) {
  Loaded l(
      "#1=CARTESIAN_POINT('',(0.,0.,0.));#2=CARTESIAN_POINT('',(1.,0.,0.));#3=CARTESIAN_POINT('',(1.,1.,0.));"
      "#4=CARTESIAN_POINT('',(0.,1.,0.));#5=QUASI_UNIFORM_CURVE('',2,(#1,#2,#3,#4,#1),.UNSPECIFIED.,.T.,.F.);"
      "#6=VERTEX_POINT('',#1);#10=EDGE_CURVE('',#6,#6,#5,.T.);#11=EDGE_CURVE('',#6,#6,#5,.F.);");
  l.model->tol = {0.001, 0.5};
  const auto& fwd = l.model->EdgePoints(l.At(10));
  const auto& back = l.model->EdgePoints(l.At(11));
  // More than 8 samples shows the closed edge covered the whole parameter range instead of
  // collapsing to zero length between equal vertices.
  ASSERT_GT(fwd.size(), 8u);
  ASSERT_GT(back.size(), 8u);
  ExpectVec(fwd.front(), {0, 0, 0});
  ExpectVec(fwd.back(), {0, 0, 0});
  // The forward edge heads first toward the second pole (1,0,0). The reversed edge heads toward
  // (0,1,0), the pole before the closing one.
  EXPECT_GT(fwd[1].x, fwd[1].y);    // leaves toward (1, 0)
  EXPECT_GT(back[1].y, back[1].x);  // leaves toward (0, 1)
}

TEST(StepTopology, UnsupportedEdgeCurveIsStraight) {
  Loaded l(std::string(kCircle) + "#8=HYPERBOLA('',#2,1.,1.);#10=EDGE_CURVE('',#6,#7,#8,.T.);");
  // The edge whose curve cannot be built is drawn straight between its two vertices, giving just 2
  // points, and its type is recorded.
  EXPECT_EQ(l.model->EdgePoints(l.At(10)).size(), 2u);
  EXPECT_EQ(l.model->Unsupported().count("HYPERBOLA"), 1u);
}

// A unit square face on the plane z = 0, its normal +z, under an oriented
// face or shell given by the caller.
std::string SquareFace(const std::string& face_same_sense) {
  // Uses ids #1 to #9; face #9 lies on plane #8 with placement #7. Callers append entities at #10
  // and above and may reuse #7 and #8.
  return "#1=CARTESIAN_POINT('',(0.,0.,0.));#2=CARTESIAN_POINT('',(1.,0.,0.));#3=CARTESIAN_POINT('',(1.,1.,0.));"
         "#4=CARTESIAN_POINT('',(0.,1.,0.));#5=POLY_LOOP('',(#1,#2,#3,#4));#6=FACE_OUTER_BOUND('',#5,.T.);"
         "#7=AXIS2_PLACEMENT_3D('',#1,$,$);#8=PLANE('',#7);#9=ADVANCED_FACE('',(#6),#8," +
         face_same_sense + ");";
}

// Adds the z components of all normals, taking every third value from index 2. Tests use only its
// sign, or its being zero when opposite faces cancel.
double MeanNormalZ(const Part& p) {
  double z = 0;
  for (size_t i = 2; i < p.normals->size(); i += 3) z += (*p.normals)[i];
  return z;
}

TEST(StepTopology, OverlongLoopLeavesOnlyItsFaceOut) {
  // One loop lists a full-circle edge 5000 times; the plain square face
  // beside it stays.
  std::string edges;
  // Builds the list "#11,#11,...", which names the same oriented edge 5000 times.
  for (int i = 0; i < 5000; ++i) edges += (i ? ",#11" : "#11");
  // The circle lies in #7's plane with its single vertex at (10,0,0), so #10 is a closed edge
  // around square face #9.
  Loaded l(SquareFace(".T.") + "#30=CARTESIAN_POINT('',(10.,0.,0.));#31=VERTEX_POINT('',#30);"
           "#32=CIRCLE('',#7,10.);#10=EDGE_CURVE('',#31,#31,#32,.T.);#11=ORIENTED_EDGE('',*,*,#10,.T.);"
           "#12=EDGE_LOOP('',(" + edges + "));#13=FACE_OUTER_BOUND('',#12,.T.);"
           "#14=ADVANCED_FACE('',(#13),#8,.T.);#20=CLOSED_SHELL('',(#14,#9));#21=MANIFOLD_SOLID_BREP('',#20);");
  auto part = l.model->Solid(l.At(21), Xform{});
  ASSERT_TRUE(part);
  // Six indices means only the square's two triangles remain and face #14 added nothing.
  EXPECT_EQ(part->indices.size(), 6u);
}

TEST(StepTopology, FacesShellsAndLoopsListedAgainInASolidCountOnce) {
  // The unit square is two triangles, six indices, each way it faces.
  struct Case {
    const char* name;
    std::string data;
    size_t indices;
  } cases[] = {
      {"face listed twice", "#20=CLOSED_SHELL('',(#9,#9));#21=MANIFOLD_SOLID_BREP('',#20);", 6},
      {"face listed again through an oriented face",
       "#19=ORIENTED_FACE('',*,#9,.T.);#20=CLOSED_SHELL('',(#9,#19));#21=MANIFOLD_SOLID_BREP('',#20);", 6},
      {"face listed again turned over",
       "#19=ORIENTED_FACE('',*,#9,.F.);#20=CLOSED_SHELL('',(#9,#19));#21=MANIFOLD_SOLID_BREP('',#20);", 12},
      {"shell listed twice", "#20=OPEN_SHELL('',(#9));#21=SHELL_BASED_SURFACE_MODEL('',(#20,#20));", 6},
      {"face in two shells of one solid",
       "#20=OPEN_SHELL('',(#9));#22=OPEN_SHELL('',(#9));#21=SHELL_BASED_SURFACE_MODEL('',(#20,#22));", 6},
      {"loop bounding its face twice",
       "#10=ADVANCED_FACE('',(#6,#6),#8,.T.);#20=CLOSED_SHELL('',(#10));#21=MANIFOLD_SOLID_BREP('',#20);", 6},
  };
  for (const Case& c : cases) {
    Loaded l(SquareFace(".T.") + c.data);
    auto part = l.model->Solid(l.At(21), Xform{});
    ASSERT_TRUE(part) << c.name;
    EXPECT_EQ(part->indices.size(), c.indices) << c.name;
  }
  // Two solids that share a face each have it.
  Loaded two(SquareFace(".T.") +
             "#20=CLOSED_SHELL('',(#9));#21=MANIFOLD_SOLID_BREP('',#20);#22=MANIFOLD_SOLID_BREP('',#20);");
  for (int64_t id : {21, 22}) {
    auto part = two.model->Solid(two.At(id), Xform{});
    ASSERT_TRUE(part) << id;
    EXPECT_EQ(part->indices.size(), 6u) << id;
  }
}

// Only the net sense counts. A face with .F. under an oriented face with .F. points up again,
// since two flips cancel.
TEST(StepTopology, OrientationFlips) {
  struct Case {
    std::string data;
    bool up;
  } cases[] = {
      {SquareFace(".T.") + "#20=CLOSED_SHELL('',(#9));#21=MANIFOLD_SOLID_BREP('',#20);", true},
      {SquareFace(".F.") + "#20=CLOSED_SHELL('',(#9));#21=MANIFOLD_SOLID_BREP('',#20);", false},
      {SquareFace(".F.") + "#19=ORIENTED_FACE('',*,#9,.F.);#20=CLOSED_SHELL('',(#19));"
                            "#21=MANIFOLD_SOLID_BREP('',#20);",
       true},
      {SquareFace(".T.") + "#20=CLOSED_SHELL('',(#9));#22=ORIENTED_CLOSED_SHELL('',*,#20,.F.);"
                            "#21=BREP_WITH_VOIDS('',#20,(#22));",
       true},  // outer up, void down: checked below by count
      // An oriented face that refers to itself ends without a face.
      {SquareFace(".T.") + "#19=ORIENTED_FACE('',*,#19,.F.);#20=CLOSED_SHELL('',(#19,#9));"
                            "#21=MANIFOLD_SOLID_BREP('',#20);",
       true},
  };
  for (const Case& c : cases) {
    Loaded l(c.data);
    auto part = l.model->Solid(l.At(21), Xform{});
    ASSERT_TRUE(part) << c.data;
    ASSERT_TRUE(part->normals);
    // The void case is picked out by its text: both copies give 12 indices, and their normals sum
    // to zero.
    if (c.data.find("BREP_WITH_VOIDS") != std::string::npos) {
      EXPECT_EQ(part->indices.size(), 12u);
      EXPECT_NEAR(MeanNormalZ(*part), 0, 1e-9);
      continue;
    }
    EXPECT_EQ(part->indices.size(), 6u) << c.data;
    // Every other case keeps one face of 6 indices, and the sign of the z sum gives its direction.
    EXPECT_EQ(MeanNormalZ(*part) > 0, c.up) << c.data;
  }
}

TEST(StepTopology, VertexLoopFaceCoversTheDomain) {
  // A sphere of radius 5 bounded only by a vertex loop, which has no edges to trim it.
  Loaded l(
      "#1=CARTESIAN_POINT('',(0.,0.,0.));#2=AXIS2_PLACEMENT_3D('',#1,$,$);#3=SPHERICAL_SURFACE('',#2,5.);"
      "#4=VERTEX_POINT('',#1);#5=VERTEX_LOOP('',#4);#6=FACE_BOUND('',#5,.T.);#7=ADVANCED_FACE('',(#6),#3,.T.);"
      "#8=OPEN_SHELL('',(#7));#9=SHELL_BASED_SURFACE_MODEL('',(#8));");
  l.model->tol = {0.01, 0.5};
  auto part = l.model->Solid(l.At(9), Xform{});
  ASSERT_TRUE(part);
  double max_r = 0;
  // Positions are flat x,y,z triples, so i steps by 3.
  for (size_t i = 0; i + 2 < part->positions.size(); i += 3) {
    max_r = std::max(max_r, std::hypot(part->positions[i], part->positions[i + 1], part->positions[i + 2]));
  }
  // The largest distance from the centre is the radius, so every sample lies on the sphere.
  EXPECT_NEAR(max_r, 5, 1e-9);
  // More than 300 indices, or more than 100 triangles, shows the whole domain was covered and not
  // just a sliver around the vertex.
  EXPECT_GT(part->indices.size(), 300u);
}

// A unit cube of six planar faces in file units; its shape representation's
// context carries the length unit given by the caller.
std::string Cube(const std::string& unit) {
  // Corners are #1 to #8 and outward axes are #9 to #14. Each face takes ids 100+10i to 104+10i.
  // The shell is #200, the solid #201, the caller's unit #300 and the context #301; callers add
  // #400 and above.
  std::string s =
      "#1=CARTESIAN_POINT('',(0.,0.,0.));#2=CARTESIAN_POINT('',(1.,0.,0.));#3=CARTESIAN_POINT('',(1.,1.,0.));"
      "#4=CARTESIAN_POINT('',(0.,1.,0.));#5=CARTESIAN_POINT('',(0.,0.,1.));#6=CARTESIAN_POINT('',(1.,0.,1.));"
      "#7=CARTESIAN_POINT('',(1.,1.,1.));#8=CARTESIAN_POINT('',(0.,1.,1.));"
      "#9=DIRECTION('',(0.,0.,1.));#10=DIRECTION('',(1.,0.,0.));#11=DIRECTION('',(0.,1.,0.));"
      "#12=DIRECTION('',(0.,0.,-1.));#13=DIRECTION('',(-1.,0.,0.));#14=DIRECTION('',(0.,-1.,0.));";
  // Each face: loop points wound counter-clockwise seen from outside, the
  // plane's axis pointing out.
  const char* faces[6][6] = {
      {"#1", "#4", "#3", "#2", "#1", "#12"}, {"#5", "#6", "#7", "#8", "#5", "#9"},
      {"#1", "#2", "#6", "#5", "#1", "#14"}, {"#4", "#8", "#7", "#3", "#4", "#11"},
      {"#1", "#5", "#8", "#4", "#1", "#13"}, {"#2", "#3", "#7", "#6", "#2", "#10"},
  };
  std::string face_list;
  for (int i = 0; i < 6; ++i) {
    // b runs from 100 to 150 in steps of 10, and id(k) adds k from 0 to 4 for the loop, bound,
    // placement, plane and face.
    int b = 100 + i * 10;
    auto id = [&](int k) { return "#" + std::to_string(b + k); };
    s += id(0) + "=POLY_LOOP('',(" + faces[i][0] + "," + faces[i][1] + "," + faces[i][2] + "," + faces[i][3] +
         "));";
    s += id(1) + "=FACE_OUTER_BOUND(''," + id(0) + ",.T.);";
    // The placement's origin is the face's first corner and its axis the outward normal, with no
    // reference direction.
    s += id(2) + "=AXIS2_PLACEMENT_3D(''," + faces[i][4] + "," + faces[i][5] + ",$);";
    s += id(3) + "=PLANE(''," + id(2) + ");";
    s += id(4) + "=ADVANCED_FACE('',(" + id(1) + ")," + id(3) + ",.T.);";
    face_list += (i ? "," : "") + id(4);
  }
  s += "#200=CLOSED_SHELL('',(" + face_list + "));#201=MANIFOLD_SOLID_BREP('',#200);";
  s += "#300=" + unit + ";";
  s += "#301=(GEOMETRIC_REPRESENTATION_CONTEXT(3)GLOBAL_UNIT_ASSIGNED_CONTEXT((#300))REPRESENTATION_CONTEXT('',''));";
  return s;
}

// Both units are written in the complex-entity form.
const char* kMillimetre = "(LENGTH_UNIT()NAMED_UNIT(*)SI_UNIT(.MILLI.,.METRE.))";
const char* kMetre = "(LENGTH_UNIT()NAMED_UNIT(*)SI_UNIT($,.METRE.))";

// The wrapped text stays in a named local while ReadStep reads from the borrowed byte view.
Result<std::vector<Part>> Read(const std::string& data, const base::Context& ctx = base::Context::Background()) {
  std::string bytes = Wrap(data);
  return ReadStep(ctx, Bytes(bytes));
}

// The bounds start at ±1e300, so the first vertex sets both. A part with no positions returns lo
// above hi.
std::pair<Vec3, Vec3> Box(const Part& p) {
  Vec3 lo{1e300, 1e300, 1e300}, hi{-1e300, -1e300, -1e300};
  for (size_t i = 0; i + 2 < p.positions.size(); i += 3) {
    lo = {std::min(lo.x, p.positions[i]), std::min(lo.y, p.positions[i + 1]), std::min(lo.z, p.positions[i + 2])};
    hi = {std::max(hi.x, p.positions[i]), std::max(hi.y, p.positions[i + 1]), std::max(hi.z, p.positions[i + 2])};
  }
  return {lo, hi};
}

TEST(StepReader, CubeInMillimetresAndMetres) {
  // The same file text is scaled by 1 for millimetres and by 1000 for metres.
  for (auto [unit, scale] : {std::pair{kMillimetre, 1.0}, std::pair{kMetre, 1000.0}}) {
    auto parts = Read(Cube(unit) + "#400=ADVANCED_BREP_SHAPE_REPRESENTATION('',(#201),#301);");
    ASSERT_TRUE(parts) << parts.error().message();
    ASSERT_EQ(parts->size(), 1u);
    auto [lo, hi] = Box((*parts)[0]);
    ExpectVec(lo, {0, 0, 0});
    ExpectVec(hi, {scale, scale, scale});
    auto vol = ComputeVolume((*parts)[0].positions, (*parts)[0].indices);
    // The volume scales by the cube of the factor, so 1e9 for metres. The tolerance is relative.
    EXPECT_NEAR(vol.value, scale * scale * scale, 1e-6 * scale * scale * scale);
    // 36 indices are 12 triangles, two for each of the six square faces.
    EXPECT_EQ((*parts)[0].indices.size(), 36u);
  }
}

TEST(StepReader, SolidsOutsideRepresentationsUseTheGlobalScale) {
  // No representation lists solid #201, yet it is read and scaled by the file's global unit, the
  // metre, to 1000.
  auto parts = Read(Cube(kMetre));
  ASSERT_TRUE(parts);
  ASSERT_EQ(parts->size(), 1u);
  ExpectVec(Box((*parts)[0]).second, {1000, 1000, 1000});
}

// An assembly representation that places the cube's representation twice.
std::string TwoInstances(const std::string& second_relationship_items) {
  // #400 holds the cube and the identity placement #401. #403 sits at (10,0,0) and #405 at
  // (0,20,0). Both relationships attach #400 to #410, the first through #401→#403 and the second
  // through the caller's pair.
  return Cube(kMillimetre) +
         "#400=ADVANCED_BREP_SHAPE_REPRESENTATION('',(#201,#401),#301);#401=AXIS2_PLACEMENT_3D('',#1,$,$);"
         "#402=CARTESIAN_POINT('',(10.,0.,0.));#403=AXIS2_PLACEMENT_3D('',#402,$,$);"
         "#404=CARTESIAN_POINT('',(0.,20.,0.));#405=AXIS2_PLACEMENT_3D('',#404,$,$);"
         "#410=SHAPE_REPRESENTATION('',(#401,#403,#405),#301);"
         "#420=ITEM_DEFINED_TRANSFORMATION('','',#401,#403);"
         "#421=ITEM_DEFINED_TRANSFORMATION('',''," +
         second_relationship_items +
         ");"
         "#430=(REPRESENTATION_RELATIONSHIP('','',#400,#410)REPRESENTATION_RELATIONSHIP_WITH_TRANSFORMATION(#420)"
         "SHAPE_REPRESENTATION_RELATIONSHIP());"
         "#431=(REPRESENTATION_RELATIONSHIP('','',#400,#410)REPRESENTATION_RELATIONSHIP_WITH_TRANSFORMATION(#421)"
         "SHAPE_REPRESENTATION_RELATIONSHIP());";
}

TEST(StepReader, SharedComponentPlacedTwice) {
  // The second relationship names its items the other way round.
  for (const char* items : {"#401,#405", "#405,#401"}) {
    auto parts = Read(TwoInstances(items));
    ASSERT_TRUE(parts) << parts.error().message();
    ASSERT_EQ(parts->size(), 2u) << items;
    ExpectVec(Box((*parts)[0]).first, {10, 0, 0});
    ExpectVec(Box((*parts)[1]).first, {0, 20, 0});
    // Both copies share their index lists and differ only in their positions.
    EXPECT_EQ((*parts)[0].indices, (*parts)[1].indices);
  }
}

TEST(StepReader, JoinedRepresentationsTakeTheFirstContextsScale) {
  // #501 relates #500, in the metre context #302, to #400, in the millimetre context #301. The
  // cube comes out at 1000, the scale of the first representation's context.
  auto parts = Read(Cube(kMillimetre) +
                    "#302=(GEOMETRIC_REPRESENTATION_CONTEXT(3)GLOBAL_UNIT_ASSIGNED_CONTEXT((#303))"
                    "REPRESENTATION_CONTEXT('',''));#303=(LENGTH_UNIT()NAMED_UNIT(*)SI_UNIT($,.METRE.));"
                    "#401=AXIS2_PLACEMENT_3D('',#1,$,$);#500=SHAPE_REPRESENTATION('',(#401),#302);"
                    "#400=ADVANCED_BREP_SHAPE_REPRESENTATION('',(#201),#301);"
                    "#501=SHAPE_REPRESENTATION_RELATIONSHIP('','',#500,#400);");
  ASSERT_TRUE(parts);
  ASSERT_EQ(parts->size(), 1u);
  ExpectVec(Box((*parts)[0]).second, {1000, 1000, 1000});
}

TEST(StepReader, MappedItemsAndCycles) {
  // Both mapped items map #400 through origin #401. #405 targets (5,5,5) and #406 targets the
  // identity, and the parts come out in item order.
  auto mapped = Read(Cube(kMillimetre) +
                     "#400=ADVANCED_BREP_SHAPE_REPRESENTATION('',(#201),#301);#401=AXIS2_PLACEMENT_3D('',#1,$,$);"
                     "#402=CARTESIAN_POINT('',(5.,5.,5.));#403=AXIS2_PLACEMENT_3D('',#402,$,$);"
                     "#404=REPRESENTATION_MAP(#401,#400);#405=MAPPED_ITEM('',#404,#403);"
                     "#406=MAPPED_ITEM('',#404,#401);#410=SHAPE_REPRESENTATION('',(#405,#406),#301);");
  ASSERT_TRUE(mapped);
  ASSERT_EQ(mapped->size(), 2u);
  ExpectVec(Box((*mapped)[0]).first, {5, 5, 5});
  ExpectVec(Box((*mapped)[1]).first, {0, 0, 0});

  // Two representations mapped into each other: no root, so the fallback
  // gives the solid once.
  auto cycle = Read(Cube(kMillimetre) +
                    "#401=AXIS2_PLACEMENT_3D('',#1,$,$);"
                    "#400=ADVANCED_BREP_SHAPE_REPRESENTATION('',(#201,#405),#301);"
                    "#410=SHAPE_REPRESENTATION('',(#406),#301);"
                    "#404=REPRESENTATION_MAP(#401,#400);#405=MAPPED_ITEM('',#407,#401);"
                    "#407=REPRESENTATION_MAP(#401,#410);#406=MAPPED_ITEM('',#404,#401);");
  ASSERT_TRUE(cycle);
  EXPECT_EQ(cycle->size(), 1u);
}

TEST(StepReader, NoGeometryAndCancellation) {
  auto none = Read("#1=CARTESIAN_POINT('',(0.,0.,0.));");
  ASSERT_FALSE(none);
  // A file with points but no faces or solids fails with this message.
  EXPECT_EQ(none.error().message(), "No tessellated geometry found in file");
  base::Context ctx = base::Context::Background().WithCancel();
  ctx.Cancel();
  auto cancelled = Read(Cube(kMillimetre), ctx);
  ASSERT_FALSE(cancelled);
  // A cancelled context yields the same message as a file with no geometry, not a separate
  // cancellation error.
  EXPECT_EQ(cancelled.error().message(), "No tessellated geometry found in file");
  // A DATA section with no entities fails too.
  auto bad = Read("");
  EXPECT_TRUE(bad.has_value() == false);
  std::string junk = "junk";
  // Bytes without the STEP frame fail before any geometry is looked for, with their own message.
  auto unreadable = ReadStep(base::Context::Background(), Bytes(junk));
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message(), "not a readable STEP file");
}

TEST(StepReader, FacesAtTheEndOfLongChainsAreRead) {
  // The square's plane lies behind a chain of trimmed surfaces and its first
  // corner behind a chain of vertex points.
  std::string data = SquareFace(".T.") + "#20=OPEN_SHELL('',(#9));#21=SHELL_BASED_SURFACE_MODEL('',(#20));";
  // 17 is the length of "POLY_LOOP('',(#1,", so the first corner now names the head of a
  // vertex-point chain that ends at #1.
  data.replace(data.find("POLY_LOOP('',(#1,"), 17, "POLY_LOOP('',(#1000000,");
  // 25 is the length of "ADVANCED_FACE('',(#6),#8,", so the face's surface now names the head of a
  // chain that ends at plane #8.
  data.replace(data.find("ADVANCED_FACE('',(#6),#8,"), 25, "ADVANCED_FACE('',(#6),#2000000,");
  data += Chain(1000000, kChainLinks, {"VERTEX_POINT"}, 1) +
          Chain(2000000, kChainLinks, {"RECTANGULAR_TRIMMED_SURFACE", "CURVE_BOUNDED_SURFACE"}, 8);
  auto parts = Read(data);
  ASSERT_TRUE(parts) << parts.error().message();
  ASSERT_EQ(parts->size(), 1u);
  EXPECT_EQ((*parts)[0].indices.size(), 6u);
  ExpectVec(Box((*parts)[0]).first, {0, 0, 0});
}

TEST(StepReader, FaceOnDeeplyNestedOffsetsIsLeftOut) {
  // Forty nested offsets of a cone: each level used to double the
  // projections of every boundary point. The face is left out; the square
  // beside it stays.
  std::string data = SquareFace(".T.") + "#30=CONICAL_SURFACE('',#7,10.,0.5);";
  for (int i = 0; i < 40; ++i) {
    data += "#" + std::to_string(100 + i) + "=OFFSET_SURFACE(''," + (i ? "#" + std::to_string(99 + i) : "#30") +
            ",0.1,.F.);";
  }
  // The face #40 sits on #139, forty offsets of 0.1 deep, and is bounded by a circle of radius 11
  // at z = 2.
  data += "#31=AXIS2_PLACEMENT_3D('',#32,$,$);#32=CARTESIAN_POINT('',(0.,0.,2.));#33=CIRCLE('',#31,11.);"
          "#34=CARTESIAN_POINT('',(11.,0.,2.));#35=VERTEX_POINT('',#34);#36=EDGE_CURVE('',#35,#35,#33,.T.);"
          "#37=ORIENTED_EDGE('',*,*,#36,.T.);#38=EDGE_LOOP('',(#37));#39=FACE_OUTER_BOUND('',#38,.T.);"
          "#40=ADVANCED_FACE('',(#39),#139,.T.);#20=OPEN_SHELL('',(#40,#9));#21=SHELL_BASED_SURFACE_MODEL('',(#20));";
  auto parts = Read(data);
  ASSERT_TRUE(parts) << parts.error().message();
  ASSERT_EQ(parts->size(), 1u);
  // Six indices means only the square was tessellated.
  EXPECT_EQ((*parts)[0].indices.size(), 6u);
}

TEST(StepReader, AssemblyOfSharedGroupsEndsItsWalk) {
  // Sixty levels, each mapping the next twice: 2^60 paths that place
  // nothing. The walk ends, and the solid outside every group is read.
  std::string data = Cube(kMillimetre) + "#401=AXIS2_PLACEMENT_3D('',#1,$,$);";
  for (int i = 0; i <= 60; ++i) {
    // Level i uses ids r to r+3: the representation, two mapped items that both use map r+3, and
    // that map, which points to the next level at r+10.
    int r = 10000 + 10 * i;
    auto id = [](int n) { return "#" + std::to_string(n); };
    if (i < 60) {
      data += id(r) + "=SHAPE_REPRESENTATION(''," + "(" + id(r + 1) + "," + id(r + 2) + "),#301);" + id(r + 1) +
              "=MAPPED_ITEM(''," + id(r + 3) + ",#401);" + id(r + 2) + "=MAPPED_ITEM(''," + id(r + 3) + ",#401);" +
              id(r + 3) + "=REPRESENTATION_MAP(#401," + id(r + 10) + ");";
    } else {
      // The deepest level holds only a placement, so no path through the levels reaches any
      // geometry.
      data += id(r) + "=SHAPE_REPRESENTATION('',(#401),#301);";
    }
  }
  auto parts = Read(data);
  ASSERT_TRUE(parts) << parts.error().message();
  ASSERT_EQ(parts->size(), 1u);
  // No representation holds solid #201, so it is read once on its own.
  EXPECT_EQ((*parts)[0].indices.size(), 36u);
}

// A bumpy bicubic patch and one face on it whose loop lists a full circle
// 400 times: hundreds of thousands of costly projections.
// A face on a bicubic spline surface, #17, bounded by one loop of `circles`
// full circles, each its own edge: projecting a loop of hundreds of circles
// onto the spline takes minutes.
std::string CostlySplineFace(int circles = 400) {
  // The surface is degree 3 by 3 with 8 by 8 poles. Multiplicities 4,1,1,1,1,4 sum to 12 = 8 + 3 +
  // 1 in each direction.
  std::string s = "#1=CARTESIAN_POINT('',(0.,0.,0.));#2=AXIS2_PLACEMENT_3D('',#1,$,$);";
  std::string rows;
  for (int i = 0; i < 8; ++i) {
    rows += i ? ",(" : "(";
    for (int j = 0; j < 8; ++j) {
      int id = 100 + 8 * i + j;
      // Poles lie on a 40 by 40 grid from -20 to 20, with heights 3·sin(i)·cos(j) that make the
      // patch bumpy.
      s += "#" + std::to_string(id) + "=CARTESIAN_POINT('',(" + std::to_string(-20 + 40 * i / 7.0) + "," +
           std::to_string(-20 + 40 * j / 7.0) + "," + std::to_string(3 * std::sin(i) * std::cos(j)) + "));";
      rows += (j ? ",#" : "#") + std::to_string(id);
    }
    rows += ")";
  }
  s += "#3=B_SPLINE_SURFACE_WITH_KNOTS('',3,3,(" + rows +
       "),.UNSPECIFIED.,.F.,.F.,.F.,(4,1,1,1,1,4),(4,1,1,1,1,4),(0.,1.,2.,3.,4.,5.),(0.,1.,2.,3.,4.,5.),"
       ".UNSPECIFIED.);";
  std::string edges;
  for (int i = 0; i < circles; ++i) {
    // Circle i uses edge #(1000+2i) and oriented edge #(1001+2i). All edges share circle #10 and
    // vertex #12 at (10,0,0).
    const std::string curve = "#" + std::to_string(1000 + 2 * i), use = "#" + std::to_string(1001 + 2 * i);
    s += curve + "=EDGE_CURVE('',#12,#12,#10,.T.);" + use + "=ORIENTED_EDGE('',*,*," + curve + ",.T.);";
    edges += (i ? "," : "") + use;
  }
  // These entities come after the edges that refer to them; ids are resolved by number, not by
  // order in the text.
  s += "#10=CIRCLE('',#2,10.);#11=CARTESIAN_POINT('',(10.,0.,0.));#12=VERTEX_POINT('',#11);#15=EDGE_LOOP('',(" +
       edges +
       "));#16=FACE_OUTER_BOUND('',#15,.T.);#17=ADVANCED_FACE('',(#16),#3,.T.);#18=OPEN_SHELL('',(#17));"
       "#19=SHELL_BASED_SURFACE_MODEL('',(#18));";
  return s;
}

TEST(StepReader, EndedContextStopsACostlyRead) {
  std::string bytes = Wrap(CostlySplineFace());
  auto bg = base::Context::Background();
  auto cancelled = bg.WithCancel();
  cancelled.Cancel();
  // A deadline one second before now is already past when the context is made.
  auto past = bg.WithDeadline(base::Context::Clock::now() - std::chrono::seconds(1));
  for (const base::Context& ctx : {cancelled, past}) {
    auto mesh = Tessellate(ctx, "step", Bytes(bytes));
    ASSERT_FALSE(mesh);
    EXPECT_EQ(mesh.error().message(), "No tessellated geometry found in file");
    // The shell's loop looks at the context before each face, so the read
    // above never reaches the face. Read past it, the face's own work (its
    // loop of circles, their projection) stops and adds nothing; under a
    // live context the face would take minutes.
    Loaded l(CostlySplineFace(), ctx);
    StepValue face = l.Ref(17);
    Part part;
    // The face is read directly, bypassing the shell loop, so only the face's own checks of the
    // context can stop it.
    l.model->Face(&face, false, part, Xform{});
    EXPECT_TRUE(part.indices.empty());
    EXPECT_TRUE(part.positions.empty());
  }
  // The same face bounded by one circle is read under a live context.
  Loaded one(CostlySplineFace(1));
  StepValue face = one.Ref(17);
  Part part;
  one.model->Face(&face, false, part, Xform{});
  // A live context lets the same face produce triangles, so the empty results above come from the
  // ended context and not from the geometry.
  EXPECT_GT(part.indices.size(), 0u);
}

TEST(StepTopology, FaceUnderAnEndedContextAddsNothing) {
  // The face's own work reads the context too, not only the shell's loop:
  // one face's loops can take minutes to project.
  auto ctx = base::Context::Background().WithCancel();
  ctx.Cancel();
  Loaded l(SquareFace(".T."), ctx);
  // Ref only builds a reference value, so this one also names #9 in the live model below.
  StepValue face = l.Ref(9);
  Part part;
  l.model->Face(&face, false, part, Xform{});
  EXPECT_TRUE(part.indices.empty());
  Loaded live(SquareFace(".T."));
  // part is still empty from the cancelled read, so all 6 indices come from the live model.
  live.model->Face(&face, false, part, Xform{});
  EXPECT_EQ(part.indices.size(), 6u);
}

TEST(StepReader, RegisteredAsTheStepTessellator) {
  std::string bytes = Wrap(Cube(kMillimetre));
  // Tessellate with the kind "step" reaches this reader: the cube gives its 36 indices.
  auto mesh = Tessellate(base::Context::Background(), "step", Bytes(bytes));
  ASSERT_TRUE(mesh) << mesh.error().message();
  EXPECT_EQ(mesh->indices.size(), 36u);
}

}  // namespace
}  // namespace nuvra::cad::step
