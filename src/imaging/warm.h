// Start-up work of the picture decoders and the system thumbnailer.
#pragma once

#include <cstdint>
#include <span>

#include "apperr/error.h"
#include "imaging/image.h"

namespace nuvra::imaging {

// Decodes the small AVIF and HEIC pictures built into the program and
// discards the results: the two decoders' costly first use then happens when
// the worker starts rather than on its first file.
void Warm();

// The built-in warm-up pictures.
std::span<const uint8_t> WarmAvifSample();
std::span<const uint8_t> WarmHeicSample();

// The picture rendered by the operating system's thumbnailer, at most
// `largest_side` pixels on its longer side. This platform has none: it fails
// with "system thumbnail unavailable" for empty bytes and with the binding
// error otherwise, so callers take their fallback.
Result<Image> SystemThumbnail(std::span<const uint8_t> bytes, int largest_side);

}  // namespace nuvra::imaging
