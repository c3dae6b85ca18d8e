// The IGES model over small hand-written files: curves, surfaces, matrix
// chains and faces, the reader's dispatch, and counts and nestings from the
// file that must end quickly instead of driving unbounded work.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "cad/iges/iges_model.h"
#include "cad/iges/iges_reader.h"
#include "cad/tessellate.h"

namespace nuvra::cad::iges {
namespace {

struct Ent {
  int type;
  std::string params;  // after the type number, without the record end
  int form = 0;
  std::string status = "0";
  int matrix = 0;
  int lines = 0;  // the directory's parameter line count; 0: the real one
};

std::string Line(std::string text, char section, int seq) {
  text.resize(72, ' ');
  char num[8];
  std::snprintf(num, sizeof num, "%7d", seq);
  return text + section + num + "\n";
}

// A file whose entity k (from 0) has directory-entry number 2k + 1; each
// parameter list is cut into 64-column lines.
std::string Build(const std::vector<Ent>& ents) {
  std::string dir, par;
  int pseq = 1;
  for (size_t k = 0; k < ents.size(); ++k) {
    const Ent& e = ents[k];
    int de = static_cast<int>(2 * k + 1);
    std::string text = std::to_string(e.type) + "," + e.params + ";";
    int first = pseq, count = 0;
    for (size_t at = 0; at < text.size(); at += 64, ++count) {
      std::string chunk = text.substr(at, 64);
      chunk.resize(64, ' ');
      char back[9];
      std::snprintf(back, sizeof back, "%8d", de);
      par += Line(chunk + back, 'P', pseq++);
    }
    char a[80], b[80];
    std::snprintf(a, sizeof a, "%8d%8d%8d%8d%8d%8d%8d%8d%8s", e.type, first, 0, 0, 0, 0, e.matrix, 0,
                  e.status.c_str());
    std::snprintf(b, sizeof b, "%8d%8d%8d%8d%8d%8d", e.type, 0, 0, e.lines ? e.lines : count, e.form, 0);
    dir += Line(a, 'D', de) + Line(b, 'D', de + 1);
  }
  return Line("", 'S', 1) + Line("1H,,1H;,;", 'G', 1) + dir + par;
}

std::span<const uint8_t> Bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

class Model {
 public:
  explicit Model(const std::vector<Ent>& ents) : text_(Build(ents)), file_(*ParseIges(Bytes(text_))), m_(file_, ctx_) {}
  IgesModel& operator*() { return m_; }
  IgesModel* operator->() { return &m_; }

