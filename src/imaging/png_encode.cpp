#include "imaging/png_encode.h"

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <functional>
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

// The steps of libpng's writing. libpng reports errors by longjmp to the
// target each step sets; only trivially destructible locals live here.
bool Begin(png_structp png, png_infop info, WriteState* state, int width, int height, bool rgb) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_write_fn(png, state, OnWrite, OnFlush);
  png_set_compression_level(png, Z_BEST_SPEED);
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
               rgb ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  if (rgb) png_set_filler(png, 0, PNG_FILLER_AFTER);  // drops the 4th byte of each pixel
  return true;
}

bool WriteRow(png_structp png, const uint8_t* rgba) {
  if (setjmp(png_jmpbuf(png))) return false;
  // libpng takes non-const rows but only reads them when writing.
  png_write_row(png, const_cast<png_bytep>(rgba));
  return true;
}

bool WriteEnd(png_structp png) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_write_end(png, nullptr);
  return true;
}

// One libpng encoder of straight RGBA rows, as RGB (each row's alpha
// dropped) or RGBA. Rows go in one call each, as png_write_image would hand
// them over, so the bytes are those of encoding the rows at once. After an
// error it takes no more rows.
class Encoder {
 public:
  Encoder(int width, int height, bool rgb) {
    state_.out = &out_;
    png_ = png_create_write_struct(PNG_LIBPNG_VER_STRING, &state_, OnError, OnWarning);
    if (png_ != nullptr) info_ = png_create_info_struct(png_);
    if (png_ == nullptr || info_ == nullptr) {
      std::snprintf(state_.error, sizeof state_.error, "cannot create encoder");
      failed_ = true;
      return;
    }
    failed_ = !Begin(png_, info_, &state_, width, height, rgb);
  }
  ~Encoder() {
    if (png_ != nullptr) png_destroy_write_struct(&png_, info_ != nullptr ? &info_ : nullptr);
  }
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  void Row(const uint8_t* rgba) {
    if (!failed_) failed_ = !WriteRow(png_, rgba);
  }
  // The PNG, once every row is in.
  Result<std::string> End() {
    if (!failed_) failed_ = !WriteEnd(png_);
    if (failed_) return Fail(Error(fmt::format("png: {}", state_.error)));
    return std::move(out_);
  }
  bool failed() const { return failed_; }

 private:
  WriteState state_;
  std::string out_;
  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
  bool failed_ = false;
};

// What an encoder holds besides its rows (its row, the previous one and two
// to choose filters by, 4 × width + 1 bytes each): deflate's window (64 KB),
// its chains (64 KB), hash heads (64 KB) and pending output (64 KB), with
// room for libpng's own buffers and structures.
constexpr int64_t kEncoderFixedBytes = int64_t{288} << 10;

// A row of a premultiplied picture (transparent black for none) in straight
// alpha, through the one conversion there is, made on `row`, a picture one
// row high of the width.
std::vector<uint8_t> Straight(Image& row, const uint8_t* premultiplied) {
  if (premultiplied != nullptr) {
    std::memcpy(row.pix.data(), premultiplied, row.pix.size());
  } else {
    std::fill(row.pix.begin(), row.pix.end(), 0);
  }
  return Unpremultiplied(row);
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
  Encoder encoder(width, height, AllOpaque(rgba, width, height, stride));
  for (int y = 0; y < height && !encoder.failed(); ++y) encoder.Row(rgba.data() + static_cast<size_t>(y) * stride);
  return encoder.End();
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
  if (img.pix.size() < img.Stride() * static_cast<size_t>(img.height)) {
    return Fail(Error::InvalidArgument("png: pixel buffer too small for the image size"));
  }
  // Alpha is the same premultiplied or not.
  Encoder encoder(img.width, img.height, AllOpaque(img.pix, img.width, img.height, img.Stride()));
  Image row = Image::Make(img.width, 1);
  for (int y = 0; y < img.height && !encoder.failed(); ++y) encoder.Row(Straight(row, img.At(0, y)).data());
  return encoder.End();
}

int64_t EncodePNGHeldBytes(int width) {
  // A row and its straight copy; the encoder.
  const int64_t row = 4 * int64_t{std::max(width, 1)} + 1;
  return 2 * row + 4 * row + kEncoderFixedBytes;
}

class PNGRows::Writer : public Encoder {
 public:
  using Encoder::Encoder;
};

// Opaque rows kept deflated (red, green and blue: alpha is 255), to be
// handed back should a later pixel not be opaque. zlib's fastest setting:
// the copy is read at most once.
class PNGRows::Log {
 public:
  explicit Log(int width) : rgb_(3 * static_cast<size_t>(width)) {
    ok_ = deflating_ = deflateInit(&z_, Z_BEST_SPEED) == Z_OK;
  }
  ~Log() {
    if (deflating_) deflateEnd(&z_);
  }
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  void Add(const uint8_t* rgba) {
    if (!ok_) return;
    for (size_t x = 0; x < rgb_.size() / 3; ++x) std::memcpy(&rgb_[3 * x], rgba + 4 * x, 3);
    ok_ = Deflate(rgb_.data(), rgb_.size(), Z_NO_FLUSH);
    ++rows_;
  }
  // Each row kept, as opaque RGBA, in order; false when they cannot be had
  // (memory ran out while they were kept).
  bool Replay(const std::function<void(const uint8_t*)>& row) {
    if (!ok_ || !Deflate(nullptr, 0, Z_FINISH)) return false;
    deflateEnd(&z_);
    deflating_ = false;
    z_stream in{};
    if (inflateInit(&in) != Z_OK) return false;
    in.next_in = reinterpret_cast<Bytef*>(out_.data());
    in.avail_in = static_cast<uInt>(out_.size());
    std::vector<uint8_t> rgba(4 * (rgb_.size() / 3), 255);
    bool good = true;
    for (int64_t r = 0; r < rows_ && good; ++r) {
      in.next_out = rgb_.data();
      in.avail_out = static_cast<uInt>(rgb_.size());
      const int rc = inflate(&in, Z_NO_FLUSH);
      good = (rc == Z_OK || rc == Z_STREAM_END) && in.avail_out == 0;
      if (!good) break;
      for (size_t x = 0; x < rgb_.size() / 3; ++x) std::memcpy(&rgba[4 * x], &rgb_[3 * x], 3);
      row(rgba.data());
    }
    inflateEnd(&in);
    out_ = {};
    return good;
  }

