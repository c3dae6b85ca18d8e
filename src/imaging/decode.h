// Decoding of picture files held in memory into premultiplied RGBA rasters.
//
// The codec is chosen by the leading bytes, never by a file name: AVIF and
// HEIC by the brands of their "ftyp" box, then JPEG, PNG, GIF (first frame),
// BMP, TIFF and WebP by their signatures. Every codec first reads only the
// picture's declared size and refuses more than kMaxDecodePixels (or a side
// below 1) before any pixel memory is allocated, so a small file cannot make
// us allocate gigabytes. A JPEG's Exif orientation is applied; other formats
// come out as stored (libheif applies a HEIC's own rotation boxes).
//
// Pure functions: safe to call from any number of threads at once.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "apperr/error.h"
#include "imaging/image.h"
#include "imaging/rows.h"

namespace nuvra::imaging {

// 16,384 × 16,384.
inline constexpr int64_t kMaxDecodePixels = int64_t{16384} * 16384;

// Decodes a whole picture. Errors: "Unsupported image type" (fewer than 12
// bytes, or no codec recognises them), "Image is too large to decode (WxH)",
// or the codec's own error about the body.
Result<Image> Decode(std::span<const uint8_t> bytes);

// The same, for a picture that will be shown at most `longest_side` pixels on
// its longer side: a JPEG may come out reduced by its codec's own DCT scaling
// (1/2, 1/4 or 1/8) while its longer side stays at least `longest_side`,
// which costs a fraction of a full decode. Other formats decode whole.
Result<Image> DecodeForSize(std::span<const uint8_t> bytes, int longest_side);

// The picture DecodeForSize(bytes, longest_side) gives (Decode's for a
// longest_side of 0), handed to the sink row by row, for callers that keep a
// reduced copy (a thumbnail, a perceptual hash). PNG (not interlaced), JPEG
// (upright as stored), TIFF (stored top down) and GIF (not interlaced) are
// decoded a row at a time, so a few rows exist at once whatever the
// picture's size. The others decode whole, after reserving their memory
// (ReserveMemory), and then hand their rows over; under a SharedDecodeScope
// the picture is kept for the next call with the same bytes, which then
// decodes nothing. Decode's errors, and the reservation's.
Status DecodeRows(std::span<const uint8_t> bytes, int longest_side, RowSink& sink);

// "avif", "heic" or "" from the "ftyp" box at the start of the bytes; the
// caller guarantees at least 12 bytes.
std::string SniffBrand(std::span<const uint8_t> bytes);

// The Exif orientation (1 to 8) of a JPEG file; 1 when absent or unreadable.
int JpegOrientation(std::span<const uint8_t> bytes);

}  // namespace nuvra::imaging
