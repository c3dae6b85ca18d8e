// Run-length bitmaps (BI_RLE8, BI_RLE4): the pixels of their uncompressed
// forms, transparency where the stream skips, clipping of runs past a row
// or the picture, refusals, and the memory a tiny file may claim.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "imaging/bmp.h"
#include "imaging/decode.h"
#include "imaging/fixtures.h"
#include "imaging/memory_reserve.h"
#include "imaging/phash.h"
#include "imaging/picture_writers.h"
#include "imaging/rows.h"

namespace nuvra::imaging {
namespace {

using Bytes = std::vector<uint8_t>;
using testing::RleStream;

Bytes Of(const std::string& s) { return {s.begin(), s.end()}; }

// Sixteen distinct colours, so that a pixel of the wrong index shows.
const std::vector<uint32_t> kPalette = {0x000000, 0x800000, 0x008000, 0x808000, 0x000080, 0x800080,
                                        0x008080, 0xC0C0C0, 0x808080, 0xFF0000, 0x00FF00, 0xFFFF00,
                                        0x0000FF, 0xFF00FF, 0x00FFFF, 0xFFFFFF};

// What a stream should draw, top row first: a hexadecimal digit is that
// index, '#' index 200 (past the colour table), '.' a pixel the stream skips.
int IndexAt(const std::vector<std::string>& rows, int x, int y) {
  const char c = rows[static_cast<size_t>(y)][static_cast<size_t>(x)];
  if (c == '.') return -1;
  if (c == '#') return 200;
  return std::stoi(std::string(1, c), nullptr, 16);
}

// The stream decodes to its picture's uncompressed form where it writes,
// and to transparent black where it skips.
void ExpectDrawn(const Bytes& rle, int bits, const std::vector<std::string>& rows) {
  const int width = static_cast<int>(rows[0].size()), height = static_cast<int>(rows.size());
  const Bytes plain = Of(testing::WritePaletteBmp(width, height, bits, kPalette, [&](int y, uint8_t* indices) {
    for (int x = 0; x < width; ++x) indices[x] = static_cast<uint8_t>(std::max(0, IndexAt(rows, x, y)));
  }));
  auto want = DecodeBmp(plain);
  ASSERT_TRUE(want) << want.error().message();
  auto got = Decode(rle);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->width, width);
  ASSERT_EQ(got->height, height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const std::vector<uint8_t> pixel(got->At(x, y), got->At(x, y) + 4);
      const std::vector<uint8_t> plain_pixel(want->At(x, y), want->At(x, y) + 4);
      if (IndexAt(rows, x, y) < 0) {
        EXPECT_EQ(pixel, (std::vector<uint8_t>{0, 0, 0, 0})) << "skipped pixel " << x << "," << y;
      } else if (IndexAt(rows, x, y) == 200) {
        EXPECT_EQ(pixel, (std::vector<uint8_t>{0, 0, 0, 255})) << "pixel " << x << "," << y;
      } else {
        EXPECT_EQ(pixel, plain_pixel) << "pixel " << x << "," << y;
      }
    }
  }
}

