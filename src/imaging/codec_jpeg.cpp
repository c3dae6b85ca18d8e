// JPEG through libjpeg-turbo: straight into RGBA rows, with its DCT scaling
// when a reduced picture is enough. CMYK and YCCK pictures (Adobe's inverted
// form included) are converted here, as the library leaves them as inks.
//
// A picture of several scans (progressive, or one scan per component) keeps
// every coefficient until its last scan, and each scan is a pass over them:
// before that buffer exists, such a picture must have few enough scans and
// bytes enough to code the blocks it claims.
#include <algorithm>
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

// libjpeg's own progression writes 10 scans for a colour picture (6 for
// grey, 2 + 4 per component up to 4 components, 6 per component beyond, so
// 60 at most for ten), and the encoders that search for a smaller script
// (mozjpeg, jpegrescan) keep a few tens at most. Each scan is a pass over the
// whole coefficient buffer, so hundreds are a crafted file's way to make a
// small file cost minutes; 100 leaves real encoders a margin.
constexpr int kMaxScans = 100;

// Every block of every component has its DC coefficient coded at least once
// (a first DC scan) before the picture shows anything. A Huffman code takes
// at least one bit, so a block takes a bit. The arithmetic coder's likeliest
// decision costs less, but its least likely one is given at least 1 of an
// interval below 65,536, so a decision still costs more than 1/65,536 of a
// bit (about 1/45,000).
constexpr int64_t kHuffmanBlocksPerByte = 8;
constexpr int64_t kArithmeticBlocksPerByte = 8 * 65536;

constexpr const char* kStopped = "decode stopped: its file was cancelled or ran out of time";

