// libtiff decodes a TIFF a strip or tile at a time, into a buffer of the
// unit's size in bytes: one far larger than its picture is refused before it
// is allocated, whatever the orientation, and the whole decode of a picture
// stored bottom up or turned reserves that buffer beside the picture.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "imaging/codecs.h"
#include "imaging/decode.h"
#include "imaging/heavy_pictures.h"
#include "imaging/memory_cap.h"
#include "imaging/memory_reserve.h"
#include "imaging/reserve_asks.h"
#include "imaging/rows.h"

namespace nuvra::imaging {
namespace {

using Bytes = std::vector<uint8_t>;
using testing::Asks;
using testing::TiffLayout;

Bytes Of(const std::string& s) { return {s.begin(), s.end()}; }

// A 100 × 100 picture in one 4096 × 4096 tile of 16-bit samples decodes to
// 128 MiB of tile with 4 samples and 512 MiB with 16, from a file of a
// megabyte or less that libtiff decodes if let. Decode and DecodeRows refuse
// it, stored top down, bottom up or turned, in an address space that cannot
// hold the tile (so libtiff never allocated it: its allocation would fail,
// with another error), and nothing is reserved for it.
TEST(TiffUnits, TileFarLargerThanItsPictureIsRefusedBeforeItIsAllocated) {
  const std::string refusal = "tiff: a 4096x4096 tile is far larger than its 100x100 picture";
  for (int samples : {4, 16}) {
    for (int orientation : {1, 4, 8}) {
      SCOPED_TRACE(::testing::Message() << samples << " samples, orientation " << orientation);
      const Bytes tiff = Of(testing::TiffInOneHugeTile(100, 100, 4096, TiffLayout{16, samples, false, orientation}));
      ASSERT_LT(tiff.size(), size_t{2} << 20);
      auto refused = [&] {
        auto whole = Decode(tiff);
        ImageRows rows;
        auto by_rows = DecodeRows(tiff, 0, rows);
        return !whole && whole.error().message() == refusal && !by_rows && by_rows.error().message() == refusal;
      };
      if (testing::kCanCapMemory) {
        EXPECT_TRUE(testing::UnderMemoryCap(size_t{64} << 20, refused));
      }
      Asks asks;
      MemoryReserveScope scope(asks.Single(), {}, asks.Parts());
      auto whole = Decode(tiff);
      ASSERT_FALSE(whole);
      EXPECT_EQ(whole.error().message(), refusal);
      ImageRows rows;
      auto by_rows = DecodeRows(tiff, 0, rows);
      ASSERT_FALSE(by_rows);
      EXPECT_EQ(by_rows.error().message(), refusal);
      auto unit = codecs::TiffUnitBytes(tiff);
      ASSERT_FALSE(unit);
      EXPECT_EQ(unit.error().message(), refusal);
      EXPECT_EQ(asks.single, 0);
      EXPECT_EQ(asks.parts, 0);
    }
  }
}

// A strip or tile is counted in bytes, every sample and plane of it: one of
// many samples is refused where one of RGB of the same pixels is not, and
// none may be larger than a whole picture of the largest size (1 GiB of
// RGBA), even one no larger than its own picture.
TEST(TiffUnits, UnitsAreCountedInBytes) {
  const struct {
    const char* name;
    int width, height, tile;
    TiffLayout layout;
    int64_t bytes;  // TiffUnitBytes; 0 when refused
  } cases[] = {
      {"8-bit RGB, 4096 tile", 100, 100, 4096, {8, 3, false, 1}, int64_t{48} << 20},
      {"8-bit RGBA, 4096 tile", 100, 100, 4096, {8, 4, false, 1}, int64_t{64} << 20},
      {"8-bit with 5 samples, 4096 tile", 100, 100, 4096, {8, 5, false, 1}, 0},
      {"16-bit RGB by planes, 2048 tile", 100, 100, 2048, {16, 3, true, 1}, int64_t{32} << 20},
      {"16-bit RGB by planes, 4096 tile", 100, 100, 4096, {16, 3, true, 1}, 0},
      {"16-bit RGBA, 2048 tile of a picture its size", 2048, 2048, 2048, {16, 4, false, 4}, int64_t{32} << 20},
      {"16-bit with 16 samples, 8192 tile of a picture its size", 8192, 8192, 8192, {16, 16, false, 1}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes tiff = Of(testing::TiffInOneHugeTile(c.width, c.height, c.tile, c.layout));
    auto unit = codecs::TiffUnitBytes(tiff);
    if (c.bytes > 0) {
      ASSERT_TRUE(unit) << unit.error().message();
      EXPECT_EQ(*unit, c.bytes);
      continue;
    }
    ASSERT_FALSE(unit);
    EXPECT_EQ(unit.error().code(), ErrorCode::kCorruption);
    auto whole = Decode(tiff);
    ASSERT_FALSE(whole);
    EXPECT_EQ(whole.error().message(), unit.error().message());
  }
}

// Pixel (x, y) of the stored picture: sample s of 8 bits, alpha (sample 3)
// varying and the colours premultiplied by it, as associated alpha is.
uint8_t Stored8(int x, int y, int s) {
  const int alpha = 255 - (x + 2 * y) % 96;
  switch (s) {
    case 0: return static_cast<uint8_t>((x * 3) % 256 * alpha / 255);
    case 1: return static_cast<uint8_t>((y * 5) % 256 * alpha / 255);
    case 2: return static_cast<uint8_t>((((x / 7 + y / 5) % 2) * 200 + 20) * alpha / 255);
    case 3: return static_cast<uint8_t>(alpha);
    default: return static_cast<uint8_t>(x ^ y ^ s);  // extra samples of no meaning
  }
}

// Photos in tiles stored bottom up or turned decode whole, by Decode and
// DecodeRows, to their stored pixels flipped as libtiff's RGBA interface
// flips them for the top-left origin: bottom up (4, 8) upside down, from
// the bottom right (3) upside down and mirrored, with no turn of a quarter.
// 16-bit samples become their 8-bit value (each sample here is that value
// times 257).
TEST(TiffUnits, TiledPhotosStoredBottomUpOrTurnedDecode) {
  const struct {
    const char* name;
    int width, height, tile;
    TiffLayout layout;
  } cases[] = {
      {"16-bit RGB, 512 tiles, bottom up", 700, 500, 512, {16, 3, false, 4}},
      {"8-bit RGB, 256 tiles, turned", 600, 400, 256, {8, 3, false, 8}},
      {"16-bit RGBA by planes, 256 tiles, from the bottom right", 300, 200, 256, {16, 4, true, 3}},
      {"16-bit of 6 samples, 512 tiles, bottom up", 520, 530, 512, {16, 6, false, 4}},
      {"16-bit RGB, 512 tiles, top down", 700, 500, 512, {16, 3, false, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool wide = c.layout.bits == 16;
    const Bytes tiff = Of(testing::LaidOutTiff(c.width, c.height, c.layout, c.tile, 0, [&](int x, int y, int s) {
      const uint16_t v = Stored8(x, y, s);
      return static_cast<uint16_t>(wide ? v * 257 : v);
    }));
    const int o = c.layout.orientation;
    const bool flip_down = o == 3 || o == 4 || o == 7 || o == 8, flip_across = o == 2 || o == 3 || o == 6 || o == 7;
    const bool alpha = c.layout.samples > 3;
    std::vector<uint8_t> want(static_cast<size_t>(c.width) * c.height * 4);
    for (int y = 0; y < c.height; ++y) {
      for (int x = 0; x < c.width; ++x) {
        const int sx = flip_across ? c.width - 1 - x : x, sy = flip_down ? c.height - 1 - y : y;
        uint8_t* p = &want[(static_cast<size_t>(y) * c.width + x) * 4];
        for (int s = 0; s < 3; ++s) p[s] = Stored8(sx, sy, s);
        p[3] = alpha ? Stored8(sx, sy, 3) : 255;
      }
    }
    auto whole = Decode(tiff);
    ASSERT_TRUE(whole) << whole.error().message();
    ASSERT_EQ(whole->width, c.width);
    ASSERT_EQ(whole->height, c.height);
    EXPECT_TRUE(whole->pix == want);
    ImageRows rows;
    ASSERT_TRUE(DecodeRows(tiff, 0, rows));
    EXPECT_TRUE(rows.Take().pix == want);
  }
}

// The whole decode of a picture stored bottom up or turned asks, with one
// ask, for the picture it keeps (4 bytes a pixel) and, for while it runs,
// libtiff's buffer of one strip or tile: of every sample, of four planes of
// a picture stored by planes.
TEST(TiffUnits, WholeDecodeReservesTheUnitBesideThePicture) {
  const struct {
    const char* name;
    int width, height, tile, rows_per_strip;
    TiffLayout layout;
    int64_t unit;
  } cases[] = {
      {"16-bit RGBA, 1024 tiles, bottom up", 2000, 1200, 1024, 0, {16, 4, false, 4}, int64_t{1024} * 1024 * 8},
      {"16-bit RGBA by planes, 1024 tiles, bottom up", 2000, 1200, 1024, 0, {16, 4, true, 4}, int64_t{1024} * 1024 * 8},
      {"8-bit RGB, strips of 800 rows, turned", 2400, 1600, 0, 800, {8, 3, false, 8}, int64_t{2400} * 800 * 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes tiff = Of(testing::LaidOutTiff(c.width, c.height, c.layout, c.tile, c.rows_per_strip,
                                               [](int x, int y, int s) { return static_cast<uint16_t>(x * 31 + y * 7 + s); }));
    const int64_t kept = int64_t{4} * c.width * c.height;
    ASSERT_GE(kept + c.unit, kSmallestReservation);
    auto unit = codecs::TiffUnitBytes(tiff);
    ASSERT_TRUE(unit) << unit.error().message();
    EXPECT_EQ(*unit, c.unit);

    Asks asks;
    MemoryReserveScope scope(asks.Single(), {}, asks.Parts());
    ImageRows rows;
    ASSERT_TRUE(DecodeRows(tiff, 0, rows));
    EXPECT_EQ(rows.Take().height, c.height);
    EXPECT_EQ(asks.parts, 1);
    EXPECT_EQ(asks.single, 0);
    EXPECT_EQ(asks.kept_asked, kept);
    EXPECT_EQ(asks.passing_asked, c.unit);
  }
}

}  // namespace
}  // namespace nuvra::imaging
