// HEIC/HEIF through libheif and AVIF through libavif. Both parse the
// container first; the declared size is checked there, before the image
// decoder allocates its planes, so a grid or item that claims a huge size
// is refused at the cost of reading a few boxes.
#include <avif/avif.h>
#include <libheif/heif.h>

#include <cstring>
#include <memory>
#include <string_view>

#include <fmt/format.h>

#include "imaging/codecs.h"

namespace nuvra::imaging::codecs {
namespace {

struct ContextFree {
  void operator()(heif_context* c) const { heif_context_free(c); }
};
struct HandleFree {
  void operator()(heif_image_handle* h) const { heif_image_handle_release(h); }
};
struct ImageFree {
  void operator()(heif_image* i) const { heif_image_release(i); }
};
struct OptionsFree {
  void operator()(heif_decoding_options* o) const { heif_decoding_options_free(o); }
};
struct AvifFree {
  void operator()(avifDecoder* d) const { avifDecoderDestroy(d); }
};

Error HeifError(const heif_error& err) {
  std::string_view text = err.message ? err.message : "decode error";
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  return Error::Corruption(fmt::format("heif: {}", text));
}

bool Oversize(int64_t width, int64_t height, int64_t max_pixels) {
  return width < 1 || height < 1 || width * height > max_pixels;
}

}  // namespace

Result<Image> HeifDecode(std::span<const uint8_t> bytes, int64_t max_pixels, const Admit& admit) {
  std::unique_ptr<heif_context, ContextFree> ctx(heif_context_alloc());
  if (!ctx) return Fail(Error("heif: cannot create decoder"));
  // A grid's output size lives in the grid's own description, not in the
  // size the image handle reports; libheif checks it against this bound (a
  // side at or above it) before allocating the output.
  heif_context_set_maximum_image_size_limit(ctx.get(), 16385);
  heif_error err = heif_context_read_from_memory_without_copy(ctx.get(), bytes.data(), bytes.size(), nullptr);
  if (err.code != heif_error_Ok) return Fail(HeifError(err));
  heif_image_handle* raw_handle = nullptr;
  err = heif_context_get_primary_image_handle(ctx.get(), &raw_handle);
  if (err.code != heif_error_Ok) return Fail(HeifError(err));
  std::unique_ptr<heif_image_handle, HandleFree> handle(raw_handle);
  const int64_t width = heif_image_handle_get_width(handle.get());
  const int64_t height = heif_image_handle_get_height(handle.get());
  if (Oversize(width, height, max_pixels)) return Fail(Error(TooLargeMessage(width, height)));
  if (admit) {
    if (auto st = admit(width, height); !st) return Fail(st.error());
  }

  std::unique_ptr<heif_decoding_options, OptionsFree> options(heif_decoding_options_alloc());
  heif_image* raw_image = nullptr;
  err = heif_decode_image(handle.get(), &raw_image, heif_colorspace_RGB, heif_chroma_interleaved_RGBA, options.get());
  if (err.code != heif_error_Ok) return Fail(HeifError(err));
  std::unique_ptr<heif_image, ImageFree> image(raw_image);
  const int w = heif_image_get_width(image.get(), heif_channel_interleaved);
  const int h = heif_image_get_height(image.get(), heif_channel_interleaved);
  int stride = 0;
  const uint8_t* plane = heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
  if (plane == nullptr || Oversize(w, h, max_pixels) || stride < 4 * w) {
    return Fail(Error::Corruption("heif: decoder returned no picture"));
  }
  Image img = Image::Make(w, h);
  for (int y = 0; y < h; ++y) {
    std::memcpy(img.At(0, y), plane + static_cast<size_t>(y) * static_cast<size_t>(stride), img.Stride());
  }
  if (!heif_image_is_premultiplied_alpha(image.get())) Premultiply(img.pix);
  return img;
}

Result<Image> AvifDecode(std::span<const uint8_t> bytes, int64_t max_pixels, const Admit& admit) {
  std::unique_ptr<avifDecoder, AvifFree> decoder(avifDecoderCreate());
  if (!decoder) return Fail(Error("avif: cannot create decoder"));
  decoder->ignoreExif = AVIF_TRUE;
  decoder->ignoreXMP = AVIF_TRUE;
  avifResult res = avifDecoderSetIOMemory(decoder.get(), bytes.data(), bytes.size());
  if (res == AVIF_RESULT_OK) res = avifDecoderParse(decoder.get());
  if (res != AVIF_RESULT_OK) return Fail(Error::Corruption(fmt::format("avif: {}", avifResultToString(res))));
  const int64_t width = decoder->image->width;
  const int64_t height = decoder->image->height;
  if (Oversize(width, height, max_pixels)) return Fail(Error(TooLargeMessage(width, height)));
  if (admit) {
    if (auto st = admit(width, height); !st) return Fail(st.error());
  }
  res = avifDecoderNextImage(decoder.get());
  if (res != AVIF_RESULT_OK) return Fail(Error::Corruption(fmt::format("avif: {}", avifResultToString(res))));
  const avifImage* src = decoder->image;
  if (Oversize(src->width, src->height, max_pixels)) return Fail(Error(TooLargeMessage(src->width, src->height)));
  Image img = Image::Make(static_cast<int>(src->width), static_cast<int>(src->height));
  avifRGBImage rgb;
  avifRGBImageSetDefaults(&rgb, src);
  rgb.format = AVIF_RGB_FORMAT_RGBA;
  rgb.depth = 8;
  rgb.alphaPremultiplied = AVIF_TRUE;
  rgb.pixels = img.pix.data();
  rgb.rowBytes = static_cast<uint32_t>(img.Stride());
  res = avifImageYUVToRGB(src, &rgb);
  if (res != AVIF_RESULT_OK) return Fail(Error::Corruption(fmt::format("avif: {}", avifResultToString(res))));
  return img;
}

}  // namespace nuvra::imaging::codecs
