#include "preview/thumbnail.h"

#include <algorithm>
#include <cmath>

#include "imaging/phash.h"
#include "imaging/png_encode.h"
#include "imaging/scale.h"

namespace nuvra::preview {

::nuvra::Result<PictureThumbnail> RenderImageThumbnail(const imaging::Image& picture) {
  const int w = picture.width;
  const int h = picture.height;
  if (w <= 0 || h <= 0) return Fail(Error("Image has no size"));
  const double s = std::min(1.0, static_cast<double>(kThumbnailWidth) / w);
  const int tw = std::max(1, static_cast<int>(std::floor(w * s + 0.5)));
  const int th = std::max(1, static_cast<int>(std::floor(h * s + 0.5)));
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
