// What the pictures drawn on a PDF's first page hold while the renderer
// decodes them, read from the file's bytes in the calling process without
// the parser, so that a render can ask for that memory before it starts.
//
// The file's objects are found by their "N G obj" headers (the last one of a
// number wins, as in an incremental update), the first page by the page
// tree from the last /Root named, and its pictures in its resources (or
// those it inherits) and in the resources of the forms it names. Objects
// kept in compressed object streams are not seen: then, or for anything
// malformed, the answer is 0 and the render keeps its fixed room. The work
// is bounded whatever the file: one pass over it, an index of at most
// kMostIndexedObjects objects, and at most a few hundred objects read.
//
// Pure functions: safe from any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace nuvra::pdfx {

// The most bytes the decode of one picture named on the first page holds at
// once, beside what streams row by row: a JPEG of several scans (progressive,
// or sequential with components in scans of their own) keeps every block's
// coefficients (as libjpeg counts them from the picture's header); a JPEG
// 2000 picture keeps 4 bytes a sample of every component; a JBIG2 one its
// page of bits; a picture with a soft mask also a byte a pixel of the mask.
// Sizes come from the picture's own stream (the JPEG header, the JPEG 2000
// image header) where it can be read, else from its dictionary. The largest
// picture's bytes, or 0.
int64_t FirstPagePictureBytes(std::string_view document);

// Files declaring more objects than this are not indexed (0 above).
inline constexpr int64_t kMostIndexedObjects = int64_t{1} << 20;

}  // namespace nuvra::pdfx
