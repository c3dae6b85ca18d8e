#include "imaging/png_encode.h"

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <new>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace nuvra::imaging {
namespace {

// State shared with libpng's callbacks. libpng reports errors by longjmp, so
// everything it touches between setjmp and the jump is plain data owned here.
struct WriteState {
  std::string* out = nullptr;
  char error[256] = {0};
};

void OnWrite(png_structp png, png_bytep data, png_size_t length) {
  auto* state = static_cast<WriteState*>(png_get_io_ptr(png));
  try {
    state->out->append(reinterpret_cast<const char*>(data), length);
  } catch (const std::bad_alloc&) {
    // No exception may unwind through the C library.
    png_error(png, "out of memory");
  }
}

void OnFlush(png_structp) {}

void OnError(png_structp png, png_const_charp message) {
  auto* state = static_cast<WriteState*>(png_get_error_ptr(png));
  std::snprintf(state->error, sizeof state->error, "%s", message ? message : "unknown error");
  png_longjmp(png, 1);
}

void OnWarning(png_structp, png_const_charp) {}

bool AllOpaque(std::span<const uint8_t> rgba, int width, int height, size_t stride) {
  for (int y = 0; y < height; ++y) {
    const uint8_t* row = rgba.data() + static_cast<size_t>(y) * stride;
    for (int x = 0; x < width; ++x) {
      if (row[4 * static_cast<size_t>(x) + 3] != 255) return false;
    }
  }
  return true;
}

// Runs libpng over prepared rows. Returns false with state->error set on
// failure. Only trivially destructible locals live here (longjmp target).
bool WriteRows(WriteState* state, png_bytepp rows, int width, int height, bool rgb) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, state, OnError, OnWarning);
  if (png == nullptr) {
    std::snprintf(state->error, sizeof state->error, "cannot create encoder");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    std::snprintf(state->error, sizeof state->error, "cannot create encoder");
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, state, OnWrite, OnFlush);
  png_set_compression_level(png, Z_BEST_SPEED);
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
               rgb ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  if (rgb) png_set_filler(png, 0, PNG_FILLER_AFTER);  // drops the 4th byte of each pixel
  png_write_image(png, rows);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

Result<std::string> EncodePNG(std::span<const uint8_t> rgba, int width, int height, size_t stride) {
  if (width < 1 || height < 1) {
    return Fail(Error::InvalidArgument(fmt::format("png: invalid image size {}x{}", width, height)));
  }
  const size_t row_bytes = 4 * static_cast<size_t>(width);
  if (stride < row_bytes) {
    return Fail(Error::InvalidArgument("png: row stride shorter than a row"));
  }
  // The last row needs only its own pixels, not a whole stride.
  if (rgba.size() < row_bytes || (rgba.size() - row_bytes) / stride < static_cast<size_t>(height - 1)) {
    return Fail(Error::InvalidArgument("png: pixel buffer too small for the image size"));
  }
  std::vector<png_bytep> rows(static_cast<size_t>(height));
  for (int y = 0; y < height; ++y) {
    // libpng takes non-const rows but only reads them when writing.
    rows[static_cast<size_t>(y)] = const_cast<png_bytep>(rgba.data() + static_cast<size_t>(y) * stride);
  }
  std::string out;
  WriteState state;
  state.out = &out;
  if (!WriteRows(&state, rows.data(), width, height, AllOpaque(rgba, width, height, stride))) {
    return Fail(Error(fmt::format("png: {}", state.error)));
  }
  return out;
}

Result<std::string> EncodePNG(std::span<const uint8_t> rgba, int width, int height) {
  if (width < 1 || height < 1) {
    return Fail(Error::InvalidArgument(fmt::format("png: invalid image size {}x{}", width, height)));
  }
  return EncodePNG(rgba, width, height, 4 * static_cast<size_t>(width));
}

Result<std::string> EncodePNG(const Image& img) {
  if (img.width < 1 || img.height < 1) {
    return Fail(Error::InvalidArgument(fmt::format("png: invalid image size {}x{}", img.width, img.height)));
  }
  const std::vector<uint8_t> straight = Unpremultiplied(img);
  return EncodePNG(straight, img.width, img.height);
}

bool PNGHasAlpha(std::span<const uint8_t> bytes) {
  if (bytes.size() < 26 || bytes[1] != 'P' || bytes[2] != 'N' || bytes[3] != 'G') return false;
  if (bytes[25] == 4 || bytes[25] == 6) return true;
  const std::string_view head(reinterpret_cast<const char*>(bytes.data()), std::min<size_t>(bytes.size(), 65536));
  return head.find("tRNS") != std::string_view::npos;
}

}  // namespace nuvra::imaging
