// JPEG through libjpeg-turbo: straight into RGBA rows, with its DCT scaling
// when a reduced picture is enough. CMYK and YCCK pictures (Adobe's inverted
// form included) are converted here, as the library leaves them as inks.
#include <cstdio>
#include <csetjmp>
#include <cstring>
#include <vector>

#include <jpeglib.h>

#include <fmt/format.h>

#include "imaging/codecs.h"
#include "imaging/memory_reserve.h"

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

// What the header says.
struct Header {
  Size size;
  // The coefficients a picture of several scans (progressive) keeps until
  // its last scan, in bytes; 0 for a picture of one scan.
  int64_t buffered = 0;
};

// Where the decoded rows go: a whole picture, or a sink through one row.
struct Target {
  Image* whole = nullptr;
  RowSink* sink = nullptr;
  std::vector<uint8_t>* row = nullptr;
  Status* started = nullptr;
};

// Adobe writes CMYK inverted (0 is full ink).
void InksToRGBA(uint8_t* row, int width, bool inverted) {
  for (int x = 0; x < width; ++x) {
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

// Runs between setjmp and the jumps: only plain data and the caller's
// objects are touched here. Reads the header only when target is null.
// Returns false with err->message set on failure.
bool Run(jpeg_decompress_struct* cinfo, ErrorManager* err, std::span<const uint8_t> bytes, int scale_denom,
         const Target* target, Header* header) {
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
  if (target == nullptr) {
    header->size = {cinfo->image_width, cinfo->image_height};
    if (jpeg_has_multiple_scans(cinfo)) {
      for (int c = 0; c < cinfo->num_components; ++c) {
        const jpeg_component_info& comp = cinfo->comp_info[c];
        header->buffered += int64_t{comp.width_in_blocks} * comp.height_in_blocks * DCTSIZE2 *
                            static_cast<int64_t>(sizeof(JCOEF));
      }
    }
    jpeg_destroy_decompress(cinfo);
    return true;
  }
  const bool inks = cinfo->jpeg_color_space == JCS_CMYK || cinfo->jpeg_color_space == JCS_YCCK;
  cinfo->out_color_space = inks ? JCS_CMYK : JCS_EXT_RGBA;
  cinfo->scale_num = 1;
  cinfo->scale_denom = static_cast<unsigned>(scale_denom);
  jpeg_start_decompress(cinfo);
  const int width = static_cast<int>(cinfo->output_width), height = static_cast<int>(cinfo->output_height);
  if (target->whole != nullptr) {
    *target->whole = Image::Make(width, height);
  } else {
    *target->started = target->sink->Start(width, height);
    if (!*target->started) {
      jpeg_destroy_decompress(cinfo);
      return true;
    }
    target->row->resize(4 * static_cast<size_t>(width));
  }
  const bool inverted = cinfo->saw_Adobe_marker;
  while (cinfo->output_scanline < cinfo->output_height) {
    const int y = static_cast<int>(cinfo->output_scanline);
    JSAMPROW row = target->whole != nullptr ? target->whole->At(0, y) : target->row->data();
    jpeg_read_scanlines(cinfo, &row, 1);
    if (inks) InksToRGBA(row, width, inverted);
    if (target->sink != nullptr) target->sink->Row(y, row);
  }
  jpeg_finish_decompress(cinfo);
  jpeg_destroy_decompress(cinfo);
  return true;
}

Result<Header> ReadHeader(std::span<const uint8_t> bytes) {
  jpeg_decompress_struct cinfo{};
  ErrorManager err{};
  Header header;
  if (!Run(&cinfo, &err, bytes, 1, nullptr, &header)) return Fail(Error::Corruption(err.message));
  return header;
}

}  // namespace

Result<Size> JpegSize(std::span<const uint8_t> bytes) {
  auto header = ReadHeader(bytes);
  if (!header) return Fail(header.error());
  return header->size;
}

Result<Image> JpegDecode(std::span<const uint8_t> bytes, int scale_denom) {
  jpeg_decompress_struct cinfo{};
  ErrorManager err{};
  Image img;
  Target target;
  target.whole = &img;
  if (!Run(&cinfo, &err, bytes, scale_denom, &target, nullptr)) {
    return Fail(Error::Corruption(fmt::format("jpeg: {}", err.message)));
  }
  return img;
}

Result<int64_t> JpegBufferedBytes(std::span<const uint8_t> bytes) {
  auto header = ReadHeader(bytes);
  if (!header) return Fail(header.error());
  return header->buffered;
}

Result<RowOutcome> JpegRows(std::span<const uint8_t> bytes, int scale_denom, RowSink& sink) {
  auto header = ReadHeader(bytes);
  if (!header) return Fail(Error::Corruption(fmt::format("jpeg: {}", header.error().message())));
  auto hold = ReserveMemory(header->buffered);
  if (!hold) return Fail(hold.error());
  jpeg_decompress_struct cinfo{};
  ErrorManager err{};
  std::vector<uint8_t> row;
  Status started;
  Target target;
  target.sink = &sink;
  target.row = &row;
  target.started = &started;
  if (!Run(&cinfo, &err, bytes, scale_denom, &target, nullptr)) {
    return Fail(Error::Corruption(fmt::format("jpeg: {}", err.message)));
  }
  if (!started) return Fail(started.error());
  return RowOutcome::kDone;
}

}  // namespace nuvra::imaging::codecs
