#include "imaging/decode.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

#include "imaging/fixtures.h"
#include "imaging/orient.h"

namespace nuvra::imaging {
namespace {

using testing::Fixture;
using testing::Near;

// Red, lime / blue, white quadrants of 12 × 8 pixels each.
void ExpectQuadrants(const Image& img, int tolerance) {
  ASSERT_EQ(img.width, 24);
  ASSERT_EQ(img.height, 16);
  EXPECT_TRUE(Near(img, 5, 3, {255, 0, 0, 255}, tolerance));
  EXPECT_TRUE(Near(img, 18, 3, {0, 255, 0, 255}, tolerance));
  EXPECT_TRUE(Near(img, 5, 12, {0, 0, 255, 255}, tolerance));
  EXPECT_TRUE(Near(img, 18, 12, {255, 255, 255, 255}, tolerance));
}

TEST(Decode, EveryFormatGivesTheSizeAndItsPixels) {
  const struct {
    const char* file;
    int tolerance;
  } cases[] = {
      {"quadrants.png", 0},      {"quadrants.gif", 0},   {"quadrants-24.bmp", 0}, {"quadrants-8.bmp", 0},
      {"quadrants.tif", 0},      {"quadrants.webp", 0},  {"quadrants.jpg", 8},    {"quadrants-cmyk.jpg", 12},
      {"quadrants.heic", 40},    {"quadrants.avif", 24},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto img = Decode(Fixture(c.file));
    ASSERT_TRUE(img) << img.error().message();
    ExpectQuadrants(*img, c.tolerance);
  }
}

TEST(Decode, TransparencyComesOutPremultiplied) {
  for (const char* file : {"half-red.png", "half-red-32.bmp"}) {
    SCOPED_TRACE(file);
    auto img = Decode(Fixture(file));
    ASSERT_TRUE(img) << img.error().message();
    EXPECT_EQ(img->width, 8);
    EXPECT_TRUE(Near(*img, 3, 3, {128, 0, 0, 128}, 1));
  }
}

TEST(Decode, RefusesWhatIsNoPicture) {
  const std::vector<uint8_t> eleven(11, 0xFF);
  const std::string twelve = "hello world!";
  const std::vector<uint8_t> text(twelve.begin(), twelve.end());
  auto png = Fixture("quadrants.png");
  png.resize(20);  // signature and a cut header
  for (const auto& bytes : {eleven, text, png}) {
    auto img = Decode(bytes);
    ASSERT_FALSE(img);
    EXPECT_EQ(img.error().message(), "Unsupported image type");
  }
}

TEST(Decode, ABodyErrorIsTheCodecsOwn) {
  auto gif = Fixture("quadrants.gif");
  gif.resize(gif.size() - 20);
  auto img = Decode(gif);
  ASSERT_FALSE(img);
  EXPECT_NE(img.error().message(), "Unsupported image type");
}

TEST(Decode, RefusesMoreThanTheLimitFromTheHeaderAlone) {
  auto img = Decode(Fixture("too-wide.png"));
  ASSERT_FALSE(img);
  EXPECT_EQ(img.error().message(), "Image is too large to decode (16385x16384)");
}

// HEIC and AVIF pictures whose size boxes claim 20000 × 20000, and a HEIC
// grid that claims it only in the grid's description: refused after reading
// the container, well inside a 256 MiB address-space cap (the pixels alone
// would take 1.6 GB). libheif and libavif apply the limit to the size boxes
// themselves, while they read the container, and give their own errors; the
// grid's description is read before any tile is decoded.
TEST(Decode, RefusesOversizeHeicAndAvifWithLittleMemory) {
  static constexpr const char* kHeifRefusal =
      "heif: Memory allocation error: Security limit exceeded: Image size 20000x20000 exceeds the maximum image size "
      "16385x16385";
  const struct {
    const char* file;
    const char* message;
  } cases[] = {{"huge.heic", kHeifRefusal},
               {"huge-grid.heic", "Image is too large to decode (20000x20000)"},
               {"huge.avif", "avif: BMFF parsing failed"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const auto bytes = Fixture(c.file);
    auto img = Decode(bytes);
    ASSERT_FALSE(img);
    EXPECT_EQ(img.error().message(), c.message);
    if (testing::kCanCapMemory) {
      EXPECT_TRUE(testing::UnderMemoryCap(size_t{256} << 20, [&] {
        auto r = Decode(bytes);
        return !r && r.error().message() == c.message;
      }));
    }
  }
}

TEST(Decode, ExifOrientationsComeOutUpright) {
  for (int o = 1; o <= 8; ++o) {
    SCOPED_TRACE(o);
    const auto bytes = Fixture("orient-" + std::to_string(o) + ".jpg");
    EXPECT_EQ(JpegOrientation(bytes), o);
    auto img = Decode(bytes);
    ASSERT_TRUE(img) << img.error().message();
    ExpectQuadrants(*img, 8);
  }
}

// An Exif segment holding one orientation entry, as the fixture script writes.
std::vector<uint8_t> ExifSegment(int orientation) {
  const uint8_t tiff[] = {'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x12, 0x01, 3, 0, 1, 0, 0, 0,
                          static_cast<uint8_t>(orientation), 0, 0, 0, 0, 0, 0, 0};
  std::vector<uint8_t> seg = {0xFF, 0xE1, 0, 0, 'E', 'x', 'i', 'f', 0, 0};
  seg.insert(seg.end(), std::begin(tiff), std::end(tiff));
  seg[3] = static_cast<uint8_t>(seg.size() - 2);
  return seg;
}

TEST(JpegOrientation, ReadsOnlyTheFirstExifSegmentAndOnlyOneToEight) {
  auto base = Fixture("quadrants.jpg");
  auto with = [&](std::vector<std::vector<uint8_t>> segments) {
    std::vector<uint8_t> out(base.begin(), base.begin() + 2);
    for (const auto& s : segments) out.insert(out.end(), s.begin(), s.end());
    out.insert(out.end(), base.begin() + 2, base.end());
    return out;
  };
  EXPECT_EQ(JpegOrientation(with({ExifSegment(6), ExifSegment(3)})), 6);
  EXPECT_EQ(JpegOrientation(with({ExifSegment(0)})), 1);
  EXPECT_EQ(JpegOrientation(with({ExifSegment(9)})), 1);
  EXPECT_EQ(JpegOrientation(base), 1);
  // Orientation 9 leaves the picture as stored.
  auto img = Decode(with({ExifSegment(9)}));
  ASSERT_TRUE(img);
  ExpectQuadrants(*img, 8);
  // Cut inside the segment, and a segment length past the end: 1.
  auto cut = with({ExifSegment(6)});
  cut.resize(20);
  EXPECT_EQ(JpegOrientation(cut), 1);
  auto long_len = with({ExifSegment(6)});
  long_len[4] = 0x7F;
  EXPECT_EQ(JpegOrientation(long_len), 1);
}

TEST(Orient, TurnsClockwiseForSixAndLeavesOthersAlone) {
  Image img = Image::Make(3, 2);
  img.At(0, 0)[0] = 1;  // top-left
  img.At(2, 1)[0] = 2;  // bottom-right
  Image six = Orient(img, 6);
  ASSERT_EQ(six.width, 2);
  ASSERT_EQ(six.height, 3);
  EXPECT_EQ(six.At(1, 0)[0], 1);  // top-left goes top-right
  EXPECT_EQ(six.At(0, 2)[0], 2);  // bottom-right goes bottom-left
  for (int o : {0, 1, 9}) EXPECT_EQ(Orient(img, o).pix, img.pix);
}

std::vector<uint8_t> Ftyp(uint32_t size, const std::vector<std::string>& brands) {
  std::vector<uint8_t> b = {static_cast<uint8_t>(size >> 24), static_cast<uint8_t>(size >> 16),
                            static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size), 'f', 't', 'y', 'p'};
  for (size_t i = 0; i < brands.size(); ++i) {
    b.insert(b.end(), brands[i].begin(), brands[i].end());
    if (i == 0) b.insert(b.end(), {0, 0, 0, 0});  // minor version
  }
  return b;
}

TEST(SniffBrand, ReadsMajorThenCompatibleBrands) {
  EXPECT_EQ(SniffBrand(Ftyp(24, {"mif1", "miaf", "avif"})), "avif");
  EXPECT_EQ(SniffBrand(Ftyp(20, {"mif1", "miaf"})), "heic");
  EXPECT_EQ(SniffBrand(Ftyp(20, {"heix", "avif"})), "heic");
  EXPECT_EQ(SniffBrand(Ftyp(20, {"isom", "avif"})), "avif");
  // A box that claims 8 bytes: only the major brand counts.
  EXPECT_EQ(SniffBrand(Ftyp(8, {"isom", "avif"})), "");
  EXPECT_EQ(SniffBrand(Ftyp(20, {"isom", "mp41"})), "");
  std::vector<uint8_t> not_ftyp = Ftyp(20, {"avif", "avif"});
  not_ftyp[4] = 'm';
  EXPECT_EQ(SniffBrand(not_ftyp), "");
}

TEST(Decode, AnAvifListedAfterMif1DecodesAsAvif) {
  auto img = Decode(Fixture("quadrants.avif"));
  ASSERT_TRUE(img) << img.error().message();
  EXPECT_EQ(SniffBrand(Fixture("quadrants.avif")), "avif");
  EXPECT_EQ(SniffBrand(Fixture("quadrants.heic")), "heic");
}

TEST(DecodeForSize, ReducesAJpegButNotBelowTheSize) {
  // The 64 × 48 JPEG may come out at 32 × 24 for a 30-pixel thumbnail, not less.
  const auto bytes = Fixture("plasma-q90.jpg");
  auto full = Decode(bytes);
  auto reduced = DecodeForSize(bytes, 30);
  ASSERT_TRUE(full && reduced);
  EXPECT_EQ(full->width, 64);
  EXPECT_EQ(reduced->width, 32);
  EXPECT_EQ(reduced->height, 24);
  auto png = DecodeForSize(Fixture("plasma.png"), 10);
  ASSERT_TRUE(png);
  EXPECT_EQ(png->width, 64);
  // Turned pictures are reduced as well.
  auto turned = DecodeForSize(Fixture("orient-6.jpg"), 12);
  ASSERT_TRUE(turned);
  EXPECT_EQ(turned->width, 12);
  EXPECT_EQ(turned->height, 8);
}

}  // namespace
}  // namespace nuvra::imaging

