// JPEG through libjpeg-turbo: straight into RGBA rows, with its DCT scaling
// when a reduced picture is enough. CMYK and YCCK pictures (Adobe's inverted
// form included) are converted here, as the library leaves them as inks.
#include <cstdio>
#include <csetjmp>
#include <cstring>

#include <jpeglib.h>

#include <fmt/format.h>

#include "imaging/codecs.h"

namespace nuvra::imaging::codecs {
namespace {

// A progressive picture may hold any number of scans, each a pass over the
// whole coefficient buffer; more than this is a crafted file, not a photo.
constexpr int kMaxScans = 1000;

struct ErrorManager {
  jpeg_error_mgr pub;
  jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void OnError(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  longjmp(err->jump, 1);
}

void OnMessage(j_common_ptr, int) {}  // warnings about damaged data: decode what is there

struct ScanLimit {
  jpeg_progress_mgr pub;
  ErrorManager* err;
};

void OnProgress(j_common_ptr cinfo) {
  auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
  if (d->input_scan_number > kMaxScans) {
    std::snprintf(reinterpret_cast<ScanLimit*>(cinfo->progress)->err->message, JMSG_LENGTH_MAX,
                  "too many progressive scans");
    longjmp(reinterpret_cast<ScanLimit*>(cinfo->progress)->err->jump, 1);
  }
}

// Runs between setjmp and the jumps: only plain data lives here. Returns
// false with err->message set on failure.
bool Run(jpeg_decompress_struct* cinfo, ErrorManager* err, std::span<const uint8_t> bytes, int scale_denom,
         Image* out, bool header_only, Size* size) {
  ScanLimit limit{};
  limit.err = err;
  limit.pub.progress_monitor = OnProgress;
  cinfo->err = jpeg_std_error(&err->pub);
  err->pub.error_exit = OnError;
  err->pub.emit_message = OnMessage;
  if (setjmp(err->jump)) {
    jpeg_destroy_decompress(cinfo);
    return false;
  }
  jpeg_create_decompress(cinfo);
  cinfo->progress = &limit.pub;
  jpeg_mem_src(cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(cinfo, TRUE);
  if (header_only) {
    size->width = cinfo->image_width;
    size->height = cinfo->image_height;
    jpeg_destroy_decompress(cinfo);
    return true;
  }
  const bool inks = cinfo->jpeg_color_space == JCS_CMYK || cinfo->jpeg_color_space == JCS_YCCK;
  cinfo->out_color_space = inks ? JCS_CMYK : JCS_EXT_RGBA;
  cinfo->scale_num = 1;
  cinfo->scale_denom = static_cast<unsigned>(scale_denom);
  jpeg_start_decompress(cinfo);
  *out = Image::Make(static_cast<int>(cinfo->output_width), static_cast<int>(cinfo->output_height));
  // Adobe writes CMYK inverted (0 is full ink).
  const bool inverted = cinfo->saw_Adobe_marker;
  while (cinfo->output_scanline < cinfo->output_height) {
    JSAMPROW row = out->At(0, static_cast<int>(cinfo->output_scanline));
    jpeg_read_scanlines(cinfo, &row, 1);
    if (inks) {
      for (int x = 0; x < out->width; ++x) {
        uint8_t* p = row + 4 * x;
        unsigned c = p[0], m = p[1], y = p[2], k = p[3];
        if (!inverted) {
          c = 255 - c;
          m = 255 - m;
          y = 255 - y;
          k = 255 - k;
        }
        p[0] = static_cast<uint8_t>((c * k + 127) / 255);
        p[1] = static_cast<uint8_t>((m * k + 127) / 255);
        p[2] = static_cast<uint8_t>((y * k + 127) / 255);
        p[3] = 255;
      }
    }
  }
  jpeg_finish_decompress(cinfo);
  jpeg_destroy_decompress(cinfo);
  return true;
}

}  // namespace

Result<Size> JpegSize(std::span<const uint8_t> bytes) {
  jpeg_decompress_struct cinfo{};
  ErrorManager err{};
  Size size;
  if (!Run(&cinfo, &err, bytes, 1, nullptr, true, &size)) return Fail(Error::Corruption(err.message));
  return size;
}

Result<Image> JpegDecode(std::span<const uint8_t> bytes, int scale_denom) {
  jpeg_decompress_struct cinfo{};
  ErrorManager err{};
  Image img;
  if (!Run(&cinfo, &err, bytes, scale_denom, &img, false, nullptr)) {
    return Fail(Error::Corruption(fmt::format("jpeg: {}", err.message)));
  }
  return img;
}

}  // namespace nuvra::imaging::codecs
