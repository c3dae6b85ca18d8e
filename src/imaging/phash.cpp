#include "imaging/phash.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace nuvra::imaging {

std::string PerceptualHash(const Image& img) {
  const int w = img.width, h = img.height;
  std::array<double, 256> bright{};
  double sum = 0;
  for (int r = 0; r < 16; ++r) {
    for (int c = 0; c < 16; ++c) {
      double R = 0, G = 0, B = 0, A = 0;
      if (w > 0 && h > 0) {
        const double sx = std::clamp(w * (c + 0.5) * 0.0625 - 0.5, 0.0, static_cast<double>(w - 1));
        const double sy = std::clamp(h * (r + 0.5) * 0.0625 - 0.5, 0.0, static_cast<double>(h - 1));
        const int i0 = static_cast<int>(sx), j0 = static_cast<int>(sy);
        const int i1 = std::min(w - 1, i0 + 1), j1 = std::min(h - 1, j0 + 1);
        const double fx = sx - i0, fy = sy - j0;
        const struct {
          int x, y;
          double weight;
        } taps[4] = {{i0, j0, (1 - fx) * (1 - fy)}, {i1, j0, fx * (1 - fy)}, {i0, j1, (1 - fx) * fy}, {i1, j1, fx * fy}};
        for (const auto& t : taps) {
          const uint8_t* p = img.At(t.x, t.y);
          R += p[0] * t.weight;
          G += p[1] * t.weight;
          B += p[2] * t.weight;
          A += p[3] * t.weight;
        }
      }
      R = std::round(R);
      G = std::round(G);
      B = std::round(B);
      A = std::round(A);
      if (A > 0 && A < 255) {
        R = std::round(R * 255 / A);
        G = std::round(G * 255 / A);
        B = std::round(B * 255 / A);
      } else if (A == 0) {
        R = G = B = 0;
      }
      const double y = 0.299 * R + 0.587 * G + 0.114 * B;
      bright[static_cast<size_t>(r * 16 + c)] = y;
      sum += y;
    }
  }
  const double mean = sum / 256;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(64, '0');
  for (size_t d = 0; d < 64; ++d) {
    int v = 0;
    for (size_t k = 0; k < 4; ++k) v = (v << 1) | (bright[d * 4 + k] >= mean ? 1 : 0);
    out[d] = kHex[v];
  }
  return out;
}

}  // namespace nuvra::imaging
