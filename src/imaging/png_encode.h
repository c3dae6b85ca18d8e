// PNG encoding of 8-bit RGBA rasters, shared by every part of the backend
// that writes pictures (CAD thumbnails, picture previews, text recognition).
//
// The encoder uses zlib's fastest setting: previews are written once per
// file while indexing, where speed matters more than a few percent of size.
// A raster whose pixels are all opaque is written without its alpha channel
// (colour type RGB), as smaller files with the same look.
//
// Pure function: no state, safe to call from any number of threads at once.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "apperr/error.h"
#include "imaging/image.h"

namespace nuvra::imaging {

// Encodes width × height pixels given as straight (not premultiplied) red,
// green, blue and alpha bytes, rows top to bottom, `stride` bytes from one
// row's start to the next (at least 4 × width). Fails for a size below 1, a
// buffer too short for the size, or an error inside the encoder.
Result<std::string> EncodePNG(std::span<const uint8_t> rgba, int width, int height, size_t stride);

// The same with rows packed tightly (stride 4 × width).
Result<std::string> EncodePNG(std::span<const uint8_t> rgba, int width, int height);

// A PNG of a premultiplied raster: the one place where its pixels are turned
// back into straight alpha for the encoder.
Result<std::string> EncodePNG(const Image& img);

// Whether PNG bytes can carry transparency: a colour type with alpha, or a
// "tRNS" chunk within the first 65,536 bytes. Looks at no more than those.
bool PNGHasAlpha(std::span<const uint8_t> bytes);

}  // namespace nuvra::imaging
