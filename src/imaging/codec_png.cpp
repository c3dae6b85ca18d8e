// PNG through libpng's simplified reader: any colour type and depth comes out
// as 8-bit straight RGBA, then premultiplied.
#include <png.h>

#include <fmt/format.h>

#include "imaging/codecs.h"

namespace nuvra::imaging::codecs {

Result<Size> PngSize(std::span<const uint8_t> bytes) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) {
    std::string message = image.message;
    png_image_free(&image);
    return Fail(Error::Corruption(fmt::format("png: {}", message)));
  }
  Size size{image.width, image.height};
  png_image_free(&image);
  return size;
}

Result<Image> PngDecode(std::span<const uint8_t> bytes) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) {
    std::string message = image.message;
    png_image_free(&image);
    return Fail(Error::Corruption(fmt::format("png: {}", message)));
  }
  image.format = PNG_FORMAT_RGBA;
  Image img = Image::Make(static_cast<int>(image.width), static_cast<int>(image.height));
  if (!png_image_finish_read(&image, nullptr, img.pix.data(), 0, nullptr)) {
    std::string message = image.message;
    png_image_free(&image);
    return Fail(Error::Corruption(fmt::format("png: {}", message)));
  }
  Premultiply(img.pix);
  return img;
}

}  // namespace nuvra::imaging::codecs
