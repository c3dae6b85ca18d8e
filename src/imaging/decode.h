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

// "avif", "heic" or "" from the "ftyp" box at the start of the bytes; the
// caller guarantees at least 12 bytes.
std::string SniffBrand(std::span<const uint8_t> bytes);

// The Exif orientation (1 to 8) of a JPEG file; 1 when absent or unreadable.
int JpegOrientation(std::span<const uint8_t> bytes);

}  // namespace nuvra::imaging