namespace nuvra::imaging {
namespace {

// Damaged files of every format fail alone (or decode to something of a
// sane size): each fixture cut at many lengths and with early bytes changed.
TEST(Decode, DamagedFilesOfEveryFormatFailAlone) {
  for (const char* file : {"quadrants.png", "quadrants.gif", "quadrants-8.bmp", "quadrants.tif", "quadrants.webp",
                           "quadrants.jpg", "quadrants-cmyk.jpg", "quadrants.heic", "quadrants.avif"}) {
    SCOPED_TRACE(file);
    const auto bytes = testing::Fixture(file);
    auto check = [](std::span<const uint8_t> b) {
      auto img = Decode(b);
      if (img) {
        ASSERT_EQ(img->pix.size(), static_cast<size_t>(img->width) * img->height * 4);
      }
    };
    for (size_t len = 0; len < bytes.size(); len += 1 + bytes.size() / 40) check(std::span(bytes).first(len));
    for (size_t at = 0; at < std::min<size_t>(bytes.size(), 200); at += 3) {
      for (uint8_t v : {uint8_t{0}, uint8_t{0xFF}, uint8_t{0x80}}) {
        auto damaged = bytes;
        damaged[at] = v;
        check(damaged);
      }
    }
  }
}

}  // namespace
}  // namespace nuvra::imaging
