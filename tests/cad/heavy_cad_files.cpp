/*
 * Builds small but well-formed STEP, IGES and OBJ texts in which one face or edge is named again
 * and again, for tests of how readers cope with such files. StepFile wraps caller geometry in a
 * fixed header and a units-and-representation tail, and Repeated supplies the long comma-separated
 * reference lists. IgesFile lays out the S, G, D, P and T sections through IgesLine. It gives each
 * entry two directory lines and as many parameter lines as its text needs, each parameter line
 * pointing back to its directory entry. The public makers only choose the entities and the repeat
 * counts.
 */
#include "cad/heavy_cad_files.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace nuvra::cad::testing {
namespace {

// The parts of a STEP file around its geometry: header, millimetre units and
// a representation that holds solid #100.
std::string StepFile(const std::string& geometry) {
  // The geometry must define #100, because #106 names it, and must not use #101 to #106, which
  // this tail defines.
  return "ISO-10303-21;\n"
         "HEADER;\n"
         "FILE_DESCRIPTION((''),'2;1');\n"
         "FILE_NAME('heavy.stp','2026-01-01T00:00:00',(''),(''),'','','');\n"
         "FILE_SCHEMA(('AUTOMOTIVE_DESIGN { 1 0 10303 214 1 1 1 1 }'));\n"
         "ENDSEC;\n"
         "DATA;\n" +
         geometry +
         "#101=(LENGTH_UNIT()NAMED_UNIT(*)SI_UNIT(.MILLI.,.METRE.));\n"
         "#102=(NAMED_UNIT(*)PLANE_ANGLE_UNIT()SI_UNIT($,.RADIAN.));\n"
         "#103=(NAMED_UNIT(*)SI_UNIT($,.STERADIAN.)SOLID_ANGLE_UNIT());\n"
         "#104=UNCERTAINTY_MEASURE_WITH_UNIT(LENGTH_MEASURE(1.E-07),#101,'distance_accuracy_value','');\n"
         "#105=(GEOMETRIC_REPRESENTATION_CONTEXT(3)GLOBAL_UNCERTAINTY_ASSIGNED_CONTEXT((#104))"
         "GLOBAL_UNIT_ASSIGNED_CONTEXT((#101,#102,#103))REPRESENTATION_CONTEXT('',''));\n"
         "#106=ADVANCED_BREP_SHAPE_REPRESENTATION('',(#100),#105);\n"
         "ENDSEC;\n"
         "END-ISO-10303-21;\n";
}

// n references to one entity, comma-separated, in lines of about 80 columns.
std::string Repeated(const std::string& ref, int n) {
  std::string out;
  size_t column = 0;
  for (int i = 0; i < n; ++i) {
    if (i > 0) {
      out += ',';
      // The column count includes the comma. With "#11", each reference after the first adds four
      // columns, so the first newline comes after the 20th comma, when column reaches 80.
      if (++column >= 80) out += '\n', column = 0;
    }
    out += ref;
    column += ref.size();
  }
  return out;
}

// One line of an IGES file: 72 columns of text, the section letter and the
// sequence number.
std::string IgesLine(std::string text, char section, int seq) {
  // Longer text is cut to 72 columns. Shorter text is padded, so the section letter always lands
  // in column 73.
  text.resize(72, ' ');
  char num[16];
  // "%7d" right-aligns the sequence number in columns 74 to 80, so every line is 80 columns.
  std::snprintf(num, sizeof num, "%7d", seq);
  return text + section + num + "\n";
}

struct IgesEntry {
  int type;
  std::string params;  // after the type number, without the record end
  const char* status;
};

// An IGES file in millimetres whose entry k (from 0) has directory-entry
// number 2k + 1.
std::string IgesFile(const std::vector<IgesEntry>& entries) {
  // The global parameters are one record split into 72-column G lines by the loop below. Its units
  // field says millimetres.
  const std::string global =
      "1H,,1H;,5Hheavy,9Hheavy.igs,5Hnuvra,5Hnuvra,32,38,6,308,15,5Hheavy,1.,2,2HMM,1,0.01,"
      "15H20260101.000000,1.E-06,100.,0H,0H,11,0,15H20260101.000000;";
  std::string out = IgesLine("Crafted IGES model", 'S', 1);
  int g = 0;
  // g ends as the number of G lines, which the terminate line reports.
  for (size_t at = 0; at < global.size(); at += 72) out += IgesLine(global.substr(at, 72), 'G', ++g);
  std::string dir, par;
  int pseq = 0;
  for (size_t k = 0; k < entries.size(); ++k) {
    const IgesEntry& e = entries[k];
    // Each entry takes two directory lines, so entry k sits at the odd number 2k + 1, for example
    // 0 → 1 and 3 → 7.
    const int de = static_cast<int>(2 * k + 1);
    const std::string text = std::to_string(e.type) + "," + e.params + ";";
    const int first = pseq + 1;
    int lines = 0;
    // Parameter lines break after a delimiter, 64 columns at most.
    for (size_t at = 0; at < text.size(); ++lines) {
      size_t len = std::min<size_t>(64, text.size() - at);
      if (at + len < text.size()) {
        // The search starts inside this chunk's window, and the check cut >= at rejects a
        // delimiter from an earlier chunk. If the window holds no delimiter, the line breaks at 64
        // columns. For a 70-character text with its last delimiter in the window at index 60, the
        // first line takes 61 characters.
        size_t cut = text.find_last_of(",;", at + len - 1);
        if (cut != std::string::npos && cut >= at) len = cut - at + 1;
      }
      std::string chunk = text.substr(at, len);
      chunk.resize(64, ' ');
      char back[16];
      // Columns 65 to 72 of each parameter line hold the directory entry number.
      std::snprintf(back, sizeof back, "%8d", de);
      par += IgesLine(chunk + back, 'P', ++pseq);
      at += len;
    }
    char a[96], b[96];
    std::snprintf(a, sizeof a, "%8d%8d%8d%8d%8d%8d%8d%8d%8s", e.type, first, 0, 1, 0, 0, 0, 0, e.status);
    // The fourth field carries the real parameter line count, and the form number is 0.
    std::snprintf(b, sizeof b, "%8d%8d%8d%8d%8d%8s%8s%8s%8d", e.type, 0, 0, lines, 0, "", "", "", 0);
    dir += IgesLine(a, 'D', de) + IgesLine(b, 'D', de + 1);
  }
  char t[96];
  // The counts are: one S line, g G lines, two D lines per entry and pseq P lines.
  std::snprintf(t, sizeof t, "S%7dG%7dD%7dP%7d", 1, g, static_cast<int>(2 * entries.size()), pseq);
  return out + dir + par + IgesLine(t, 'T', 1);
}

}  // namespace

