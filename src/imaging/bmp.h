// Our own reader of Windows bitmaps (BMP): the core, info, V4 and V5 headers;
// 1, 4 and 8 bits per pixel with a colour table, plain or (8 and 4 bits)
// run-length compressed; 16, 24 and 32 bits, plain or with bit-field masks
// (alpha from the mask of V4/V5 headers); top-down run-length bitmaps, which
// the format does not define, are refused. Every field and run is checked
// against the file before it drives a loop, a read or a write. The pixel
// memory follows from the declared size (at most kMaxDecodePixels), which a
// few bytes of runs may claim in full.
#pragma once

#include <cstdint>
#include <span>

#include "apperr/error.h"
#include "imaging/image.h"

namespace nuvra::imaging {

struct BmpSize {
  int64_t width = 0;
  int64_t height = 0;  // always positive; rows may be stored either way
};

// The declared size, after checking the headers.
Result<BmpSize> ReadBmpSize(std::span<const uint8_t> bytes);

// The whole bitmap; fails when the pixel rows do not fit in the file, or a
// run-length stream runs out before its last row. Pixels a run-length
// stream skips are transparent.
Result<Image> DecodeBmp(std::span<const uint8_t> bytes);

}  // namespace nuvra::imaging
