#include "imaging/scale.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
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

int TapSpan(int dst, int src) {
  const double scale = static_cast<double>(src) / dst;
  const double half = scale > 1 ? 2 * scale : 2;
  return static_cast<int>(std::ceil(2 * half)) + 2;
}

Taps MakeTaps(int dst, int src) {
  const double scale = static_cast<double>(src) / dst;
  double half = 2, arg_scale = 1;
  if (scale > 1) {
    half *= scale;
    arg_scale = 1 / scale;
  }
  Taps t;
  t.span = TapSpan(dst, src);
  t.first.resize(static_cast<size_t>(dst));
  t.count.resize(static_cast<size_t>(dst));
  t.weights.assign(static_cast<size_t>(dst) * static_cast<size_t>(t.span), 0.0f);
  std::vector<double> w(static_cast<size_t>(t.span));
  for (int i = 0; i < dst; ++i) {
    const double center = (i + 0.5) * scale - 0.5;
    const int lo = std::max(0, static_cast<int>(std::floor(center - half)));
    const int hi = std::max(lo, std::min(src, static_cast<int>(std::ceil(center + half))));
    const int n = std::min(hi - lo, t.span);
    double sum = 0;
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
// Each source row that a target row reads is resampled horizontally as it
// arrives, into a ring of ty.span rows: a target row reads at most that many
// consecutive source rows and the windows only move down, so a row is made
// once and dropped once no later target row reads it. A target row is made
// as soon as its last source row is in. Only a few rows of floats exist at a
// time, whatever the picture's height.
class CatmullRomRows {
 public:
  // With `emit`, each target row goes there as it is made (valid during the
  // call) and nothing of the result is kept; else the result is kept whole.
  using Emit = std::function<void(int y, uint8_t* row)>;
  CatmullRomRows(int sw, int sh, int dw, int dh, Emit emit = {})
      : tx_(MakeTaps(dw, sw)),
        ty_(MakeTaps(dh, sh)),
        dw_(dw),
        dh_(dh),
        row_floats_(static_cast<size_t>(dw) * 4),
        ring_(std::max(1, std::min(ty_.span, sh))),
        rows_(static_cast<size_t>(ring_) * row_floats_),
        acc_(row_floats_),
        emit_(std::move(emit)),
        dst_(emit_ ? Image::Make(dw, 1) : Image::Make(dw, dh)) {}

  // The next target row to make: rows from there on were never made.
  int next() const { return next_; }

  void Row(int y, const uint8_t* row) {
    if (next_ >= dh_ || y < ty_.first[static_cast<size_t>(next_)]) return;  // no target row reads it
    Horizontal(row, Slot(y));
    while (next_ < dh_ && ty_.first[static_cast<size_t>(next_)] + ty_.count[static_cast<size_t>(next_)] - 1 <= y) {
      Vertical(next_++);
    }
  }

  Image Finish() { return std::move(dst_); }

 private:
  float* Slot(int y) { return &rows_[static_cast<size_t>(y % ring_) * row_floats_]; }

  void Horizontal(const uint8_t* row, float* out) const {
    for (int x = 0; x < dw_; ++x, out += 4) {
      const float* w = &tx_.weights[static_cast<size_t>(x) * static_cast<size_t>(tx_.span)];
      const uint8_t* p = row + 4 * static_cast<size_t>(tx_.first[static_cast<size_t>(x)]);
      float r = 0, g = 0, b = 0, a = 0;
      for (int k = 0, n = tx_.count[static_cast<size_t>(x)]; k < n; ++k, p += 4) {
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
  }

  void Vertical(int y) {
    std::fill(acc_.begin(), acc_.end(), 0.0f);
    const float* w = &ty_.weights[static_cast<size_t>(y) * static_cast<size_t>(ty_.span)];
    const int first = ty_.first[static_cast<size_t>(y)];
    for (int k = 0, n = ty_.count[static_cast<size_t>(y)]; k < n; ++k) {
      const float* in = Slot(first + k);
      const float wk = w[k];
      for (size_t i = 0; i < acc_.size(); ++i) acc_[i] += wk * in[i];
    }
    uint8_t* const row = dst_.At(0, emit_ ? 0 : y);
    uint8_t* out = row;
    for (int x = 0; x < dw_; ++x, out += 4) {
      const float* v = &acc_[4 * static_cast<size_t>(x)];
      const uint8_t a = Clamp8(v[3]);
      out[0] = std::min(Clamp8(v[0]), a);
      out[1] = std::min(Clamp8(v[1]), a);
      out[2] = std::min(Clamp8(v[2]), a);
      out[3] = a;
    }
    if (emit_) emit_(y, row);
  }

  Taps tx_, ty_;
  int dw_, dh_;
  size_t row_floats_;
  int ring_;
  std::vector<float> rows_;
  std::vector<float> acc_;
  Emit emit_;
  Image dst_;
  int next_ = 0;  // the next target row to make
};

// Bilinear interpolation between the four source pixels around each target
// pixel's centre: cheap, and good enough for the first step of a large
// reduction. Target row y reads source rows y0 and y0 + 1, which only move
// down: the two last rows that a target row may read are kept, and each
// target row is handed on (to the cubic pass) once its lower row is in.
class BilinearRows {
 public:
  BilinearRows(int sw, int sh, int dw, int dh, CatmullRomRows* next)
      : sw_(sw), sh_(sh), dw_(dw), dh_(dh), next_pass_(next), out_(static_cast<size_t>(dw) * 4) {
    const float sx_scale = static_cast<float>(sw) / dw;
    sy_scale_ = static_cast<float>(sh) / dh;
    x0_.resize(static_cast<size_t>(dw));
    x1_.resize(static_cast<size_t>(dw));
    fx_.resize(static_cast<size_t>(dw));
    for (int x = 0; x < dw; ++x) {
      const float sx = std::clamp((x + 0.5f) * sx_scale - 0.5f, 0.0f, static_cast<float>(sw - 1));
      x0_[static_cast<size_t>(x)] = static_cast<int>(sx);
      x1_[static_cast<size_t>(x)] = std::min(sw - 1, x0_[static_cast<size_t>(x)] + 1);
      fx_[static_cast<size_t>(x)] = sx - static_cast<float>(x0_[static_cast<size_t>(x)]);
    }
    for (auto& b : kept_) b.resize(static_cast<size_t>(sw) * 4);
    Target(0);
  }

  void Row(int y, const uint8_t* row) {
    if (next_ >= dh_ || y < y0_) return;  // no target row reads it
    std::memcpy(kept_[y & 1].data(), row, kept_[y & 1].size());
    held_[y & 1] = y;
    while (next_ < dh_ && y1_ <= y) {
      Make(Kept(y0_), Kept(y1_));
      next_pass_->Row(next_, out_.data());
      Target(++next_);
    }
  }

 private:
  const uint8_t* Kept(int y) const { return held_[y & 1] == y ? kept_[y & 1].data() : nullptr; }

  // The source rows and weight of target row y.
  void Target(int y) {
    if (y >= dh_) return;
    const float sy = std::clamp((y + 0.5f) * sy_scale_ - 0.5f, 0.0f, static_cast<float>(sh_ - 1));
    y0_ = static_cast<int>(sy);
    y1_ = std::min(sh_ - 1, y0_ + 1);
    fy_ = sy - static_cast<float>(y0_);
  }

  void Make(const uint8_t* row0, const uint8_t* row1) {
    uint8_t* out = out_.data();
    for (int x = 0; x < dw_; ++x, out += 4) {
      const size_t i = static_cast<size_t>(x);
      const uint8_t* p00 = row0 + 4 * static_cast<size_t>(x0_[i]);
      const uint8_t* p10 = row0 + 4 * static_cast<size_t>(x1_[i]);
      const uint8_t* p01 = row1 + 4 * static_cast<size_t>(x0_[i]);
      const uint8_t* p11 = row1 + 4 * static_cast<size_t>(x1_[i]);
      for (int c = 0; c < 4; ++c) {
        const float top = p00[c] + (p10[c] - p00[c]) * fx_[i];
        const float bottom = p01[c] + (p11[c] - p01[c]) * fx_[i];
        out[c] = Clamp8(top + (bottom - top) * fy_);
      }
    }
  }

  int sw_, sh_, dw_, dh_;
  CatmullRomRows* next_pass_;
  float sy_scale_ = 1;
  std::vector<int> x0_, x1_;
  std::vector<float> fx_;
  std::vector<uint8_t> kept_[2];
  int held_[2] = {-1, -1};
  std::vector<uint8_t> out_;
  int next_ = 0;  // the next target row to make
  int y0_ = 0, y1_ = 0;
  float fy_ = 0;
};

void Over(Image& img, Color bg) {
  for (size_t i = 0; i + 3 < img.pix.size(); i += 4) {
    const unsigned inv = 255u - img.pix[i + 3];
    img.pix[i] = static_cast<uint8_t>(img.pix[i] + (bg.r * inv + 127) / 255);
    img.pix[i + 1] = static_cast<uint8_t>(img.pix[i + 1] + (bg.g * inv + 127) / 255);
    img.pix[i + 2] = static_cast<uint8_t>(img.pix[i + 2] + (bg.b * inv + 127) / 255);
    img.pix[i + 3] = static_cast<uint8_t>(img.pix[i + 3] + (bg.a * inv + 127) / 255);
  }
}

bool TwoSteps(int64_t sw, int64_t sh, int64_t dw, int64_t dh) { return 4 * dw < sw && 4 * dh < sh; }

}  // namespace

// The passes between a source and the target: a copy at the same size, the
// cubic pass, or the bilinear pass to twice the target then the cubic pass.
class RowScaler::Passes {
 public:
  Passes(int sw, int sh, int dw, int dh, CatmullRomRows::Emit emit) : emit_(emit) {
    if (sw == dw && sh == dh) {
      if (!emit_) copy_ = Image::Make(dw, dh);
    } else if (TwoSteps(sw, sh, dw, dh)) {
      cubic_.emplace(2 * dw, 2 * dh, dw, dh, std::move(emit));
      bilinear_.emplace(sw, sh, 2 * dw, 2 * dh, &*cubic_);
    } else {
      cubic_.emplace(sw, sh, dw, dh, std::move(emit));
    }
  }
  void Row(int y, const uint8_t* rgba) {
    if (bilinear_) {
      bilinear_->Row(y, rgba);
    } else if (cubic_) {
      cubic_->Row(y, rgba);
    } else if (emit_) {
      row_.assign(rgba, rgba + 4 * static_cast<size_t>(std::max(width_seen_, 0)));
      emit_(y, row_.data());
      copied_ = y + 1;
    } else {
      std::memcpy(copy_.At(0, y), rgba, copy_.Stride());
    }
  }
  Image Finish() { return cubic_ ? cubic_->Finish() : std::move(copy_); }
  // The first target row not yet handed on (streaming only).
  int next() const { return cubic_ ? cubic_->next() : copied_; }
  void SetWidth(int width) { width_seen_ = width; }

 private:
  CatmullRomRows::Emit emit_;
  std::vector<uint8_t> row_;
  int width_seen_ = 0;
  int copied_ = 0;
  Image copy_;
  std::optional<CatmullRomRows> cubic_;
  std::optional<BilinearRows> bilinear_;
};

RowScaler::RowScaler(int width, int height, std::optional<Color> background, RowSink* out)
    : width_(std::max(width, 0)), height_(std::max(height, 0)), background_(background), out_(out) {}

RowScaler::~RowScaler() = default;

Status RowScaler::Start(int width, int height) {
  passes_.reset();
  if (out_ != nullptr) {
    if (width_ < 1 || height_ < 1) return Fail(Error("Image has no size"));
    if (auto st = out_->Start(width_, height_); !st) return st;
  }
  if (width_ > 0 && height_ > 0 && width > 0 && height > 0) {
    CatmullRomRows::Emit emit;
    if (out_ != nullptr) {
      emit = [this](int y, uint8_t* row) {
        if (background_) {
          Image one{width_, 1, {}};
          one.pix.assign(row, row + 4 * static_cast<size_t>(width_));
          Over(one, *background_);
          std::memcpy(row, one.pix.data(), one.pix.size());
        }
        out_->Row(y, row);
      };
    }
    passes_ = std::make_unique<Passes>(width, height, width_, height_, std::move(emit));
    passes_->SetWidth(width_);
  }
  return {};
}

void RowScaler::Row(int y, const uint8_t* rgba) {
  if (passes_) passes_->Row(y, rgba);
}

Image RowScaler::Finish() {
  if (out_ != nullptr) {
    // Rows never made are handed on as they would have been kept: empty.
    int next = passes_ ? passes_->next() : 0;
    passes_.reset();
    Image blank = Image::Make(width_, 1);
    if (background_) Over(blank, *background_);
    for (; next < height_; ++next) out_->Row(next, blank.At(0, 0));
    return Image{};
  }
  Image out = passes_ ? passes_->Finish() : Image::Make(width_, height_);
  passes_.reset();
  if (background_) Over(out, *background_);
  return out;
}

int64_t RowScaler::HeldBytes(int src_width, int src_height, int width, int height, bool streamed) {
  const int64_t sw = std::max(src_width, 1), sh = std::max(src_height, 1);
  const int64_t dw = std::max(width, 1), dh = std::max(height, 1);
  const int64_t result = streamed ? 4 * dw : 4 * dw * dh;
  auto cubic = [](int64_t sw, int64_t sh, int64_t dw, int64_t dh) {
    const int64_t span_x = TapSpan(static_cast<int>(dw), static_cast<int>(sw));
    const int64_t span_y = TapSpan(static_cast<int>(dh), static_cast<int>(sh));
    const int64_t taps = 4 * (dw * span_x + dh * span_y) + 8 * (dw + dh);
    const int64_t ring = 16 * dw * (std::min(span_y, sh) + 1);  // float rows and the sum
    return taps + ring;
  };
  if (sw == dw && sh == dh) return result;
  if (TwoSteps(sw, sh, dw, dh)) return result + cubic(2 * dw, 2 * dh, dw, dh) + 8 * sw + 8 * 2 * dw + 12 * 2 * dw;
  return result + cubic(sw, sh, dw, dh);
}

Image Scale(const Image& src, int width, int height, std::optional<Color> background) {
  RowScaler scaler(width, height, background);
  if (src.width > 0 && src.height > 0) {
    (void)scaler.Start(src.width, src.height);
    for (int y = 0; y < src.height; ++y) scaler.Row(y, src.At(0, y));
  }
  return scaler.Finish();
}

}  // namespace nuvra::imaging
