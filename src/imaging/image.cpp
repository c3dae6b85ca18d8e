/*
 * Converts RGBA bytes between straight and premultiplied alpha, one four-byte pixel at a time,
 * skipping opaque pixels.
 */
#include "imaging/image.h"

namespace nuvra::imaging {

void Premultiply(std::span<uint8_t> rgba) {
  for (size_t i = 0; i + 3 < rgba.size(); i += 4) {
    const unsigned a = rgba[i + 3];
    if (a == 255) continue;
    // Rounds to nearest: 200 at alpha 128 gives (25600+127)/255 = 100.
    for (int c = 0; c < 3; ++c) rgba[i + c] = static_cast<uint8_t>((rgba[i + c] * a + 127) / 255);
  }
}

std::vector<uint8_t> Unpremultiplied(const Image& img) {
  std::vector<uint8_t> out(img.pix);
  for (size_t i = 0; i + 3 < out.size(); i += 4) {
    const unsigned a = out[i + 3];
    if (a == 255) continue;
    for (int c = 0; c < 3; ++c) {
      // Alpha 0 gives 0. A channel above its alpha is clamped at 255.
      const unsigned v = a == 0 ? 0 : (out[i + c] * 255u + a / 2) / a;
      out[i + c] = static_cast<uint8_t>(v > 255 ? 255 : v);
    }
  }
  return out;
}

}  // namespace nuvra::imaging
