// The codecs behind Decode, one per format. Each reads the declared size
// first (ReadSize) and decodes the body only when asked (Decode), so the
// caller can refuse an oversize picture before any pixel memory exists.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "apperr/error.h"
#include "imaging/image.h"

namespace nuvra::imaging::codecs {

enum class Format { kNone, kJPEG, kPNG, kGIF, kBMP, kTIFF, kWebP };

// The format named by the leading bytes, kNone when none matches.
Format Sniff(std::span<const uint8_t> bytes);

struct Size {
  int64_t width = 0;
  int64_t height = 0;
};

// The declared size; an error when the header is unreadable.
Result<Size> ReadSize(Format format, std::span<const uint8_t> bytes);

// The whole picture. `scale_denom` (1, 2, 4 or 8) reduces a JPEG at decode
// time; other formats ignore it.
Result<Image> DecodeBody(Format format, std::span<const uint8_t> bytes, int scale_denom);

// Per-format entry points.
Result<Size> JpegSize(std::span<const uint8_t> bytes);
Result<Image> JpegDecode(std::span<const uint8_t> bytes, int scale_denom);
Result<Size> PngSize(std::span<const uint8_t> bytes);
Result<Image> PngDecode(std::span<const uint8_t> bytes);
Result<Size> GifSize(std::span<const uint8_t> bytes);
Result<Image> GifDecode(std::span<const uint8_t> bytes);
Result<Size> TiffSize(std::span<const uint8_t> bytes);
Result<Image> TiffDecode(std::span<const uint8_t> bytes);
Result<Size> WebpSize(std::span<const uint8_t> bytes);
Result<Image> WebpDecode(std::span<const uint8_t> bytes);
// HEIC/HEIF and AVIF refuse pictures above `max_pixels` themselves, between
// parsing the container and decoding, as their size is known only then.
Result<Image> HeifDecode(std::span<const uint8_t> bytes, int64_t max_pixels);
Result<Image> AvifDecode(std::span<const uint8_t> bytes, int64_t max_pixels);

// The message for a refused size.
std::string TooLargeMessage(int64_t width, int64_t height);

}  // namespace nuvra::imaging::codecs
