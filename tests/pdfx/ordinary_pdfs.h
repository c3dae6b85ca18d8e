// Ordinary PDFs of the kinds people keep (a paper with a shaded mesh figure,
// a scanned page, a dense line plot, a photo page, a short letter), made in
// memory, for the tests of what reading and rendering them holds. Each is a
// classic PDF (Helvetica text, a cross-reference table with true offsets)
// whose bytes are the same on every run, made in at most a second or two
// (the picture encoders take most of it). Every document's information has
// a Title, an Author and a CreationDate; the texts named below are lines of
// its pages, each on a line of its own.
#pragma once

#include <cstdint>
#include <string>

namespace nuvra::pdfx::testing {

// A four-page Letter paper of about 680 KB, as a plotting library and a
// typesetter write it. Pages 1, 3 and 4 are text (about 3,000 characters in
// all); page 2 holds a Flate-compressed free-form triangle mesh shading
// (/ShadingType 4, drawn with `sh`) of 250 × 250 cells, two triangles a cell,
// each vertex a flag byte, two 32-bit coordinates and 8-bit RGB, as
// pcolormesh(shading='gouraud') writes a temperature field, with its
// caption. Title "Heat transport in a stirred layer", Author "Mira Okafor",
// CreationDate D:20240312101500+01'00'. Lines include "Abstract",
// "Figure 1. Temperature on the deformed mesh, Gouraud shaded.",
// "3 Methods" and "References".
std::string MeshPaper();

// One Letter page: a mesh of the same kind with 300 × 300 cells (about
// 1 MB) under the line "Pressure field, run 12". Title "Pressure field",
// Author "Mira Okafor".
std::string OnePageMesh();

// Six Letter pages, each headed "Plate 1" to "Plate 6"; pages 2 to 4 draw
// one shared mesh of the same kind (250 × 250 cells). Title "Mesh atlas",
// Author "Mira Okafor".
std::string MeshAtlas();

// One A4 page (595 × 842 pt) holding a 2480 × 3508 colour picture (300 dpi)
// stored /JPXDecode (a JP2 file of about 1.7 MB, lossy), with the line
// "Scanned invoice 2024-0117" drawn over it. Title "Scan 2024-0117", Author
// "Office Scanner".
std::string Jpeg2000Scan();

// A 460.8 × 345.6 pt figure: one polyline of 150,000 points (a `m` and
// 149,999 `l`, stroked once) in a Flate-compressed content stream of about
// 540 KB, with the title "Sensor trace, run 7" and the axis labels
// "Time (s)" and "Amplitude (mV)". Title "Sensor trace", Author "Lab Logger".
std::string PolylinePlot();

// One Letter page holding a 6000 × 4000 progressive JPEG (4:4:4, about
// 2.5 MB) above the caption "Harbour at dawn, 24 megapixels". Title
// "Harbour at dawn", Author "Jon Berg".
std::string ProgressivePhotoPage();

// The same page with a width × height photo (4:4:4), progressive or baseline,
// saved at the JPEG quality given; its caption names the megapixels
// ("Harbour at dawn, 12 megapixels" for 4000 × 3000).
std::string PhotoPage(int width, int height, bool progressive, int quality);

// A one-page Letter letter of about 900 bytes whose trailer declares
// /Size 1500000 (real files with object streams declare millions) over an
// ordinary cross-reference table of its 6 objects; with declared_size 0 the
// trailer gives the true /Size (7). Lines include "Dear Ms Lindqvist," and
// "Kind regards, Tomas Berg". Title "Letter to Ms Lindqvist", Author
// "Tomas Berg".
std::string LetterDeclaringManyObjects(int64_t declared_size = 1'500'000);

}  // namespace nuvra::pdfx::testing