 private:
  bool Deflate(const uint8_t* data, size_t n, int flush) {
    z_.next_in = const_cast<Bytef*>(data);
    z_.avail_in = static_cast<uInt>(n);
    int rc = Z_OK;
    do {
      z_.next_out = chunk_.data();
      z_.avail_out = static_cast<uInt>(chunk_.size());
      rc = deflate(&z_, flush);
      if (rc == Z_STREAM_ERROR) return false;
      try {
        out_.append(reinterpret_cast<const char*>(chunk_.data()), chunk_.size() - z_.avail_out);
      } catch (const std::bad_alloc&) {
        return false;
      }
    } while (z_.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
    return true;
  }

  z_stream z_{};
  bool ok_ = false, deflating_ = false;
  int64_t rows_ = 0;
  std::vector<uint8_t> rgb_;
  std::array<uint8_t, 16384> chunk_{};
  std::string out_;
};

PNGRows::PNGRows() = default;
PNGRows::~PNGRows() = default;

Status PNGRows::Start(int width, int height) {
  if (width < 1 || height < 1) {
    return Fail(Error::InvalidArgument(fmt::format("png: invalid image size {}x{}", width, height)));
  }
  width_ = width;
  height_ = height;
  next_ = 0;
  opaque_ = true;
  row_ = Image::Make(width, 1);
  kept_.clear();
  rgb_.reset();
  rgba_.reset();
  log_.reset();
  error_.clear();
  const int64_t whole = 4 * int64_t{width} * height;
  whole_ = whole <= kWholeBytes;
  if (whole_) {
    kept_.reserve(static_cast<size_t>(whole));
  } else {
    rgb_ = std::make_unique<Writer>(width, height, true);
    log_ = std::make_unique<Log>(width);
  }
  return {};
}

void PNGRows::Add(const uint8_t* premultiplied) {
  const std::vector<uint8_t> straight = Straight(row_, premultiplied);
  const bool was_opaque = opaque_;
  for (size_t i = 3; i < straight.size() && opaque_; i += 4) opaque_ = straight[i] == 255;
  ++next_;
  if (whole_) {
    kept_.insert(kept_.end(), straight.begin(), straight.end());
  } else if (opaque_) {
    rgb_->Row(straight.data());
    log_->Add(straight.data());
  } else {
    if (was_opaque) WriteAgainAsRGBA();
    rgba_->Row(straight.data());
  }
}

void PNGRows::WriteAgainAsRGBA() {
  rgb_.reset();
  rgba_ = std::make_unique<Writer>(width_, height_, false);
  if (!log_->Replay([this](const uint8_t* row) { rgba_->Row(row); })) error_ = "png: out of memory";
  log_.reset();
}

void PNGRows::Row(int y, const uint8_t* rgba) {
  if (width_ == 0 || y < next_ || y >= height_) return;
  while (next_ < y) Add(nullptr);  // rows skipped stay transparent
  Add(rgba);
}

Result<std::string> PNGRows::Finish() {
  if (width_ == 0) return Fail(Error("png: no picture"));
  while (next_ < height_) Add(nullptr);
  width_ = 0;
  log_.reset();
  Result<std::string> png = Fail(Error(error_));
  if (whole_) {
    png = EncodePNG(kept_, row_.width, height_);
  } else if (error_.empty()) {
    png = opaque_ ? rgb_->End() : rgba_->End();
  }
  kept_ = {};
  rgb_.reset();
  rgba_.reset();
  return png;
}

int64_t PNGRows::HeldBytes(int width, int height) {
  const int64_t w = std::max(width, 1), h = std::max(height, 1);
  if (4 * w * h <= kWholeBytes) return 4 * w * h + EncodePNGHeldBytes(width);
  // A row and its straight copy; an encoder; the log's row in RGB and in
  // RGBA, its chunk and its deflate (or inflate) state.
  return 2 * 4 * w + 4 * (4 * w + 1) + 7 * w + 16384 + 2 * kEncoderFixedBytes;
}

bool PNGHasAlpha(std::span<const uint8_t> bytes) {
  if (bytes.size() < 26 || bytes[1] != 'P' || bytes[2] != 'N' || bytes[3] != 'G') return false;
  if (bytes[25] == 4 || bytes[25] == 6) return true;
  const std::string_view head(reinterpret_cast<const char*>(bytes.data()), std::min<size_t>(bytes.size(), 65536));
  return head.find("tRNS") != std::string_view::npos;
}

}  // namespace nuvra::imaging
