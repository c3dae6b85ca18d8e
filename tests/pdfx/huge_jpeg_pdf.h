// A PDF small on disk whose first page draws a picture far larger once
// decoded, for the tests of what rendering it may hold.
#pragma once

#include <string>

namespace nuvra::pdfx::testing {

// A one-page Letter PDF of about 1 KB: the line "Huge picture page" in
// Helvetica, and an image XObject (/Filter /DCTDecode, DeviceRGB) drawn
// below it, holding a progressive JPEG of three full-resolution components
// that claims claimed_side × claimed_side pixels and whose only scan is an
// empty DC scan. Its document information has the Title "Huge picture" and
// the Author "Nuvra Tests". A decoder keeps the coefficients of every block
// until the last scan: 6 bytes a pixel, PdfDrawingHugeJpeg(28000) about
// 4.4 GiB.
std::string PdfDrawingHugeJpeg(int claimed_side);

}  // namespace nuvra::pdfx::testing
