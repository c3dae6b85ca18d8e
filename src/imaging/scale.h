// Resampling a raster to an exact size: Catmull-Rom (cubic convolution with
// a = -0.5, widened by the shrink factor when reducing), after a cheap
// bilinear pass to twice the target size when the reduction is more than 4
// times in both directions, so the cubic pass never shrinks by more than 2.
#pragma once

#include <cstdint>
#include <optional>

#include "imaging/image.h"

namespace nuvra::imaging {

// A premultiplied colour.
struct Color {
  uint8_t r = 0, g = 0, b = 0, a = 0;
};

inline constexpr Color kWhite{255, 255, 255, 255};

// A width × height raster of the image. Without a background the resampled
// pixels replace a transparent raster, alpha included; with one they are
// drawn over it. The aspect ratio is the caller's business.
Image Scale(const Image& src, int width, int height, std::optional<Color> background);

}  // namespace nuvra::imaging
