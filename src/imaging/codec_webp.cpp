// WebP (still pictures) through libwebp.
#include <webp/decode.h>

#include "imaging/codecs.h"

namespace nuvra::imaging::codecs {

Result<Size> WebpSize(std::span<const uint8_t> bytes) {
  int width = 0, height = 0;
  // WebPGetInfo fails on an unreadable header; no pixel memory exists yet.
  if (!WebPGetInfo(bytes.data(), bytes.size(), &width, &height)) {
    return Fail(Error::Corruption("webp: invalid header"));
  }
  return Size{width, height};
}

Result<Image> WebpDecode(std::span<const uint8_t> bytes) {
  int width = 0, height = 0;
  if (!WebPGetInfo(bytes.data(), bytes.size(), &width, &height)) {
    return Fail(Error::Corruption("webp: invalid header"));
  }
  // The raster is sized from the header. libwebp writes straight-alpha RGBA rows into it at
  // Image's stride, and they are then premultiplied to match Image.
  Image img = Image::Make(width, height);
  if (WebPDecodeRGBAInto(bytes.data(), bytes.size(), img.pix.data(), img.pix.size(),
                         static_cast<int>(img.Stride())) == nullptr) {
    return Fail(Error::Corruption("webp: invalid picture data"));
  }
  Premultiply(img.pix);
  return img;
}

}  // namespace nuvra::imaging::codecs
