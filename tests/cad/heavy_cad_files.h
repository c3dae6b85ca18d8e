// Small files that ask a CAD reader or the thumbnail renderer for far more
// work than their size suggests: one face, edge or vertex named over and over.
// Each is a well-formed file of its format, so a reader gets past parsing
// and reaches the costly part.
#pragma once

#include <string>

namespace nuvra::cad::testing {

// A STEP model of one solid whose closed shell lists one spherical face
// (radius 10 mm, bounded by a vertex loop at its pole, so it covers the whole
// sphere) `listings` times. StepShellRepeatingFace(5000) is about 15 KB.
std::string StepShellRepeatingFace(int listings);

// A STEP model of one planar face (in a closed shell of one solid) whose
// outer loop lists one closed circle edge of radius 10 mm `repeats` times.
// StepLoopRepeatingEdge(3000) is about 13 KB. A loop that runs along an edge
// twice in one direction bounds no face.
std::string StepLoopRepeatingEdge(int repeats);

// An IGES model of one manifold solid whose shell (514) lists one face (510)
// on a sphere of radius 10 mm, without loops, `listings` times.
std::string IgesShellRepeatingFace(int listings);

// An IGES model of one planar face (in the shell of one solid) whose loop
// names one closed circle edge of radius 10 mm `repeats` times.
std::string IgesLoopRepeatingEdge(int repeats);

// A Wavefront OBJ of four vertices (the origin and three points around it)
// and one face line of triangles + 2 references that fans into `triangles`
// front-facing triangles, each covering a third of the same disc.
// ObjFan(250'000) is about 500 KB.
std::string ObjFan(int triangles);

}  // namespace nuvra::cad::testing
