/*
 * Tests the BMP decoder on bitmaps built byte by byte in memory, then the warm-up samples and the
 * system thumbnail. BmpHeader lays out the little-endian header and an empty palette, and each
 * test appends its rows before decoding through DecodeBmp or Decode. Pixels are compared with Near
 * at zero tolerance, and each refusal case breaks one header field or leaves out the pixel data.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "imaging/bmp.h"
#include "imaging/decode.h"
#include "imaging/fixtures.h"
#include "imaging/warm.h"

namespace nuvra::imaging {
namespace {

using testing::Fixture;
using testing::Near;

// Writes v little-endian, low byte first, into b[at..at+3]; the caller keeps at+4 within the
// vector.
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int k = 0; k < 4; ++k) b[at + k] = static_cast<uint8_t>(v >> (8 * k));
}
void Put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}

// A bitmap with a 40-byte header, `colours` palette entries and no pixels
// yet: the caller appends the rows.
std::vector<uint8_t> BmpHeader(int32_t width, int32_t height, uint16_t bpp, uint32_t compression, int colours) {
  // A 14-byte file header plus the 40-byte info header makes 54, then 4 bytes per palette entry:
  // two colours give 62 bytes, which offset 10 records as where the pixels start.
  std::vector<uint8_t> b(54 + 4 * static_cast<size_t>(colours), 0);
  b[0] = 'B';
  b[1] = 'M';
  Put32(b, 10, static_cast<uint32_t>(b.size()));
  Put32(b, 14, 40);
  Put32(b, 18, static_cast<uint32_t>(width));
  Put32(b, 22, static_cast<uint32_t>(height));
  Put16(b, 26, 1);
  Put16(b, 28, bpp);
  Put32(b, 30, compression);
  Put32(b, 46, static_cast<uint32_t>(colours));
  return b;
}

TEST(Bmp, OneBitTopDownWithItsPalette) {
  // The negative height stores rows top-down; three 1-bit pixels fit in one byte, padded to four.
  auto b = BmpHeader(3, -2, 1, 0, 2);
  const uint8_t palette[] = {0, 0, 0, 0, 0x10, 0x20, 0x30, 0};  // black, then (0x30, 0x20, 0x10)
  std::memcpy(b.data() + 54, palette, 8);
  // Rows of 4 bytes: top row 1,0,1; bottom row 0,1,0.
  for (uint8_t row : {uint8_t{0xA0}, uint8_t{0x40}}) b.insert(b.end(), {row, 0, 0, 0});
  auto img = DecodeBmp(b);
  ASSERT_TRUE(img) << img.error().message();
  // 0xA0 is 1010 0000 and the leftmost pixel takes the high bit, so it is index 1, the second
  // palette entry.
  EXPECT_TRUE(Near(*img, 0, 0, {0x30, 0x20, 0x10, 255}, 0));
  EXPECT_TRUE(Near(*img, 1, 0, {0, 0, 0, 255}, 0));
  EXPECT_TRUE(Near(*img, 1, 1, {0x30, 0x20, 0x10, 255}, 0));
}

TEST(Bmp, SixteenBitsFiveFiveFive) {
  auto b = BmpHeader(1, 1, 16, 0, 0);
  // Little-endian 0x7C00 sets only bits 10–14, the red field, at its maximum 31, which becomes
  // 255.
  b.insert(b.end(), {0x00, 0x7C, 0, 0});  // pure red in 5-5-5
  auto img = DecodeBmp(b);
  ASSERT_TRUE(img) << img.error().message();
  EXPECT_TRUE(Near(*img, 0, 0, {255, 0, 0, 255}, 0));
}

TEST(Bmp, RefusesBadHeadersAndRowsTheFileDoesNotHold) {
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"too short", {'B', 'M', 0, 0}},
      {"header size", [] { auto b = BmpHeader(1, 1, 24, 0, 0); Put32(b, 14, 77); return b; }()},
      {"bit depth", BmpHeader(1, 1, 7, 0, 0)},
      {"run-length at 24 bits", BmpHeader(1, 1, 24, 1, 0)},
      {"zero width", BmpHeader(0, 1, 24, 0, 0)},
      // A hundred million pixels claimed, four bytes behind them.
      {"truncated", [] { auto b = BmpHeader(10000, 10000, 24, 0, 0); b.resize(b.size() + 4); return b; }()},
      {"offset past the end", [] { auto b = BmpHeader(1, 1, 24, 0, 0); Put32(b, 10, 0xFFFFFFF0u); return b; }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(DecodeBmp(c.bytes));
  }
  // Through Decode: the size is within the limit, the body is not there.
  EXPECT_EQ(Decode(BmpHeader(10000, 10000, 24, 0, 0)).error().message(), "bmp: pixel data truncated");
  // 10000×10000 passes the size limit but has no pixel bytes; 20000×20000 fails on its size
  // instead.
  EXPECT_EQ(Decode(BmpHeader(20000, 20000, 24, 0, 0)).error().message(),
            "Image is too large to decode (20000x20000)");
}

TEST(Warm, DecodesItsSamplesAndTheSystemThumbnailIsUnavailable) {
  Warm();
  auto avif = Decode(WarmAvifSample());
  auto heic = Decode(WarmHeicSample());
  ASSERT_TRUE(avif) << avif.error().message();
  ASSERT_TRUE(heic) << heic.error().message();
  EXPECT_EQ(avif->width, 16);
  EXPECT_EQ(heic->height, 16);
  // Empty input gets this specific message, and a real HEIC fixture is refused too.
  auto empty = SystemThumbnail({}, 512);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "system thumbnail unavailable");
  EXPECT_FALSE(SystemThumbnail(Fixture("quadrants.heic"), 512));
}

}  // namespace
}  // namespace nuvra::imaging