TEST(BmpRle, DecodesToTheUncompressedPixels) {
  const struct {
    const char* name;
    int bits;
    std::vector<uint8_t> stream;  // rows bottom-up, as stored
    std::vector<std::string> rows;
  } cases[] = {
      {"8 bits",
       8,
       RleStream(8)
           .Run(3, 1).Absolute({2, 3, 4}).Run(1, 5).EndOfLine()     // odd absolute run: one byte of padding
           .Run(10, 6).EndOfLine()                                  // a run past the row, clipped
           .Absolute({9, 8, 7, 6, 5, 4, 3, 2, 1}).EndOfLine()       // an absolute run past the row
           .Run(2, 7).Delta(2, 1)                                   // skips to (4, next row up)
           .Run(2, 200).EndOfLine()                                 // past the colour table: black
           .Absolute({1, 2, 3, 4, 5}).EndOfBitmap()                 // the rest stays unwritten
           .Stream(),
       {"12345..",
        "....##.",
        "77.....",
        "9876543",
        "6666666",
        "1112345"}},
      {"4 bits",
       4,
       RleStream(4)
           .Run(3, 0x12).Absolute({3, 4, 5}).Run(1, 0x6F).EndOfLine()  // three indices fill two bytes: no padding
           .Run(9, 0x78).EndOfLine()                                   // alternating, past the row
           .Absolute({0xF, 0xE, 0xD, 0xC, 0xB, 0xA, 9, 8, 7}).EndOfLine()
           .Run(2, 0x99).Delta(2, 1)
           .Run(2, 0xAB).EndOfLine()
           .Absolute({1, 2, 3, 4, 5}).EndOfBitmap()                    // three bytes of indices, one of padding
           .Stream(),
       {"12345..",
        "....AB.",
        "99.....",
        "FEDCBA9",
        "7878787",
        "1213456"}},
      // Deltas reach past the row and past the picture; codes after that
      // are never read.
      {"deltas past the end",
       8,
       RleStream(8).Run(2, 3).Delta(250, 0).Run(5, 4).EndOfLine().Run(1, 5).Delta(0, 255).Run(9, 9).Stream(),
       {".......",
        "5......",
        "33....."}},
      // A stream that ends right after the last pixel, without its end codes.
      {"no end codes",
       8,
       RleStream(8).Run(3, 1).EndOfLine().Run(3, 2).Stream(),
       {"222",
        "111"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int width = static_cast<int>(c.rows[0].size()), height = static_cast<int>(c.rows.size());
    ExpectDrawn(Of(testing::WriteRleBmp(width, height, c.bits, kPalette, c.stream)), c.bits, c.rows);
  }
}

// The committed seeds (made by make-rle-fixtures.py) are the quadrants
// picture; decoded whole or by rows, they give its pixels and its hash, so
// thumbnails, hashes and text of such files need nothing else.
TEST(BmpRle, SeedsGiveTheQuadrantsThroughEveryEntryPoint) {
  auto png = Decode(testing::Fixture("quadrants.png"));
  ASSERT_TRUE(png) << png.error().message();
  for (const char* file : {"quadrants-rle8.bmp", "quadrants-rle4.bmp"}) {
    SCOPED_TRACE(file);
    const Bytes bytes = testing::Fixture(file);
    auto whole = Decode(bytes);
    ASSERT_TRUE(whole) << whole.error().message();
    EXPECT_EQ(whole->width, png->width);
    EXPECT_EQ(whole->height, png->height);
    EXPECT_EQ(whole->pix, png->pix);
    ImageRows rows;
    ASSERT_TRUE(DecodeRows(bytes, 64, rows));
    const Image by_rows = rows.Take();
    EXPECT_EQ(by_rows.pix, png->pix);
    EXPECT_EQ(PerceptualHash(by_rows), PerceptualHash(*png));
  }
}

TEST(BmpRle, RefusesWhatItCannotDrawFaithfully) {
  const auto rle = [](int width, int height, int bits, const RleStream& s) {
    return Of(testing::WriteRleBmp(width, height, bits, kPalette, s.Stream()));
  };
  const RleStream two_rows = RleStream(8).Run(4, 1).EndOfLine().Run(4, 2).EndOfBitmap();
  const struct {
    const char* name;
    Bytes bytes;
    const char* error;
  } cases[] = {
      {"top-down", rle(4, -2, 8, two_rows), "bmp: top-down run-length bitmap"},
      {"RLE8 at 4 bits",
       [&] {
         Bytes b = rle(4, 2, 8, two_rows);
         b[28] = 4;
         return b;
       }(),
       "bmp: unsupported compression 1"},
      {"RLE4 at 8 bits",
       [&] {
         Bytes b = rle(4, 2, 4, RleStream(4).Run(4, 0x12).EndOfLine().Run(4, 0x34).EndOfBitmap());
         b[28] = 8;
         return b;
       }(),
       "bmp: unsupported compression 2"},
      {"no stream", rle(4, 2, 8, RleStream(8)), "bmp: pixel data truncated"},
      {"ends before the last row", rle(4, 2, 8, RleStream(8).Run(4, 1).EndOfLine()), "bmp: pixel data truncated"},
      {"half a code", rle(4, 2, 8, RleStream(8).Run(4, 1).EndOfLine().Bytes({4})), "bmp: pixel data truncated"},
      {"half a delta", rle(4, 2, 8, RleStream(8).Bytes({0, 2, 1})), "bmp: pixel data truncated"},
      // 200 indices announced, 3 there.
      {"absolute run longer than the file", rle(4, 2, 8, RleStream(8).Bytes({0, 200, 1, 2, 3})),
       "bmp: pixel data truncated"},
      {"absolute 4-bit run longer than the file", rle(4, 2, 4, RleStream(4).Bytes({0, 7, 0x12, 0x34, 0x50})),
       "bmp: pixel data truncated"},
      {"stream offset past the end",
       [&] {
         Bytes b = rle(4, 2, 8, two_rows);
         b[10] = 0xFF;
         b[11] = 0xFF;
         return b;
       }(),
       "bmp: pixel data truncated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto img = DecodeBmp(c.bytes);
    ASSERT_FALSE(img);
    EXPECT_EQ(img.error().message(), c.error);
  }
  // Header faults are the codec's business; Decode calls them unsupported.
  EXPECT_EQ(Decode(cases[0].bytes).error().message(), "Unsupported image type");
  EXPECT_EQ(Decode(cases[3].bytes).error().message(), "bmp: pixel data truncated");
}

// Four bytes of stream claim a picture: past the pixel limit it is refused
// before any memory is taken; within it, its whole raster is reserved
// before it is allocated, as for any bitmap decoded whole.
TEST(BmpRle, ATinyFileClaimingAHugePictureGoesThroughTheLimitAndTheReservation) {
  const Bytes over = Of(testing::WriteRleBmp(20000, 20000, 8, kPalette, RleStream(8).EndOfBitmap().Stream()));
  EXPECT_EQ(Decode(over).error().message(), "Image is too large to decode (20000x20000)");

  constexpr int kSide = 4096;
  const Bytes claim = Of(testing::WriteRleBmp(kSide, kSide, 4, kPalette, RleStream(4).Run(2, 0x9C).EndOfBitmap().Stream()));
  std::vector<int64_t> asked;
  bool refuse = true;
  MemoryReserveScope scope([&](int64_t bytes) -> Result<MemoryHold> {
    asked.push_back(bytes);
    if (refuse) return Fail(Error("no memory for you"));
    return MemoryHold();
  });
  ImageRows refused;
  auto st = DecodeRows(claim, 0, refused);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "no memory for you");
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked[0], int64_t{4} * kSide * kSide);

  refuse = false;
  ImageRows rows;
  ASSERT_TRUE(DecodeRows(claim, 0, rows));
  const Image img = rows.Take();
  ASSERT_EQ(img.width, kSide);
  EXPECT_TRUE(testing::Near(img, 0, kSide - 1, {255, 0, 0, 255}, 0));
  EXPECT_TRUE(testing::Near(img, 1, kSide - 1, {0, 0, 255, 255}, 0));
  EXPECT_TRUE(testing::Near(img, 2, kSide - 1, {0, 0, 0, 0}, 0));
  EXPECT_TRUE(testing::Near(img, 0, 0, {0, 0, 0, 0}, 0));
}

}  // namespace
}  // namespace nuvra::imaging