std::string StepShellRepeatingFace(int listings) {
  return StepFile(
      "#1=ADVANCED_FACE('',(#9),#5,.T.);\n"
      "#2=CARTESIAN_POINT('',(0.,0.,0.));\n"
      "#3=DIRECTION('',(0.,0.,1.));\n"
      "#4=AXIS2_PLACEMENT_3D('',#2,#3,$);\n"
      "#5=SPHERICAL_SURFACE('',#4,10.);\n"
      "#6=CARTESIAN_POINT('',(0.,0.,10.));\n"
      "#7=VERTEX_POINT('',#6);\n"
      "#8=VERTEX_LOOP('',#7);\n"
      "#9=FACE_BOUND('',#8,.T.);\n"
      "#10=CLOSED_SHELL('',(" +
      Repeated("#1", listings) +
      "));\n"
      "#100=MANIFOLD_SOLID_BREP('',#10);\n");
}

std::string StepLoopRepeatingEdge(int repeats) {
  return StepFile(
      "#1=CARTESIAN_POINT('',(0.,0.,0.));\n"
      "#2=DIRECTION('',(0.,0.,1.));\n"
      "#3=DIRECTION('',(1.,0.,0.));\n"
      "#4=AXIS2_PLACEMENT_3D('',#1,#2,#3);\n"
      "#5=PLANE('',#4);\n"
      "#6=CIRCLE('',#4,10.);\n"
      "#7=CARTESIAN_POINT('',(10.,0.,0.));\n"
      "#8=VERTEX_POINT('',#7);\n"
      "#9=EDGE_CURVE('',#8,#8,#6,.T.);\n"
      "#11=ORIENTED_EDGE('',*,*,#9,.T.);\n"
      "#12=EDGE_LOOP('',(" +
      Repeated("#11", repeats) +
      "));\n"
      "#13=FACE_OUTER_BOUND('',#12,.T.);\n"
      "#14=ADVANCED_FACE('',(#13),#5,.T.);\n"
      "#15=CLOSED_SHELL('',(#14));\n"
      "#100=MANIFOLD_SOLID_BREP('',#15);\n");
}

