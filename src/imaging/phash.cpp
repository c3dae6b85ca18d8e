/*
 * Computes a 16 × 16 average hash. Each of the 256 samples blends four pixels bilinearly, divides
 * out premultiplied alpha and becomes a luma value. Each sample at or above the mean of all 256
 * sets one bit, four bits per hexadecimal digit in row-major order. HashOf takes a pixel accessor,
 * so the same code reads a whole Image or the rows a RowHasher kept. A RowHasher needs Start
 * first: Start lists the rows the samples read, Row copies those, and Hash samples them back.
 */
#include "imaging/phash.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

namespace nuvra::imaging {
namespace {

// The two pixels along one side of n pixels that sample k of 16 reads, and
// the weight of the second.
struct Tap {
  int i0 = 0, i1 = 0;
  double f = 0;
};

Tap SampleTap(int n, int k) {
  // Sample k sits at the centre of the k-th sixteenth of the side. For n = 100 and k = 0, 100 ×
  // 0.5 / 16 − 0.5 = 2.625, which gives pixels 2 and 3 with weight 0.625 on pixel 3.
  const double s = std::clamp(n * (k + 0.5) * 0.0625 - 0.5, 0.0, static_cast<double>(n - 1));
  Tap t;
  t.i0 = static_cast<int>(s);
  t.i1 = std::min(n - 1, t.i0 + 1);
  t.f = s - t.i0;
  return t;
}

// The hash of a w × h picture whose pixel (x, y) is at(x, y).
template <class At>
std::string HashOf(int w, int h, const At& at) {
  std::array<double, 256> bright{};
  double sum = 0;
  for (int r = 0; r < 16; ++r) {
    for (int c = 0; c < 16; ++c) {
      double R = 0, G = 0, B = 0, A = 0;
      if (w > 0 && h > 0) {
        const Tap tx = SampleTap(w, c), ty = SampleTap(h, r);
        const int i0 = tx.i0, i1 = tx.i1, j0 = ty.i0, j1 = ty.i1;
        const double fx = tx.f, fy = ty.f;
        const struct {
          int x, y;
          double weight;
        } taps[4] = {
            {i0, j0, (1 - fx) * (1 - fy)}, {i1, j0, fx * (1 - fy)}, {i0, j1, (1 - fx) * fy}, {i1, j1, fx * fy}};
        for (const auto& t : taps) {
          const uint8_t* p = at(t.x, t.y);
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
      // Samples are premultiplied, so partial alpha is divided out, and fully transparent samples
      // count as black.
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

}  // namespace

std::string PerceptualHash(const Image& img) {
  return HashOf(img.width, img.height, [&](int x, int y) { return img.At(x, y); });
}

Status RowHasher::Start(int width, int height) {
  width_ = std::max(width, 0);
  height_ = std::max(height, 0);
  wanted_.clear();
  kept_.clear();
  if (width_ == 0 || height_ == 0) return {};
  for (int r = 0; r < 16; ++r) {
    const Tap t = SampleTap(height_, r);
    wanted_.push_back(t.i0);
    wanted_.push_back(t.i1);
  }
  std::sort(wanted_.begin(), wanted_.end());
  wanted_.erase(std::unique(wanted_.begin(), wanted_.end()), wanted_.end());
  kept_.assign(wanted_.size(), std::vector<uint8_t>(4 * static_cast<size_t>(width_), 0));
  return {};
}

void RowHasher::Row(int y, const uint8_t* rgba) {
  const auto it = std::lower_bound(wanted_.begin(), wanted_.end(), y);
  if (it == wanted_.end() || *it != y) return;
  auto& row = kept_[static_cast<size_t>(it - wanted_.begin())];
  std::memcpy(row.data(), rgba, row.size());
}

std::string RowHasher::Hash() const {
  return HashOf(width_, height_, [&](int x, int y) {
    // Every y asked for is in wanted_, because Start listed both rows of each sample.
    const auto it = std::lower_bound(wanted_.begin(), wanted_.end(), y);
    return kept_[static_cast<size_t>(it - wanted_.begin())].data() + 4 * static_cast<size_t>(x);
  });
}

// Covers at most 32 kept rows of 4 × width bytes each, plus a fixed allowance.
int64_t RowHasher::HeldBytes(int width) { return 32 * 4 * static_cast<int64_t>(std::max(width, 0)) + 1024; }

}  // namespace nuvra::imaging