 private:
  std::string text_;
  base::Context ctx_ = base::Context::Background();
  IgesFile file_;
  IgesModel m_;
};

// Nested composite curves around one line: entity 1 the line, entity 2k + 1
// a composite of the one before.
std::vector<Ent> Nested(int levels) {
  std::vector<Ent> ents{{110, "0,0,0,1,0,0"}};
  for (int k = 1; k <= levels; ++k) ents.push_back({102, "1," + std::to_string(2 * k - 1)});
  return ents;
}

TEST(IgesModel, CompositeNestingIsLimited) {
  Model eight(Nested(8));
  EXPECT_EQ(eight->CurveSegments(17, 0).size(), 1u);
  Model nine(Nested(9));
  EXPECT_TRUE(nine->CurveSegments(19, 0).empty());
}

// Composites of `width` members, each the composite of the level below,
// `levels` deep over one line: width^levels segments.
std::vector<Ent> Wide(int width, int levels) {
  std::vector<Ent> ents{{110, "0,0,0,1,0,0"}};
  for (int k = 1; k <= levels; ++k) {
    std::string p = std::to_string(width);
    for (int j = 0; j < width; ++j) p += "," + std::to_string(2 * k - 1);
    ents.push_back({102, p});
  }
  return ents;
}

TEST(IgesModel, CompositeWidthIsLimited) {
  // A thousand segments read whole; 64^8 would never end, and read as none.
  Model thousand(Wide(10, 3));
  EXPECT_EQ(thousand->CurveSegments(7, 0).size(), 1000u);
  Model explosive(Wide(64, 8));
  EXPECT_TRUE(explosive->CurveSegments(17, 0).empty());
  // A composite naming the line and itself twice ends at the nesting limit:
  // the line once from each of the 2^8 - 1 composites read above it.
  Model itself({{110, "0,0,0,1,0,0"}, {102, "3,1,3,3"}});
  EXPECT_EQ(itself->CurveSegments(3, 0).size(), 255u);
}

TEST(IgesModel, HugeCountsEndQuickly) {
  // Each count below would loop for ages if it drove the work uncapped.
  Model m({{110, "0,0,0,1,0,0"},
           {102, "1000000000000000000,1,1"},
           {106, "2,999999999999,0,0,0,1,1,1"},
           {126, "999999999999,3,0,0,1,0"},
           {128, "999999999,999999999,3,3,0,0,1,0,0"},
           {502, "999999999999999,1,2,3"},
           {508, "99999999999,0,1,1,1,99999999999"},
           {186, "1,1,999999999999"},
           {514, "999999999999,1,1"}});
  EXPECT_EQ(m->CurveSegments(3, 0).size(), 2u);  // capped at the two parameters
  EXPECT_EQ(m->CurveSegments(5, 0).size(), 1u);   // points capped at the parameters
  EXPECT_TRUE(m->CurveSegments(7, 0).empty());
  EXPECT_EQ(m->Surface(9), nullptr);
  (void)ModelTolerance(*m);
  (void)ReferencedByShells(*m);
  Part part;
  m->Msbo(*m->Get(15), part, {});
  m->Shell(m->Get(17), false, part, {});
  EXPECT_TRUE(part.indices.empty());
}

TEST(IgesModel, MatrixChainsAndCycles) {
  // A point under a translation whose own matrix is itself: applied once.
  Model m({{116, "1,2,3", 0, "0", 3}, {124, "1,0,0,10,0,1,0,0,0,0,1,0", 0, "0", 3}});
  Vec3 p = m->Point(1);
  EXPECT_DOUBLE_EQ(p.x, 11);
  EXPECT_DOUBLE_EQ(p.y, 2);
  EXPECT_DOUBLE_EQ(p.z, 3);
  EXPECT_EQ(m->Point(1), p);  // walked again from the same pointer

  // Translations by 1 in x, each naming the next: a chain of 300 applies
  // the first 256; one of 10 applies all.
  for (int chain : {10, 300}) {
    std::vector<Ent> ents{{116, "0,0,0", 0, "0", 3}};
    for (int k = 1; k <= chain; ++k) ents.push_back({124, "1,0,0,1,0,1,0,0,0,0,1,0", 0, "0", k < chain ? 2 * k + 3 : 0});
    Model c(ents);
    EXPECT_DOUBLE_EQ(c->Point(1).x, std::min(chain, 256)) << chain;
  }
}

TEST(IgesModel, OffsetSurfaceCycleGivesNoSurface) {
  Model m({{140, "0,0,1,2,1"}});
  EXPECT_EQ(m->Surface(1), nullptr);
  EXPECT_FALSE(m->SurfaceReversed(1));
}

TEST(IgesModel, CircularArcs) {
  // Coinciding ends: a full turn from the start point.
  Model m({{100, "0,0,0,2,0,2,0"}, {100, "0,0,0,2,0,0,2"}});
  auto full = m->CurveSegments(1, 0);
  ASSERT_EQ(full.size(), 1u);
  EXPECT_NEAR(full[0].t1 - full[0].t0, 2 * kernel::kPi, 1e-12);
  auto quarter = m->CurveSegments(3, 0);
  ASSERT_EQ(quarter.size(), 1u);
  EXPECT_NEAR(quarter[0].t1 - quarter[0].t0, kernel::kPi / 2, 1e-12);
}

TEST(IgesModel, ConicsOtherThanEllipsesAreLines) {
  Model m({{104, "1,0,-1,0,0,-1,0,1,1,2,4", 3}});
  auto s = m->CurveSegments(1, 0);
  ASSERT_EQ(s.size(), 1u);
  Vec3 end = s[0].c->Eval(s[0].t1);
  EXPECT_DOUBLE_EQ(end.x, 2);
  EXPECT_DOUBLE_EQ(end.y, 4);
}

// Where a curve segment of entity `de` is at parameter t.
Vec3 At(Model& m, int64_t de, double t, size_t seg = 0) {
  auto s = m->CurveSegments(de, 0);
  if (s.size() <= seg) return {NAN, NAN, NAN};
  return s[seg].c->Eval(t);
}

TEST(IgesModel, CurveEdgeCases) {
  // A 126 line from (0, 0, 0) to (2, 0, 0) over the knots 0 to 1, with the
  // parameter range v0, v1 and degree m.
  auto spline = [](const char* m, const char* v0, const char* v1) {
    return Ent{126, std::string("1,") + m + ",0,0,1,0,0,0,1,1,1,1,0,0,0,2,0,0," + v0 + "," + v1 + ",0,0,1"};
  };
  // A 112 in x: s on [0, 1], then 10 + s on [1, 2].
  const Ent two_pieces{112, "3,0,3,2,0,1,2,0,1,0,0,0,0,0,0,0,0,0,0,10,1,0,0,0,0,0,0,0,0,0,0"};
  struct Case {
    const char* name;
    Ent ent;
    size_t segments;
    double t0, t1;  // the first segment's range, when there is one
  } cases[] = {
      {"copious data with one point", {106, "1,1,0,5,5"}, 0, 0, 0},
      {"closed copious data stays open", {106, "1,4,0,0,0,1,0,1,1,0,1", 63}, 1, 0, 3},
      {"spline with its own range", spline("1", "0.25", "0.75"), 1, 0.25, 0.75},
      {"spline whose range is empty takes its knots'", spline("1", "1", "0"), 1, 0, 1},
      {"spline of degree 0", spline("0", "0", "1"), 0, 0, 0},
      {"parametric spline over its breakpoints", two_pieces, 1, 0, 2},
      {"hyperbola", {104, "1,0,-1,0,0,-1,0,1,1,2,4", 2}, 1, 0, 1},
  };
  for (const Case& c : cases) {
    Model m({c.ent});
    auto s = m->CurveSegments(1, 0);
    ASSERT_EQ(s.size(), c.segments) << c.name;
    if (s.empty()) continue;
    EXPECT_DOUBLE_EQ(s[0].t0, c.t0) << c.name;
    EXPECT_DOUBLE_EQ(s[0].t1, c.t1) << c.name;
  }
  Model closed({{106, "1,4,0,0,0,1,0,1,1,0,1", 63}});
  EXPECT_EQ(At(closed, 1, 3).x, 0);
  EXPECT_EQ(At(closed, 1, 3).y, 1);  // ends at the last point, not back at the first
  Model pieces({two_pieces});
  EXPECT_DOUBLE_EQ(At(pieces, 1, 1).x, 1);  // the breakpoint belongs to the piece that ends there
  EXPECT_DOUBLE_EQ(At(pieces, 1, 1.5).x, 10.5);
  // Breakpoints out of order (0, 2, 1): the first piece whose end reaches t.
  Model unordered({{112, "3,0,3,2,0,2,1,0,1,0,0,0,0,0,0,0,0,0,0,10,1,0,0,0,0,0,0,0,0,0,0"}});
  EXPECT_DOUBLE_EQ(At(unordered, 1, 1.5).x, 1.5);
  EXPECT_DOUBLE_EQ(At(unordered, 1, 0.5).x, 0.5);
  EXPECT_DOUBLE_EQ(At(unordered, 1, 2.5).x, 10.5);  // past every end: the last piece, from T(2)
  Model hyperbola({{104, "1,0,-1,0,0,-1,0,1,1,2,4", 2}});
  EXPECT_DOUBLE_EQ(At(hyperbola, 1, 1).x, 2);
  EXPECT_DOUBLE_EQ(At(hyperbola, 1, 1).y, 4);
}

TEST(IgesModel, SurfaceEdgeCases) {
  // Rails: (0, 0, 0) to (1, 0, 0) and (0, 1, 0) to (1, 1, 0).
  for (int dirflg : {0, 1}) {
    Model ruled({{110, "0,0,0,1,0,0"}, {110, "0,1,0,1,1,0"}, {118, "1,3," + std::to_string(dirflg) + ",0"}});
    auto s = ruled->Surface(5);
    ASSERT_NE(s, nullptr);
    Vec3 p = s->Eval(0, 1);  // the start of rail 1 joined to rail 2
    EXPECT_DOUBLE_EQ(p.x, dirflg == 1 ? 1 : 0) << dirflg;
    EXPECT_DOUBLE_EQ(p.y, 1) << dirflg;
  }
  // A sphere of form 0 names an axis along x, which only form 1 reads.
  for (int form : {0, 1}) {
    Model sphere({{116, "0,0,0"}, {123, "1,0,0"}, {123, "0,1,0"}, {196, "1,2,3,5", form}});
    auto s = sphere->Surface(7);
    ASSERT_NE(s, nullptr);
    Vec3 pole = s->Eval(0, kernel::kHalfPi);
    EXPECT_NEAR(form == 0 ? pole.z : pole.x, 2, 1e-12) << form;
  }
  // Offsets keep the orientation of what they offset: a surface of
  // revolution's faces are reversed, a plane's are not.
  Model offsets({{110, "0,0,0,0,0,1"},
                 {110, "1,0,0,1,0,1"},
                 {120, "1,3,0,6.283185307179586"},
                 {140, "0,0,1,0.5,5"},
                 {108, "0,0,1,0,0,0,0,0,0"},
                 {140, "0,0,1,0.5,9"}});
  EXPECT_TRUE(offsets->SurfaceReversed(5));
  EXPECT_TRUE(offsets->SurfaceReversed(7));
  EXPECT_NE(offsets->Surface(7), nullptr);
  EXPECT_FALSE(offsets->SurfaceReversed(11));
  EXPECT_NE(offsets->Surface(11), nullptr);
}

Result<std::vector<Part>> Read(const std::vector<Ent>& ents) {
  std::string text = Build(ents);
  return ReadIges(base::Context::Background(), Bytes(text));
}

TEST(IgesReader, StandalonePlanesByForm) {
  EXPECT_FALSE(Read({{108, "0,0,1,0,0,0,0,0,0", 0}}));
  auto one = Read({{108, "0,0,1,0,0,0,0,0,0", 1}});
  ASSERT_TRUE(one);
  EXPECT_EQ(one->size(), 1u);
  // A physically dependent surface is not read on its own.
  EXPECT_FALSE(Read({{108, "0,0,1,0,0,0,0,0,0", 1, "00010000"}}));
  // A zero normal is no plane.
  EXPECT_FALSE(Read({{108, "0,0,0,0,0,0,0,0,0", 1}}));
}

TEST(IgesReader, CurvesOnlyGiveNoGeometry) {
  auto r = Read({{110, "0,0,0,1,0,0"}, {116, "1,2,3"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "No tessellated geometry found in file");
}

// Files whose counts or nestings would drive unbounded work if they were
// followed: each read ends with an error. Every face rests on a sphere of
// radius 0 (entity 1, at the point of entity 3), which gives no triangle, so
// the counts of the face entities themselves are all read.
TEST(IgesReader, HostileCountsAndNestingsEndInAnError) {
  const std::vector<Ent> base{{196, "3,0", 0, "00010000"}, {116, "0,0,0", 0, "00010000"}};
  auto deep = [] {
    std::vector<Ent> ents{{110, "0,0,0,1,0,0"}};
    for (int k = 1; k <= 1000; ++k) ents.push_back({102, "1," + std::to_string(2 * k + 3)});
    ents.push_back({144, "1,1,0," + std::to_string(2 * 1000 + 5)});
    return ents;
  };
  auto wide = [] {
    std::vector<Ent> ents;
    for (Ent e : Wide(64, 8)) {
      // Shifted past the two base entities: pointers k become k + 4.
      if (e.type == 102) {
        std::string p = "64";
        for (int j = 0; j < 64; ++j) p += "," + std::to_string(std::stoi(e.params.substr(e.params.rfind(',') + 1)) + 4);
        e.params = p;
      }
      ents.push_back(e);
    }
    ents.push_back({144, "1,1,0,21"});
    return ents;
  };
  const std::string huge = "999999999999";
  struct Case {
    const char* name;
    std::vector<Ent> ents;
  } cases[] = {
      {"boundary nested a thousand composites deep", deep()},
      {"boundary of composites naming composites 64 times, 8 deep", wide()},
      {"boundary that is a composite naming itself", {{102, "2,5,5"}, {144, "1,1,0,5"}}},
      {"trimmed surface with a huge inner count",
       {{110, "0,0,0,1,0,0"}, {144, "1,1," + huge + ",5,5,5"}}},
      {"bounded surface with huge boundary and curve counts",
       {{110, "0,0,0,1,0,0"}, {141, "0,0,1," + huge + ",5,2," + huge + ",5"}, {143, "0,1," + huge + ",7,7"}}},
      {"solid, shell, face, loop, edge and vertex lists with huge counts",
       {{110, "0,0,0,1,0,0"},
        {186, "9,1," + huge + ",9,1"},
        {502, huge + ",0,0,0,1,1,1"},
        {514, huge + ",11,1,11,0"},
        {510, "1," + huge + ",1,13,13"},
        {508, huge + ",0,15,1,1," + huge + ",1,7,1,1,0"},
        {504, huge + ",5,7,1,7,2"}}},
      {"boundary of splines and point lists with huge counts",
       {{112, "0,0,3," + huge + ",0,1"},
        {126, huge + ",3,0,0,1,0"},
        {106, "2," + huge + ",0,0,0,1,1,1"},
        {102, "3,5,7,9"},
        {144, "1,1,0,11"}}},
      {"surfaces with huge counts and a huge directory line count",
       {{128, "999999999,999999999,3,3,0,0,1,0,0"},
        {128, "1,1," + huge + ",1,0,0,1,0,0,0,0,1,1,0,0,1,1"},
        {144, "1,1,0,0", 0, "0", 0, 99999999}}},
  };
  for (const Case& c : cases) {
    std::vector<Ent> ents = base;
    ents.insert(ents.end(), c.ents.begin(), c.ents.end());
    auto r = Read(ents);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), "No tessellated geometry found in file") << c.name;
  }
}

// The tolerance is a thousandth of the mean extent of the box of the listed
// entity types, each point placed by its matrix, whatever the entity's use
// flag; only the curves that faces name as their parameter-plane images stay
// out (writers put degrees there).
TEST(IgesModel, ModelToleranceFromTheListedEntities) {
  struct Case {
    const char* name;
    std::vector<Ent> ents;
    double linear;
  } cases[] = {
      {"line, and arc and point of use 5, the point under a translation",
       {{110, "0,0,0,10,0,0"},                                // (0,0,0) and (10,0,0)
        {116, "0,20,0", 0, "00000500", 5},                    // placed at (0,20,-7)
        {124, "1,0,0,0,0,1,0,0,0,0,1,-7"},                    // not a listed type
        {100, "3,1,1,4,5,4,5", 0, "00010500"},                // r = 5: (6,6,3) and (-4,-4,3)
        {108, "0,0,1,0,0,1000,1000,1000,5", 0, "00010000"}},  // not a listed type
       // x from -4 to 10, y from -4 to 20, z from -7 to 3.
       0.001 * (14.0 + 24.0 + 10.0) / 3},
      {"vertex list, copious data and spline curve, all of use 5",
       {{502, "2,1,2,3,-1,0,5", 0, "00000500"},   // (1,2,3) and (-1,0,5)
        {106, "1,2,4,0,0,30,0", 11, "00000500"},  // (0,0,4) and (30,0,4)
        {126, "1,1,0,0,1,0,0,0,1,1,1,1,0,-10,0,0,10,0,0,1,0,0,1", 0, "00000500"}},  // (0,-10,0), (0,10,0)
       // x from -1 to 30, y from -10 to 10, z from 0 to 5.
       0.001 * (31.0 + 20.0 + 5.0) / 3},
      {"parameter-plane curves of a curve on a surface and of a loop",
       {{110, "0,0,0,10,0,0"},
        {110, "0,0,0,360,0,0"},  // in degrees
        {142, "0,0,3,1,1"},
        {110, "0,0,0,0,500,0"},
        {508, "1,0,0,1,1,1,0,7"}},
       0.001 * 10.0 / 3},
      {"no listed type", {{108, "0,0,1,0,0,1000,1000,1000,5", 1}, {124, "1,0,0,5,0,1,0,0,0,0,1,0"}}, 0.001},
  };
  for (const Case& c : cases) {
    Model m(c.ents);
    kernel::Tolerance tol = ModelTolerance(*m);
    EXPECT_NEAR(tol.linear, c.linear, 1e-15) << c.name;
    EXPECT_EQ(tol.angular, 0.5) << c.name;
  }
}

TEST(IgesReader, TrimmedSquareOnAPlane) {
  // A 144 on a 108 plane bounded by a copious-data square of side 10.
  auto r = Read({{108, "0,0,1,0,0,0,0,0,0", 0, "00010000"},
                 {106, "1,5,0,0,0,10,0,10,10,0,10,0,0", 63},
                 {144, "1,1,0,3"}});
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 1u);
  Mesh mesh = Merge(*r);
  auto box = ComputeBoundingBox(mesh.positions);
  ASSERT_TRUE(box);
  EXPECT_NEAR(box->max[0] - box->min[0], 10, 1e-9);
  EXPECT_NEAR(box->max[1] - box->min[1], 10, 1e-9);
}

// The z part of the mesh's summed triangle normals: positive when the
// triangles wind counter-clockwise seen from +z.
double WindingZ(const Part& p) {
  double sum = 0;
  for (size_t k = 0; k + 2 < p.indices.size(); k += 3) {
    auto at = [&](size_t j, int c) { return p.positions[3 * p.indices[k + j] + c]; };
    sum += (at(1, 0) - at(0, 0)) * (at(2, 1) - at(0, 1)) - (at(1, 1) - at(0, 1)) * (at(2, 0) - at(0, 0));
  }
  return sum;
}

TEST(IgesReader, SolidFacesFollowShellAndFaceFlags) {
  // A square face on the plane z = 0 whose loop is made of its four
  // vertices, in a shell that a solid names; the flags of the face and the
  // shell cancel in pairs.
  struct Case {
    int face_of, shell_of;
    bool up;
  } cases[] = {{1, 1, true}, {0, 1, false}, {0, 0, true}, {1, 0, false}};
  for (const Case& c : cases) {
    auto r = Read({{108, "0,0,1,0,0,0,0,0,0", 0, "00010000"},
                   {502, "4,0,0,0,10,0,0,10,10,0,0,10,0", 1, "00010000"},
                   {508, "4,1,3,1,1,0,1,3,2,1,0,1,3,3,1,0,1,3,4,1,0", 1, "00010000"},
                   {510, "1,1,1,5", 1, "00010000"},
                   {514, "1,7," + std::to_string(c.face_of), 1, "00010000"},
                   {186, "9," + std::to_string(c.shell_of) + ",0"}});
    ASSERT_TRUE(r) << r.error().message();
    // The owned shell gives no part of its own.
    ASSERT_EQ(r->size(), 1u);
    double w = WindingZ(r->front());
    EXPECT_NEAR(std::fabs(w), 200, 1e-6) << c.face_of << " " << c.shell_of;  // twice the area
    EXPECT_EQ(w > 0, c.up) << c.face_of << " " << c.shell_of;
  }
}

TEST(IgesReader, FacesAndLoopsNamedAgainInASolidCountOnce) {
  // The square face is two triangles, six indices, each way it faces.
  struct Case {
    const char* name;
    std::string face, shell, voids;
    size_t indices;
  } cases[] = {
      {"once", "1,1,1,5", "1,7,1", "0", 6},
      {"face named twice by its shell", "1,1,1,5", "2,7,1,7,1", "0", 6},
      {"face named again turned over", "1,1,1,5", "2,7,1,7,0", "0", 12},
      {"loop named twice by its face", "1,2,1,5,5", "1,7,1", "0", 6},
      {"shell named again as a void of the same side", "1,1,1,5", "1,7,1", "1,9,1", 6},
  };
  for (const Case& c : cases) {
    auto r = Read({{108, "0,0,1,0,0,0,0,0,0", 0, "00010000"},
                   {502, "4,0,0,0,10,0,0,10,10,0,0,10,0", 1, "00010000"},
                   {508, "4,1,3,1,1,0,1,3,2,1,0,1,3,3,1,0,1,3,4,1,0", 1, "00010000"},
                   {510, c.face, 1, "00010000"},
                   {514, c.shell, 1, "00010000"},
                   {186, "9,1," + c.voids}});
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    ASSERT_EQ(r->size(), 1u) << c.name;
    EXPECT_EQ(r->front().indices.size(), c.indices) << c.name;
  }
}

// The x and y extents of a read's merged mesh.
std::pair<double, double> Extent(const std::vector<Part>& parts) {
  Mesh mesh = Merge(parts);
  auto box = ComputeBoundingBox(mesh.positions);
  if (!box) return {NAN, NAN};
  return {box->max[0] - box->min[0], box->max[1] - box->min[1]};
}

TEST(IgesReader, FacesBoundedByWhatTheyList) {
  const Ent plane{108, "0,0,1,0,0,0,0,0,0", 0, "00010000"};
  const Ent square{106, "1,5,0,0,0,10,0,10,10,0,10,0,0", 63, "00010000"};
  const Ent small_square{106, "1,5,0,0,0,1,0,1,1,0,1,0,0", 63, "00010000"};
  struct Case {
    const char* name;
    std::vector<Ent> ents;
    double width;  // of the face along x and y
  } cases[] = {
      // The plane's nominal domain is [-1, 1] in both directions.
      {"trimmed surface without boundaries: the whole domain", {plane, square, {144, "1,0,0,0"}}, 2},
      {"trimmed surface with its outer boundary", {plane, square, {144, "1,1,0,3"}}, 10},
      {"bounded surface whose boundaries are not boundary entities", {plane, square, {143, "0,1,1,3"}}, 2},
      {"bounded surface with a boundary entity",
       {plane, square, {141, "0,0,1,1,3,1,0", 0, "00010000"}, {143, "0,1,1,5"}}, 10},
      {"curve on a surface with both curves: the model-space one",
       {plane, small_square, square, {142, "0,1,3,5,1", 0, "00010000"}, {144, "1,1,0,7"}}, 10},
  };
  for (const Case& c : cases) {
    auto r = Read(c.ents);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    auto [w, h] = Extent(*r);
    EXPECT_NEAR(w, c.width, 1e-9) << c.name;
    EXPECT_NEAR(h, c.width, 1e-9) << c.name;
  }
}

TEST(IgesModel, BoundaryLoopsAndEdges) {
  // A copious-data square whose last point repeats its first, and one whose
  // last point stops short of it.
  Model m({{106, "1,5,0,0,0,10,0,10,10,0,10,0,0", 63},
           {106, "1,5,0,0,0,10,0,10,10,0,10,0,1", 63},
           // An edge list whose one edge runs from its terminate vertex to
           // its start vertex, a little off both.
           {110, "10,0.0001,0,0.0001,0,0"},
           {502, "2,0,0,0,10,0,0"},
           {504, "1,5,7,1,7,2"}});
  EXPECT_EQ(m->BoundaryLoop(1, nullptr).size(), 4u);
  EXPECT_EQ(m->BoundaryLoop(3, nullptr).size(), 5u);
  auto edge = m->EdgeListPoints(9, 1);
  ASSERT_GE(edge.size(), 2u);
  EXPECT_EQ(edge.front(), (Vec3{0, 0, 0}));
  EXPECT_EQ(edge.back(), (Vec3{10, 0, 0}));
  // Read again (as a second face would), the edge has the same points.
  EXPECT_EQ(m->EdgeListPoints(9, 1), edge);
  EXPECT_TRUE(m->EdgeListPoints(9, 2).empty());
}

TEST(IgesReader, VoidShellsGoIntoTheSolidsPart) {
  auto solid = [](const std::string& voids) {
    return Read({{108, "0,0,1,0,0,0,0,0,0", 0, "00010000"},
                 {502, "4,0,0,0,10,0,0,10,10,0,0,10,0", 1, "00010000"},
                 {508, "4,1,3,1,1,0,1,3,2,1,0,1,3,3,1,0,1,3,4,1,0", 1, "00010000"},
                 {510, "1,1,1,5", 1, "00010000"},
                 {514, "1,7,1", 1, "00010000"},
                 {186, "9,1," + voids}});
  };
  auto plain = solid("0"), hollow = solid("1,9,0");
  ASSERT_TRUE(plain && hollow);
  ASSERT_EQ(hollow->size(), 1u);
  EXPECT_EQ(hollow->front().indices.size(), 2 * plain->front().indices.size());
  // The void shell's flag turns its copy of the face over.
  EXPECT_NEAR(WindingZ(hollow->front()), 0, 1e-6);
}

TEST(IgesReader, BoundaryFromItsParameterSpaceCurve) {
  // A 142 without a model-space curve: its parameter-space square, mapped
  // through the plane, bounds the face.
  auto r = Read({{108, "0,0,1,0,0,0,0,0,0", 0, "00010000"},
                 {106, "1,5,0,0,0,10,0,10,10,0,10,0,0", 63, "00010500"},
                 {142, "0,1,3,0,1", 0, "00010000"},
                 {144, "1,1,0,5"}});
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_NEAR(std::fabs(WindingZ(r->front())), 200, 1e-6);
}

// Every directory entry claims 99,999,999 parameter lines. With their record
// ends, the lists read whole and the square comes back; without them, each
// list would run on through all the lines after it: the file fails whole
// instead of giving what the first lists happened to read.
TEST(IgesReader, HugeLineCountsReadToTheRecordEndOrFailTheFile) {
  std::vector<Ent> ents{{108, "0,0,1,0,0,0,0,0,0", 0, "00010000"},
                        {106, "1,5,0,0,0,10,0,10,10,0,10,0,0", 63},
                        {144, "1,1,0,3"}};
  for (int k = 0; k < 200; ++k) ents.push_back({116, std::to_string(k) + ",0,0"});
  for (Ent& e : ents) e.lines = 99999999;
  std::string text = Build(ents);
  auto whole = ReadIges(base::Context::Background(), Bytes(text));
  ASSERT_TRUE(whole) << whole.error().message();
  ASSERT_EQ(whole->size(), 1u);
  EXPECT_NEAR(std::fabs(WindingZ(whole->front())), 200, 1e-6);

  // The same lists with no record delimiter (every line is 80 columns).
  for (size_t at = 0; at + 81 <= text.size(); at += 81) {
    if (text[at + 72] != 'P') continue;
    std::replace(text.begin() + static_cast<ptrdiff_t>(at), text.begin() + static_cast<ptrdiff_t>(at + 64), ';', ',');
  }
  auto r = ReadIges(base::Context::Background(), Bytes(text));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "not a readable IGES file: its entries' parameter lists overlap too far");
}

}  // namespace
}  // namespace nuvra::cad::iges
