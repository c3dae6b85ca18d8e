// The in-memory picture shared by decoding, scaling, hashing, previews and
// text recognition: 8 bits per channel, red, green, blue, alpha in that byte
// order, alpha premultiplied, rows top to bottom, origin (0, 0).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace nuvra::imaging {

struct Image {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pix;  // 4 × width × height bytes

  // A fully transparent raster of the size.
  static Image Make(int width, int height) {
    Image img;
    img.width = width;
    img.height = height;
    img.pix.assign(static_cast<size_t>(width) * static_cast<size_t>(height) * 4, 0);
    return img;
  }
  size_t Stride() const { return 4 * static_cast<size_t>(width); }
  uint8_t* At(int x, int y) { return pix.data() + static_cast<size_t>(y) * Stride() + 4 * static_cast<size_t>(x); }
  const uint8_t* At(int x, int y) const {
    return pix.data() + static_cast<size_t>(y) * Stride() + 4 * static_cast<size_t>(x);
  }
};

// Premultiplies straight-alpha RGBA bytes in place (opaque pixels unchanged).
void Premultiply(std::span<uint8_t> rgba);
inline void Premultiply(std::vector<uint8_t>& rgba) { Premultiply(std::span<uint8_t>(rgba)); }

// Straight-alpha copy of a premultiplied raster's pixels.
std::vector<uint8_t> Unpremultiplied(const Image& img);

}  // namespace nuvra::imaging
