// Picture thumbnails are made as the picture is decoded: the same thumbnail
// and hash as from the whole picture, in a few megabytes whatever its size.
#include <gtest/gtest.h>

#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "imaging/decode.h"
#include "imaging/heavy_pictures.h"
#include "imaging/memory_cap.h"
#include "imaging/png_encode.h"
#include "media/psd.h"
#include "preview/generator.h"
#include "preview/thumbnail.h"
#include "testutil/testutil.h"

namespace nuvra::preview {
namespace {

namespace fs = std::filesystem;

std::span<const uint8_t> Bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

std::string Fixture(const std::string& relative) {
  return testutil::ReadFile(fs::path(NUVRA_SOURCE_DIR) / "tests/fixtures" / relative);
}

// Gradients and stripes, with some transparency.
std::string Picture(int w, int h) {
  std::vector<uint8_t> rgba(static_cast<size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &rgba[(static_cast<size_t>(y) * w + x) * 4];
      p[0] = static_cast<uint8_t>(x * 255 / w);
      p[1] = static_cast<uint8_t>(y * 255 / h);
      p[2] = static_cast<uint8_t>((x / 9 + y / 4) % 2 * 255);
      p[3] = static_cast<uint8_t>(255 - (x + y) % 64);
    }
  }
  return *imaging::EncodePNG(rgba, w, h);
}

// A 300 × 200 TIFF of gradients, its directory first as scanners write it,
// cut inside its strip 7 (of 13): the strips before the cut are there.
std::string CutTiff() {
  const int w = 300, h = 200;
  std::vector<uint8_t> rgb(static_cast<size_t>(w) * h * 3);
  for (size_t i = 0; i < rgb.size(); i += 3) {
    const size_t x = i / 3 % w, y = i / 3 / w;
    rgb[i] = static_cast<uint8_t>(x * 255 / w);
    rgb[i + 1] = static_cast<uint8_t>(y * 255 / h);
    rgb[i + 2] = static_cast<uint8_t>((x / 9 + y / 4) % 2 * 255);
  }
  return imaging::testing::CutInsideStrip(imaging::testing::DirectoryFirstTiff(rgb, w, h, 16), 7);
}

// The whole picture's thumbnail, as before pictures were decoded by rows.
PictureThumbnail WholeThumbnail(const std::string& bytes) {
  auto img = imaging::Decode(Bytes(bytes));
  EXPECT_TRUE(img) << img.error().message();
  auto thumb = RenderImageThumbnail(*img);
  EXPECT_TRUE(thumb) << thumb.error().message();
  return *thumb;
}

class PictureThumbnailTest : public ::testing::Test {
 protected:
  std::string Png(const std::string& hash) { return testutil::ReadFile(gen_.PngPath(hash)); }

  testutil::TempDir dir_;
  Generator gen_{dir_.path()};
  base::Context ctx_ = base::Context::Background();
};

// Thumbnails and hashes of ordinary pictures are those of the whole
// picture: scaled by the cubic pass only, by the bilinear pass first, not
// scaled, from a JPEG, a GIF and a TIFF (whole, and cut short where the
// whole decode still reads it), and a Photoshop composite.
TEST_F(PictureThumbnailTest, SameAsFromTheWholePicture) {
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"cubic", Picture(700, 500)},
      {"bilinear first", Picture(2500, 300)},
      {"narrow", Picture(300, 900)},
      {"jpeg", Fixture("imaging/plasma-q90.jpg")},
      {"jpeg turned", Fixture("imaging/orient-6.jpg")},
      {"gif", Fixture("imaging/quadrants.gif")},
      {"tiff", Fixture("imaging/quadrants.tif")},
      {"tiff cut inside a strip", CutTiff()},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string hash = "a" + std::to_string(n++);
    Result r = gen_.Generate(ctx_, "image", hash, c.bytes);
    ASSERT_EQ(r.thumbnail_url, ThumbnailURL(hash));
    const PictureThumbnail whole = WholeThumbnail(c.bytes);
    EXPECT_TRUE(Png(hash) == whole.png);
    EXPECT_EQ(r.perceptual_hash, whole.perceptual_hash);
  }

  const std::string psd = Fixture("imaging/layers.psd");
  auto composite = media::ReadPSDComposite(psd);
  ASSERT_TRUE(composite);
  imaging::Image img;
  img.width = composite->width;
  img.height = composite->height;
  img.pix = composite->rgba;
  imaging::Premultiply(img.pix);
  auto whole = RenderImageThumbnail(img);
  ASSERT_TRUE(whole);
  Result r = gen_.Generate(ctx_, "photoshop", "b0", psd);
  ASSERT_EQ(r.thumbnail_url, ThumbnailURL("b0"));
  EXPECT_TRUE(Png("b0") == whole->png);
  EXPECT_EQ(r.perceptual_hash, whole->perceptual_hash);
}

