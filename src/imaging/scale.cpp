#include "imaging/scale.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace nuvra::imaging {
namespace {

double CatmullRom(double t) {
  t = std::abs(t);
  if (t < 1) return (1.5 * t - 2.5) * t * t + 1;
  if (t < 2) return ((-0.5 * t + 2.5) * t - 4) * t + 2;
  return 0;
}

// The source taps of every target position along one axis: target i reads
// source first[i] .. first[i] + count[i] - 1 with the normalised weights at
// weights[i * span].
struct Taps {
  int span = 0;
  std::vector<int> first, count;
  std::vector<float> weights;
};

Taps MakeTaps(int dst, int src) {
  const double scale = static_cast<double>(src) / dst;
  double half = 2, arg_scale = 1;
  if (scale > 1) {
    half *= scale;
    arg_scale = 1 / scale;
  }
  Taps t;
  t.span = static_cast<int>(std::ceil(2 * half)) + 2;
  t.first.resize(static_cast<size_t>(dst));
  t.count.resize(static_cast<size_t>(dst));
  t.weights.assign(static_cast<size_t>(dst) * static_cast<size_t>(t.span), 0.0f);
  for (int i = 0; i < dst; ++i) {
    const double center = (i + 0.5) * scale - 0.5;
    const int lo = std::max(0, static_cast<int>(std::floor(center - half)));
    const int hi = std::max(lo, std::min(src, static_cast<int>(std::ceil(center + half))));
    const int n = std::min(hi - lo, t.span);
    double sum = 0;
    std::vector<double> w(static_cast<size_t>(n));
    for (int k = 0; k < n; ++k) {
      w[static_cast<size_t>(k)] = CatmullRom((lo + k - center) * arg_scale);
      sum += w[static_cast<size_t>(k)];
    }
    t.first[static_cast<size_t>(i)] = lo;
    t.count[static_cast<size_t>(i)] = n;
    float* out = &t.weights[static_cast<size_t>(i) * static_cast<size_t>(t.span)];
    for (int k = 0; k < n; ++k) out[k] = sum != 0 ? static_cast<float>(w[static_cast<size_t>(k)] / sum) : 0.0f;
  }
  return t;
}

uint8_t Clamp8(float v) { return static_cast<uint8_t>(v <= 0 ? 0 : v >= 255 ? 255 : v + 0.5f); }

// Separable cubic resampling; premultiplied channels are clamped to their
// alpha so the overshoot of the kernel's negative lobes stays a valid pixel.
// The horizontal pass makes each source row as the first target row that
// reads it needs it, into a ring of ty.span rows: a target row reads at most
// that many consecutive source rows and the windows only move down, so a row
// is made once and dropped once no later target row reads it. Only a few rows
// of floats exist at a time, whatever the picture's height.
Image ResampleCatmullRom(const Image& src, int dw, int dh) {
  const Taps tx = MakeTaps(dw, src.width);
  const Taps ty = MakeTaps(dh, src.height);
  const size_t row_floats = static_cast<size_t>(dw) * 4;
  const int ring = std::max(1, std::min(ty.span, src.height));
  std::vector<float> rows(static_cast<size_t>(ring) * row_floats);
  std::vector<int> held(static_cast<size_t>(ring), -1);
  auto source_row = [&](int y) -> const float* {
    const size_t slot = static_cast<size_t>(y % ring);
    float* out = &rows[slot * row_floats];
    if (held[slot] == y) return out;
    held[slot] = y;
    const uint8_t* row = src.At(0, y);
    for (int x = 0; x < dw; ++x, out += 4) {
      const float* w = &tx.weights[static_cast<size_t>(x) * static_cast<size_t>(tx.span)];
      const uint8_t* p = row + 4 * static_cast<size_t>(tx.first[static_cast<size_t>(x)]);
      float r = 0, g = 0, b = 0, a = 0;
      for (int k = 0, n = tx.count[static_cast<size_t>(x)]; k < n; ++k, p += 4) {
        r += w[k] * p[0];
        g += w[k] * p[1];
        b += w[k] * p[2];
        a += w[k] * p[3];
      }
      out[0] = r;
      out[1] = g;
      out[2] = b;
      out[3] = a;
    }
    return &rows[slot * row_floats];
  };
  Image dst = Image::Make(dw, dh);
  std::vector<float> acc(row_floats);
  for (int y = 0; y < dh; ++y) {
    std::fill(acc.begin(), acc.end(), 0.0f);
    const float* w = &ty.weights[static_cast<size_t>(y) * static_cast<size_t>(ty.span)];
    const int first = ty.first[static_cast<size_t>(y)];
    for (int k = 0, n = ty.count[static_cast<size_t>(y)]; k < n; ++k) {
      const float* in = source_row(first + k);
      const float wk = w[k];
      for (size_t i = 0; i < acc.size(); ++i) acc[i] += wk * in[i];
    }
    uint8_t* out = dst.At(0, y);
    for (int x = 0; x < dw; ++x, out += 4) {
      const float* v = &acc[4 * static_cast<size_t>(x)];
      const uint8_t a = Clamp8(v[3]);
      out[0] = std::min(Clamp8(v[0]), a);
      out[1] = std::min(Clamp8(v[1]), a);
      out[2] = std::min(Clamp8(v[2]), a);
      out[3] = a;
    }
  }
  return dst;
}

// Bilinear interpolation between the four source pixels around each target
// pixel's centre: cheap, and good enough for the first step of a large
// reduction.
Image ResampleBilinear(const Image& src, int dw, int dh) {
  Image dst = Image::Make(dw, dh);
  const float sx_scale = static_cast<float>(src.width) / dw;
  const float sy_scale = static_cast<float>(src.height) / dh;
  std::vector<int> x0(static_cast<size_t>(dw)), x1(static_cast<size_t>(dw));
  std::vector<float> fx(static_cast<size_t>(dw));
  for (int x = 0; x < dw; ++x) {
    const float sx = std::clamp((x + 0.5f) * sx_scale - 0.5f, 0.0f, static_cast<float>(src.width - 1));
    x0[static_cast<size_t>(x)] = static_cast<int>(sx);
    x1[static_cast<size_t>(x)] = std::min(src.width - 1, x0[static_cast<size_t>(x)] + 1);
    fx[static_cast<size_t>(x)] = sx - static_cast<float>(x0[static_cast<size_t>(x)]);
  }
  for (int y = 0; y < dh; ++y) {
    const float sy = std::clamp((y + 0.5f) * sy_scale - 0.5f, 0.0f, static_cast<float>(src.height - 1));
    const int y0 = static_cast<int>(sy);
    const int y1 = std::min(src.height - 1, y0 + 1);
    const float fy = sy - static_cast<float>(y0);
    uint8_t* out = dst.At(0, y);
    for (int x = 0; x < dw; ++x, out += 4) {
      const size_t i = static_cast<size_t>(x);
      const uint8_t* p00 = src.At(x0[i], y0);
      const uint8_t* p10 = src.At(x1[i], y0);
      const uint8_t* p01 = src.At(x0[i], y1);
      const uint8_t* p11 = src.At(x1[i], y1);
      for (int c = 0; c < 4; ++c) {
        const float top = p00[c] + (p10[c] - p00[c]) * fx[i];
        const float bottom = p01[c] + (p11[c] - p01[c]) * fx[i];
        out[c] = Clamp8(top + (bottom - top) * fy);
      }
    }
  }
  return dst;
}

void Over(Image& img, Color bg) {
  for (size_t i = 0; i + 3 < img.pix.size(); i += 4) {
    const unsigned inv = 255u - img.pix[i + 3];
    img.pix[i] = static_cast<uint8_t>(img.pix[i] + (bg.r * inv + 127) / 255);
    img.pix[i + 1] = static_cast<uint8_t>(img.pix[i + 1] + (bg.g * inv + 127) / 255);
    img.pix[i + 2] = static_cast<uint8_t>(img.pix[i + 2] + (bg.b * inv + 127) / 255);
    img.pix[i + 3] = static_cast<uint8_t>(img.pix[i + 3] + (bg.a * inv + 127) / 255);
  }
}

}  // namespace

Image Scale(const Image& src, int width, int height, std::optional<Color> background) {
  width = std::max(width, 0);
  height = std::max(height, 0);
  Image out;
  if (width == 0 || height == 0 || src.width < 1 || src.height < 1) {
    out = Image::Make(width, height);
  } else if (src.width == width && src.height == height) {
    out = src;
  } else if (4 * static_cast<int64_t>(width) < src.width && 4 * static_cast<int64_t>(height) < src.height) {
    out = ResampleCatmullRom(ResampleBilinear(src, 2 * width, 2 * height), width, height);
  } else {
    out = ResampleCatmullRom(src, width, height);
  }
  if (background) Over(out, *background);
  return out;
}

}  // namespace nuvra::imaging
