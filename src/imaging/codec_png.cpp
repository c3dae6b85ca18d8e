// PNG through libpng. The whole decode uses its simplified reader: any colour
// type and depth comes out as 8-bit straight RGBA, then premultiplied. The
// row decode sets up the same transforms on the row reader, so its rows are
// the same pixels.
#include <png.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "imaging/codecs.h"

namespace nuvra::imaging::codecs {
namespace {

Error PngError(const char* message) { return Error::Corruption(fmt::format("png: {}", message)); }

struct Source {
  std::span<const uint8_t> bytes;
  size_t off = 0;
  char message[200] = "";
};

void ReadFn(png_structp png, png_bytep out, size_t need) {
  auto* src = static_cast<Source*>(png_get_io_ptr(png));
  if (src->bytes.size() - src->off < need) png_error(png, "read beyond end of data");
  std::memcpy(out, src->bytes.data() + src->off, need);
  src->off += need;
}

void OnError(png_structp png, png_const_charp message) {
  auto* src = static_cast<Source*>(png_get_error_ptr(png));
  std::snprintf(src->message, sizeof src->message, "%s", message);
  png_longjmp(png, 1);
}

void OnWarning(png_structp, png_const_charp) {}  // damaged ancillary data: decode what is there

// Runs between setjmp and libpng's jumps: only the caller's objects are
// touched. False when libpng failed (src->message says why).
bool ReadRows(png_structp png, png_infop info, Source* src, RowSink& sink, std::vector<uint8_t>* row,
              Status* started, RowOutcome* outcome) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_read_fn(png, src, ReadFn);
  png_set_benign_errors(png, 1);
  png_read_info(png, info);
  if (png_get_interlace_type(png, info) != PNG_INTERLACE_NONE) {
    *outcome = RowOutcome::kNotByRows;
    return true;
  }
  // The simplified reader's set-up for 8-bit RGBA output: expand palettes,
  // low depths and tRNS; grey to RGB; 16-bit samples are linear light and
  // go to sRGB 8-bit; an opaque filler where there is no alpha.
  const png_byte color_type = png_get_color_type(png, info);
  const bool alpha = (color_type & PNG_COLOR_MASK_ALPHA) != 0 || png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  const bool linear = png_get_bit_depth(png, info) == 16;
  png_set_expand(png);
  if ((color_type & PNG_COLOR_MASK_COLOR) == 0) png_set_gray_to_rgb(png);
  png_set_alpha_mode_fixed(png, PNG_ALPHA_PNG, linear ? PNG_GAMMA_LINEAR : PNG_DEFAULT_sRGB);
  if (linear) png_set_scale_16(png);
  if (!alpha) png_set_add_alpha(png, 255, PNG_FILLER_AFTER);
  png_set_alpha_mode_fixed(png, PNG_ALPHA_PNG, PNG_DEFAULT_sRGB);
#ifdef PNG_HANDLE_AS_UNKNOWN_SUPPORTED
  // Like the simplified reader, ignore the chunks after the pixels that do
  // not affect them.
  static constexpr png_byte kKept[] = {'b', 'K', 'G', 'D', 0, 'c', 'H', 'R', 'M', 0, 'g', 'A', 'M', 'A', 0,
                                       'i', 'C', 'C', 'P', 0, 's', 'B', 'I', 'T', 0, 's', 'R', 'G', 'B', 0};
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_AS_DEFAULT, kKept, static_cast<int>(sizeof kKept / 5));
#endif
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  const png_uint_32 width = png_get_image_width(png, info), height = png_get_image_height(png, info);
  if (png_get_rowbytes(png, info) != 4 * static_cast<size_t>(width)) png_error(png, "unsupported transformation");
  *started = sink.Start(static_cast<int>(width), static_cast<int>(height));
  if (!*started) return true;
  row->resize(4 * static_cast<size_t>(width));
  for (png_uint_32 y = 0; y < height; ++y) {
    png_read_row(png, row->data(), nullptr);
    Premultiply(std::span<uint8_t>(*row));
    sink.Row(static_cast<int>(y), row->data());
  }
  return true;
}

}  // namespace

Result<Size> PngSize(std::span<const uint8_t> bytes) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) {
    std::string message = image.message;
    png_image_free(&image);
    return Fail(PngError(message.c_str()));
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
    return Fail(PngError(message.c_str()));
  }
  image.format = PNG_FORMAT_RGBA;
  Image img = Image::Make(static_cast<int>(image.width), static_cast<int>(image.height));
  if (!png_image_finish_read(&image, nullptr, img.pix.data(), 0, nullptr)) {
    std::string message = image.message;
    png_image_free(&image);
    return Fail(PngError(message.c_str()));
  }
  Premultiply(img.pix);
  return img;
}

Result<RowOutcome> PngRows(std::span<const uint8_t> bytes, RowSink& sink) {
  Source src{bytes};
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &src, OnError, OnWarning);
  if (png == nullptr) return Fail(PngError("out of memory"));
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return Fail(PngError("out of memory"));
  }
  std::vector<uint8_t> row;
  Status started;
  RowOutcome outcome = RowOutcome::kDone;
  const bool read = ReadRows(png, info, &src, sink, &row, &started, &outcome);
  png_destroy_read_struct(&png, &info, nullptr);
  if (!read) return Fail(PngError(src.message));
  if (!started) return Fail(started.error());
  return outcome;
}

}  // namespace nuvra::imaging::codecs
