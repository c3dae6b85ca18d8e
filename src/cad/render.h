// Software renderer of mesh thumbnails: a fixed orthographic camera looking
// at the mesh's bounding-box centre from the front right and above, flat
// shading with one fixed light, a depth buffer and back-face culling, over a
// light grey background. The picture is returned as PNG bytes.
//
// Pure function: reads the mesh and returns new bytes; safe from any thread.
// The work grows with the triangles' areas on screen, not the file's size.
// Memory: one rotated point and one screen vertex per vertex (plus one
// rotated normal with normals), and 8 bytes per pixel.
#pragma once

#include <string>

#include "apperr/error.h"
#include "base/context.h"
#include "cad/mesh.h"

namespace nuvra::cad {

// The largest width or height RenderThumbnail accepts.
inline constexpr int kMaxThumbnailSide = 8192;

// Draws the mesh into a width × height picture (the preview uses 512 × 512).
// Errors: "Cannot render a thumbnail for an empty mesh" when positions are
// empty or ragged; an invalid size; the PNG encoder's error unchanged.
// Triangles whose indices point past the vertices, or whose corners are not
// finite on screen, are passed over.
Result<std::string> RenderThumbnail(const Mesh& mesh, int width, int height);

// The same, stopped by the context: a few hundred kilobytes of OBJ can fan
// into enough triangles to keep the drawing busy for minutes. An ended
// context gives its own error (canceled or deadline exceeded) and no picture.
// It is looked at after every few ten thousand pixels, vertices and
// triangles handled, so a drawing cheaper than that is finished regardless.
Result<std::string> RenderThumbnail(const base::Context& ctx, const Mesh& mesh, int width, int height);

}  // namespace nuvra::cad
