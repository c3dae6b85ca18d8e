#include "preview/thumbnail.h"

#include <algorithm>
#include <cmath>

#include "imaging/phash.h"
#include "imaging/png_encode.h"
#include "imaging/scale.h"

namespace nuvra::preview {
namespace {

struct Size {
  int width = 0, height = 0;
};

// At most kThumbnailWidth wide, the height in proportion; each side rounded
// and at least 1.
Size ThumbnailSize(int w, int h) {
  const double s = std::min(1.0, static_cast<double>(kThumbnailWidth) / w);
  return {std::max(1, static_cast<int>(std::floor(w * s + 0.5))),
          std::max(1, static_cast<int>(std::floor(h * s + 0.5)))};
}

// The scaler and the hasher, fed the same rows, and the PNG written as the
// thumbnail's rows come: a thumbnail of the picture's own size straight from
// the picture's rows, a scaled one from the scaler's. Only the width is
// limited, so either may be very tall.
class ThumbnailRows : public imaging::RowSink {
 public:
  Status Start(int width, int height) override {
    const Size t = ThumbnailSize(width, height);
    png_ = std::make_unique<imaging::PNGRows>();
    if (t.width == width && t.height == height) {
      if (auto st = png_->Start(width, height); !st) return st;
    } else {
      scaler_ = std::make_unique<imaging::RowScaler>(t.width, t.height, std::nullopt, png_.get());
      if (auto st = scaler_->Start(width, height); !st) return st;
    }
    return hasher_.Start(width, height);
  }
  void Row(int y, const uint8_t* rgba) override {
    if (scaler_) {
      scaler_->Row(y, rgba);
    } else {
      png_->Row(y, rgba);
    }
    hasher_.Row(y, rgba);
  }
  ::nuvra::Result<PictureThumbnail> Finish() {
    if (!png_) return Fail(Error("Image has no size"));
    if (scaler_) scaler_->Finish();
    auto png = png_->Finish();
    if (!png) return Fail(png.error());
    return PictureThumbnail{std::move(*png), hasher_.Hash()};
  }

 private:
  std::unique_ptr<imaging::PNGRows> png_;
  std::unique_ptr<imaging::RowScaler> scaler_;
  imaging::RowHasher hasher_;
};

}  // namespace

::nuvra::Result<PictureThumbnail> RenderThumbnailByRows(const std::function<Status(imaging::RowSink&)>& decode) {
  ThumbnailRows rows;
  if (auto st = decode(rows); !st) return Fail(st.error());
  return rows.Finish();
}

int64_t ThumbnailHeldBytes(int width, int height) {
  const Size t = ThumbnailSize(std::max(width, 1), std::max(height, 1));
  const int64_t hash = imaging::RowHasher::HeldBytes(width);
  if (t.width == std::max(width, 1) && t.height == std::max(height, 1)) {
    return imaging::PNGRows::HeldBytes(width, height) + hash;
  }
  return imaging::RowScaler::HeldBytes(width, height, t.width, t.height, true) +
         imaging::PNGRows::HeldBytes(t.width, t.height) + hash;
}

::nuvra::Result<PictureThumbnail> RenderImageThumbnail(const imaging::Image& picture) {
  const int w = picture.width;
  const int h = picture.height;
  if (w <= 0 || h <= 0) return Fail(Error("Image has no size"));
  const auto [tw, th] = ThumbnailSize(w, h);
  PictureThumbnail out;
  if (tw == w && th == h) {
    auto png = imaging::EncodePNG(picture);
    if (!png) return Fail(png.error());
    out.png = std::move(*png);
  } else {
    auto png = imaging::EncodePNG(imaging::Scale(picture, tw, th, std::nullopt));
    if (!png) return Fail(png.error());
    out.png = std::move(*png);
  }
  out.perceptual_hash = imaging::PerceptualHash(picture);
  return out;
}

}  // namespace nuvra::preview