std::string IgesShellRepeatingFace(int listings) {
  std::string shell = std::to_string(listings);
  // Each ",9,1" names the face at directory entry 9 once more. For example, listings = 2 gives
  // "2,9,1,9,1".
  for (int i = 0; i < listings; ++i) shell += ",9,1";
  return IgesFile({
      {116, "0.,0.,0.", "00010000"},        // 1: the centre
      {116, "-10.,-10.,-10.", "00010000"},  // 3, 5: the corners of the sphere's
      {116, "10.,10.,10.", "00010000"},     // box, which set the model's tolerance
      {196, "1,10.", "00010000"},           // 7: the sphere
      {510, "7,0,0", "00010000"},           // 9: a face on the whole sphere
      {514, shell, "00010000"},             // 11: the shell
      {186, "11,1,0", "00000000"},          // 13: the solid
  });
}

std::string IgesLoopRepeatingEdge(int repeats) {
  std::string loop = std::to_string(repeats);
  // Each group of five names the edge list at entry 7 again. For example, repeats = 2 gives
  // "2,0,7,1,1,0,0,7,1,1,0".
  for (int i = 0; i < repeats; ++i) loop += ",0,7,1,1,0";
  return IgesFile({
      {108, "0.,0.,1.,0.,0,0.,0.,0.,0.", "00010000"},  // 1: the plane z = 0
      {100, "0.,0.,0.,10.,0.,10.,0.", "00010000"},     // 3: a full circle
      {502, "1,10.,0.,0.", "00010000"},                // 5: its one vertex
      {504, "1,3,5,1,5,1", "00010000"},                // 7: the circle as an edge
      {508, loop, "00010000"},                         // 9: the loop
      {510, "1,1,1,9", "00010000"},                    // 11: the face
      {514, "1,11,1", "00010000"},                     // 13: the shell
      {186, "13,1,0", "00000000"},                     // 15: the solid
  });
}

std::string ObjFan(int triangles) {
  std::string out =
      "# One face line that fans into many triangles over the same disc\n"
      "v 0 0 0\n"
      "v 1 0 0\n"
      "v -0.5 0.8660254 0\n"
      "v -0.5 -0.8660254 0\n"
      "f 1";
  // The loop appends triangles + 1 references of two characters each.
  out.reserve(out.size() + 2 * static_cast<size_t>(triangles) + 8);
  static const char kRing[] = {'2', '3', '4'};
  // After "1", the ring 2, 3, 4 cycles, so each triangle of the fan covers a third of the disc.
  // For example, triangles = 3 gives "f 1 2 3 4 2", which yields (1,2,3), (1,3,4) and (1,4,2).
  for (int i = 0; i < triangles + 1; ++i) {
    out += ' ';
    out += kRing[i % 3];
  }
  out += '\n';
  return out;
}

}  // namespace nuvra::cad::testing
