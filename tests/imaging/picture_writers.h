// Pictures written in memory from pixels a test draws, for tests that need
// a file of a given format without keeping one.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

// After <cstdio>: the library's header uses FILE and size_t without them.
#include <jpeglib.h>

namespace nuvra::imaging::testing {

// A JPEG written by libjpeg from samples in `colour` (JCS_GRAYSCALE, JCS_RGB
// or JCS_CMYK), with libjpeg's default settings at `quality`. `tune`, when
// given, changes the settings before compression starts; `app1`, when not
// empty, is written as an APP1 segment after libjpeg's own header; `draw`
// fills each row y, top to bottom, with width × components samples.
std::string WriteJpeg(int width, int height, J_COLOR_SPACE colour, int quality,
                      const std::function<void(jpeg_compress_struct&)>& tune,
                      const std::function<void(int y, JSAMPLE* row)>& draw, const std::string& app1 = {});

// The body of an Exif APP1 segment giving only the orientation (1 to 8).
std::string ExifOrientation(int orientation);
// The JPEG with such a segment right after its SOI.
std::vector<uint8_t> WithExifOrientation(const std::vector<uint8_t>& jpeg, int orientation);

// An uncompressed BMP of 24 (BGR) or 32 (BGRA) bits a pixel, its rows stored
// bottom-up as usual or top-down; `draw` fills each row y, counted from the
// top, with width pixels.
std::string WriteBmp(int width, int height, int bits, bool top_down,
                     const std::function<void(int y, uint8_t* row)>& draw);

// An uncompressed BMP of 4 or 8 bits a pixel, stored bottom-up, whose colour
// table is `palette` (0xRRGGBB entries); `draw` fills each row y, counted
// from the top, with width indices, one a byte.
std::string WritePaletteBmp(int width, int height, int bits, const std::vector<uint32_t>& palette,
                            const std::function<void(int y, uint8_t* indices)>& draw);

// The same headers over a run-length stream given whole: BI_RLE8 for 8 bits
// a pixel, BI_RLE4 for 4. A negative height claims top-down rows, which the
// format does not define.
std::string WriteRleBmp(int width, int height, int bits, const std::vector<uint32_t>& palette,
                        const std::vector<uint8_t>& stream);

// A run-length stream, code by code. At 4 bits a pixel a run's value holds
// the two indices it alternates (high nibble first) and absolute indices are
// packed two a byte.
class RleStream {
 public:
  explicit RleStream(int bits) : bits_(bits) {}
  // `count` (1 to 255) pixels of `value`.
  RleStream& Run(int count, uint8_t value);
  // 3 to 255 indices as they are, padded to a 16-bit boundary.
  RleStream& Absolute(const std::vector<uint8_t>& indices);
  RleStream& EndOfLine() { return Bytes({0, 0}); }
  RleStream& EndOfBitmap() { return Bytes({0, 1}); }
  RleStream& Delta(int dx, int dy);
  // Raw bytes, for streams no encoder would write.
  RleStream& Bytes(const std::vector<uint8_t>& raw);
  const std::vector<uint8_t>& Stream() const { return stream_; }

 private:
  int bits_;
  std::vector<uint8_t> stream_;
};

}  // namespace nuvra::imaging::testing