// A 16384 × 16384 PNG of 800 KB (1 GiB decoded) gets its thumbnail and hash
// in a 64 MiB address space, the same as a small picture of it scaled.
TEST_F(PictureThumbnailTest, HugePngInLittleMemory) {
  const std::string huge = imaging::testing::BlankPng(16384, 16384);
  const std::string small = imaging::testing::BlankPng(1024, 1024);
  auto make = [&] {
    Result r = gen_.Generate(ctx_, "image", "c0", huge);
    return r.thumbnail_url == ThumbnailURL("c0") && r.perceptual_hash.size() == 64;
  };
  if (imaging::testing::kCanCapMemory) {
    EXPECT_TRUE(imaging::testing::UnderMemoryCap(size_t{64} << 20, make));
  } else {
    EXPECT_TRUE(make());
  }
  ASSERT_TRUE(fs::exists(gen_.PngPath("c0")));
  Result big = gen_.Generate(ctx_, "image", "c0", huge);  // reused, with the hash it kept
  Result little = gen_.Generate(ctx_, "image", "c1", small);
  EXPECT_TRUE(Png("c0") == Png("c1"));
  EXPECT_EQ(big.perceptual_hash, little.perceptual_hash);
  auto thumb = imaging::Decode(Bytes(Png("c0")));
  ASSERT_TRUE(thumb);
  EXPECT_EQ(thumb->width, 512);
  EXPECT_EQ(thumb->height, 512);
}

// An 8000 × 6000 16-bit RGBA Photoshop document gets its own thumbnail,
// made in a small address space: its bands and halves in their colours.
TEST_F(PictureThumbnailTest, LargeDeepPhotoshopDocument) {
  const std::string psd = imaging::testing::Psd16Rgba(8000, 6000);
  auto make = [&] {
    Result r = gen_.Generate(ctx_, "photoshop", "d0", psd);
    return r.thumbnail_url == ThumbnailURL("d0") && r.perceptual_hash.size() == 64;
  };
  if (imaging::testing::kCanCapMemory) {
    EXPECT_TRUE(imaging::testing::UnderMemoryCap(size_t{64} << 20, make));
  } else {
    EXPECT_TRUE(make());
  }
  auto thumb = imaging::Decode(Bytes(Png("d0")));
  ASSERT_TRUE(thumb) << "no thumbnail";
  ASSERT_EQ(thumb->width, 512);
  ASSERT_EQ(thumb->height, 384);
  // Band b's left half is (40b, 70 + 40b, 140 + 40b), its right half
  // (255 - 40b, 225 - 40b, 195 - 40b), all modulo 256.
  for (int band = 0; band < 6; ++band) {
    const int y = band * 64 + 32;
    const uint8_t* left = thumb->At(128, y);
    const uint8_t* right = thumb->At(384, y);
    EXPECT_EQ(left[0], static_cast<uint8_t>(band * 40)) << band;
    EXPECT_EQ(left[1], static_cast<uint8_t>(band * 40 + 70)) << band;
    EXPECT_EQ(left[2], static_cast<uint8_t>(band * 40 + 140)) << band;
    EXPECT_EQ(right[0], static_cast<uint8_t>(255 - band * 40)) << band;
    EXPECT_EQ(right[1], static_cast<uint8_t>(225 - band * 40)) << band;
    EXPECT_EQ(right[2], static_cast<uint8_t>(195 - band * 40)) << band;
    EXPECT_EQ(left[3], 255);
  }
}

// A 32-bit RGBA document of 6000 x 6000 pixels in 9 MB of PackBits runs,
// whose channels expand to 576 MB.
std::string DeepPsd() {
  constexpr int kSide = 6000;
  auto be16 = [](uint32_t v) { return std::string{static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)}; };
  auto be32 = [&](uint32_t v) { return be16(v >> 16) + be16(v & 0xFFFF); };
  // Each row of 24,000 bytes: 187 runs of 128 and one of 64.
  std::string row;
  for (int i = 0; i < kSide * 4 / 128; ++i) row += std::string("\x81\x3f", 2);
  row += std::string("\xc1\x3f", 2);
  std::string psd = "8BPS" + be16(1) + std::string(6, '\0') + be16(4) + be32(kSide) + be32(kSide) + be16(32) +
                    be16(3) + be32(0) + be32(0) + be32(0) + be16(1);
  for (int i = 0; i < 4 * kSide; ++i) psd += be16(static_cast<uint32_t>(row.size()));
  for (int i = 0; i < 4 * kSide; ++i) psd += row;
  return psd;
}

// Hostile documents stay refused: a PSB that declares 300,000 pixels a side,
// a document whose packed rows could not fill it, and one whose channels
// expand to more than a whole composite may hold get the placeholder.
TEST_F(PictureThumbnailTest, PhotoshopBombsGetThePlaceholder) {
  testutil::StderrCapture err;
  const std::pair<const char*, std::string> cases[] = {
      {"bomb.psb", Fixture("imaging/bomb.psb")}, {"bomb.psd", Fixture("imaging/bomb.psd")}, {"deep", DeepPsd()}};
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    auto refused = [&] {
      return gen_.Generate(ctx_, "photoshop", "e0", bytes).thumbnail_url == "/assets/placeholders/photoshop.png";
    };
    if (imaging::testing::kCanCapMemory) {
      EXPECT_TRUE(imaging::testing::UnderMemoryCap(size_t{128} << 20, refused));
    } else {
      EXPECT_TRUE(refused());
    }
  }
  (void)err.Take();
}

}  // namespace
}  // namespace nuvra::preview
