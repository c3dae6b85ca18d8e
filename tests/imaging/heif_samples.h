// Small HEIC and AVIF pictures made at test time with the encoders libheif
// and libavif come with, of a pattern whose chroma and alpha vary inside
// every block.
#pragma once

#include <avif/avif.h>

#include <cstdint>
#include <vector>

namespace nuvra::imaging::testing {

// Whether libheif has an HEVC encoder and libavif an AV1 encoder.
bool HaveHeifEncoders();

// `bits` 8, 10 or 12; `chroma` "420", "422" or "444".
std::vector<uint8_t> HeicSample(int width, int height, int bits, const char* chroma, bool alpha);

std::vector<uint8_t> AvifSample(int width, int height, int depth, avifPixelFormat format, bool alpha);

}  // namespace nuvra::imaging::testing
