// PNG encoding of 8-bit RGBA rasters, shared by every part of the backend
// that writes pictures (CAD thumbnails, picture previews, text recognition).
//
// The encoder uses zlib's fastest setting: previews are written once per
// file while indexing, where speed matters more than a few percent of size.
// A raster whose pixels are all opaque is written without its alpha channel
// (colour type RGB), as smaller files with the same look.
//
// The functions are pure: safe to call from any number of threads at once.
// A PNGRows serves one picture at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "apperr/error.h"
#include "imaging/image.h"
#include "imaging/rows.h"

namespace nuvra::imaging {

// Encodes width × height pixels given as straight (not premultiplied) red,
// green, blue and alpha bytes, rows top to bottom, `stride` bytes from one
// row's start to the next (at least 4 × width). Fails for a size below 1, a
// buffer too short for the size, or an error inside the encoder.
Result<std::string> EncodePNG(std::span<const uint8_t> rgba, int width, int height, size_t stride);

// The same with rows packed tightly (stride 4 × width).
Result<std::string> EncodePNG(std::span<const uint8_t> rgba, int width, int height);

// A PNG of a premultiplied raster: the one place where its pixels are turned
// back into straight alpha for the encoder (a row at a time).
Result<std::string> EncodePNG(const Image& img);

// What EncodePNG holds for a raster of that width besides the raster and the
// PNG it writes: the encoder's rows and its deflate state.
int64_t EncodePNGHeldBytes(int width);

// EncodePNG of a premultiplied picture fed row by row, for a picture that
// need not exist whole: the same bytes as EncodePNG of the whole picture.
// A picture of at most kWholeBytes is kept and written at the end as
// EncodePNG does. A larger one is written as its rows come, as RGB while
// every pixel so far is opaque (the colour type comes first in the file but
// depends on every pixel), those rows also kept deflated: once a pixel is
// not opaque they are written again as RGBA, and the rest follow.
class PNGRows : public RowSink {
 public:
  static constexpr int64_t kWholeBytes = int64_t{1} << 20;

  PNGRows();
  ~PNGRows() override;
  PNGRows(const PNGRows&) = delete;
  PNGRows& operator=(const PNGRows&) = delete;

  Status Start(int width, int height) override;
  void Row(int y, const uint8_t* rgba) override;
  // The PNG, rows not given transparent. EncodePNG's errors; "png: no
  // picture" before Start.
  Result<std::string> Finish();
  // What encoding a width × height picture holds at most besides the PNG
  // it writes and, while every pixel is opaque, the rows kept deflated.
  static int64_t HeldBytes(int width, int height);

 private:
  class Writer;
  class Log;
  void Add(const uint8_t* premultiplied);  // transparent black for none
  void WriteAgainAsRGBA();

  int width_ = 0, height_ = 0, next_ = 0;
  bool whole_ = false;         // kept and written at the end
  bool opaque_ = true;         // every pixel so far
  Image row_;                  // the row being turned into straight alpha
  std::vector<uint8_t> kept_;  // a small picture's straight rows
  std::unique_ptr<Writer> rgb_, rgba_;
  std::unique_ptr<Log> log_;  // the rows written as RGB, deflated
  std::string error_;
};

// Whether PNG bytes can carry transparency: a colour type with alpha, or a
// "tRNS" chunk within the first 65,536 bytes. Looks at no more than those.
bool PNGHasAlpha(std::span<const uint8_t> bytes);

}  // namespace nuvra::imaging