struct ErrorManager {
  jpeg_error_mgr pub;
  jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
  bool stopped = false;  // DecodeShouldStop, not the file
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

// Called between scans and between rows (libjpeg calls it for each row of
// coefficients it absorbs and for each row it hands out).
void OnProgress(j_common_ptr cinfo) {
  ErrorManager* err = reinterpret_cast<ScanLimit*>(cinfo->progress)->err;
  if (reinterpret_cast<j_decompress_ptr>(cinfo)->input_scan_number > kMaxScans) {
    std::snprintf(err->message, JMSG_LENGTH_MAX, "more than %d scans", kMaxScans);
    longjmp(err->jump, 1);
  }
  if (DecodeShouldStop()) {
    std::snprintf(err->message, JMSG_LENGTH_MAX, "%s", kStopped);
    err->stopped = true;
    longjmp(err->jump, 1);
  }
}

// The scans from the one whose entropy-coded data starts at `at` to the end
// of the picture (its EOI), counted up to one more than `limit`: this scan
// and each later SOS marker. Entropy-coded data holds 0xFF only before a
// stuffed zero or a restart marker; marker segments are skipped by length.
int CountScans(std::span<const uint8_t> bytes, size_t at, int limit) {
  int scans = 1;
  const uint8_t* const data = bytes.data();
  const size_t n = bytes.size();
  while (at < n && scans <= limit) {
    const void* ff = std::memchr(data + at, 0xFF, n - at);
    if (ff == nullptr) break;
    at = static_cast<size_t>(static_cast<const uint8_t*>(ff) - data) + 1;
    while (at < n && data[at] == 0xFF) ++at;  // fill bytes
    if (at >= n) break;
    const uint8_t marker = data[at++];
    if (marker == 0x00 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) continue;  // no segment
    if (marker == 0xD9) break;  // EOI
    if (at + 2 > n) break;
    if (marker == 0xDA) ++scans;
    at += std::max<size_t>(2, (size_t{data[at]} << 8) | data[at + 1]);
  }
  return scans;
}

// The bytes libjpeg allocates for the coefficients of a picture of several
// scans (its coefficient controller: each component's blocks rounded up to
// whole MCUs, with a pointer per row of blocks); 0 for a picture of one.
int64_t CoefficientBytes(j_decompress_ptr cinfo) {
  if (!jpeg_has_multiple_scans(cinfo)) return 0;
  int64_t bytes = 0;
  for (int c = 0; c < cinfo->num_components; ++c) {
    const jpeg_component_info& comp = cinfo->comp_info[c];
    const int64_t h = comp.h_samp_factor, v = comp.v_samp_factor;
    const int64_t wide = (comp.width_in_blocks + h - 1) / h * h, high = (comp.height_in_blocks + v - 1) / v * v;
    bytes += wide * high * static_cast<int64_t>(sizeof(JBLOCK)) + high * static_cast<int64_t>(sizeof(JBLOCKROW));
  }
  return bytes;
}

// Whether a picture whose header was just read may be decoded: one of
// several scans must have no more than kMaxScans of them, and bytes enough
// after its first scan's header to code a DC coefficient for every block of
// every component (whatever they are: later scans and tables count too, so
// a real picture cut short after its first scans passes). Sets the message
// when not.
bool Admissible(j_decompress_ptr cinfo, std::span<const uint8_t> bytes, char* message) {
  if (!jpeg_has_multiple_scans(cinfo)) return true;
  const uint8_t* next = cinfo->src->next_input_byte;
  size_t at = bytes.size();
  if (next >= bytes.data() && next <= bytes.data() + bytes.size()) at = static_cast<size_t>(next - bytes.data());
  const int64_t held = static_cast<int64_t>(bytes.size() - at);
  int64_t blocks = 0;
  for (int c = 0; c < cinfo->num_components; ++c) {
    blocks += int64_t{cinfo->comp_info[c].width_in_blocks} * cinfo->comp_info[c].height_in_blocks;
  }
  const int64_t per_byte = cinfo->arith_code ? kArithmeticBlocksPerByte : kHuffmanBlocksPerByte;
  if (blocks > held * per_byte) {
    std::snprintf(message, JMSG_LENGTH_MAX, "%lld bytes of scans cannot code the %lld blocks of a %ux%u picture",
                  static_cast<long long>(held), static_cast<long long>(blocks), cinfo->image_width,
                  cinfo->image_height);
    return false;
  }
  if (CountScans(bytes, at, kMaxScans) > kMaxScans) {
    std::snprintf(message, JMSG_LENGTH_MAX, "more than %d scans", kMaxScans);
    return false;
  }
  return true;
}

// What the header says.
struct Header {
  Size size;
  // The coefficients a picture of several scans keeps until its last scan,
  // in bytes; 0 for a picture of one scan.
  int64_t buffered = 0;
};

// Where the decoded rows go: a whole picture, or a sink through one row.
struct Target {
  Image* whole = nullptr;
  RowSink* sink = nullptr;
  std::vector<uint8_t>* row = nullptr;
  Status* started = nullptr;
  // When set, the coefficients are reserved (ReserveMemory) before their
  // buffer exists, into a hold the caller keeps until the decode is over;
  // `reserved` gets the reservation's error.
  MemoryHold* hold = nullptr;
  Status* reserved = nullptr;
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

// Reserves the coefficients into the target's hold; false with its error
// in the target when refused. Outside Run, as no object with a destructor
// may live in Run's frame across a jump.
bool Reserve(const Target& target, int64_t bytes) {
  auto hold = ReserveMemory(bytes);
  if (!hold) {
    *target.reserved = Fail(hold.error());
    return false;
  }
  *target.hold = std::move(*hold);
  return true;
}

// Runs between setjmp and the jumps: only plain data and the caller's
// objects are touched here. Reads the header only when target is null, and
// then checks it as a decode would when `check` is set (JpegBufferedBytes).
// Returns false with err->message set on failure (or the target's
// `reserved` error).
bool Run(jpeg_decompress_struct* cinfo, ErrorManager* err, std::span<const uint8_t> bytes, int scale_denom,
         const Target* target, Header* header, bool check) {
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
  if ((target != nullptr || check) && !Admissible(cinfo, bytes, err->message)) {
    jpeg_destroy_decompress(cinfo);
    return false;
  }
  if (target == nullptr) {
    header->size = {cinfo->image_width, cinfo->image_height};
    header->buffered = CoefficientBytes(cinfo);
    jpeg_destroy_decompress(cinfo);
    return true;
  }
  if (target->hold != nullptr && !Reserve(*target, CoefficientBytes(cinfo))) {
    jpeg_destroy_decompress(cinfo);
    return false;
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

// The error of a failed decode.
Error RunError(const ErrorManager& err) {
  const std::string message = fmt::format("jpeg: {}", err.message);
  return err.stopped ? Error(message, ErrorCode::kCanceled) : Error::Corruption(message);
}

// The header; checked as a decode would check it when `check` is set.
Result<Header> ReadHeader(std::span<const uint8_t> bytes, bool check) {
  jpeg_decompress_struct cinfo{};
  ErrorManager err{};
  Header header;
  if (!Run(&cinfo, &err, bytes, 1, nullptr, &header, check)) return Fail(Error::Corruption(err.message));
  return header;
}

}  // namespace

Result<Size> JpegSize(std::span<const uint8_t> bytes) {
  auto header = ReadHeader(bytes, false);
  if (!header) return Fail(header.error());
  return header->size;
}

Result<Image> JpegDecode(std::span<const uint8_t> bytes, int scale_denom) {
  jpeg_decompress_struct cinfo{};
  ErrorManager err{};
  Image img;
  Target target;
  target.whole = &img;
  if (!Run(&cinfo, &err, bytes, scale_denom, &target, nullptr, true)) return Fail(RunError(err));
  return img;
}

Result<int64_t> JpegBufferedBytes(std::span<const uint8_t> bytes) {
  auto header = ReadHeader(bytes, true);
  if (!header) return Fail(header.error());
  return header->buffered;
}

Result<int64_t> JpegHeaderBufferedBytes(std::span<const uint8_t> bytes) {
  auto header = ReadHeader(bytes, false);
  if (!header) return Fail(header.error());
  return header->buffered;
}

Result<RowOutcome> JpegRows(std::span<const uint8_t> bytes, int scale_denom, RowSink& sink) {
  jpeg_decompress_struct cinfo{};
  ErrorManager err{};
  std::vector<uint8_t> row;
  Status started;
  MemoryHold hold;  // the coefficients' reservation, given back on return
  Status reserved;
  Target target;
  target.sink = &sink;
  target.row = &row;
  target.started = &started;
  target.hold = &hold;
  target.reserved = &reserved;
  if (!Run(&cinfo, &err, bytes, scale_denom, &target, nullptr, true)) {
    if (!reserved) return Fail(reserved.error());
    return Fail(RunError(err));
  }
  if (!started) return Fail(started.error());
  return RowOutcome::kDone;
}

}  // namespace nuvra::imaging::codecs
