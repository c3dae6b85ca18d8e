#include <gtest/gtest.h>

#include <bit>

#include "imaging/decode.h"
#include "imaging/fixtures.h"
#include "imaging/memory_cap.h"
#include "imaging/phash.h"
#include "imaging/png_encode.h"
#include "imaging/scale.h"

namespace nuvra::imaging {
namespace {

using testing::Fixture;
using testing::Near;

Image Filled(int w, int h, Color c) {
  Image img = Image::Make(w, h);
  for (size_t i = 0; i < img.pix.size(); i += 4) {
    img.pix[i] = c.r;
    img.pix[i + 1] = c.g;
    img.pix[i + 2] = c.b;
    img.pix[i + 3] = c.a;
  }
  return img;
}

TEST(Scale, OwnSizeIsAnExactCopyOrDrawnOverTheBackground) {
  auto img = Decode(Fixture("plasma.png"));
  ASSERT_TRUE(img);
  EXPECT_EQ(Scale(*img, 64, 48, std::nullopt).pix, img->pix);
  const Image half = Filled(4, 4, {100, 0, 0, 128});  // premultiplied
  const Image over = Scale(half, 4, 4, kWhite);
  EXPECT_TRUE(Near(over, 1, 1, {227, 127, 127, 255}, 1));
}

TEST(Scale, GivesTheExactSizeAndKeepsFlatColours) {
  const Image red = Filled(300, 200, {200, 10, 20, 255});
  // 300 × 200 to 50 × 40 takes the cubic pass only, to 40 × 30 the bilinear
  // pass first; 7 × 5 to 100 × 80 enlarges.
  for (auto [w, h] : {std::pair{50, 40}, std::pair{40, 30}, std::pair{100, 80}}) {
    const Image out = Scale(w == 100 ? Filled(7, 5, {200, 10, 20, 255}) : red, w, h, std::nullopt);
    ASSERT_EQ(out.width, w);
    ASSERT_EQ(out.height, h);
    for (int y = 0; y < h; y += 7) {
      for (int x = 0; x < w; x += 7) ASSERT_TRUE(Near(out, x, y, {200, 10, 20, 255}, 1)) << x << "," << y;
    }
  }
}

TEST(Scale, ShrinkingAveragesAndOvershootStaysAValidPixel) {
  // Black and white columns average to grey; a hard edge makes the cubic
  // kernel overshoot, which must never give a colour above its alpha.
  Image stripes = Image::Make(64, 64);
  for (int y = 0; y < 64; ++y) {
    for (int x = 0; x < 64; ++x) {
      uint8_t* p = stripes.At(x, y);
      const uint8_t v = x % 2 ? 255 : 0;
      p[0] = p[1] = p[2] = static_cast<uint8_t>(x < 32 ? v : 0);
      p[3] = x < 32 ? 255 : 0;
    }
  }
  const Image out = Scale(stripes, 8, 8, std::nullopt);
  EXPECT_TRUE(Near(out, 1, 4, {128, 128, 128, 255}, 12));
  for (size_t i = 0; i < out.pix.size(); i += 4) {
    ASSERT_LE(out.pix[i], out.pix[i + 3]);
  }
}

// The cubic pass holds a few rows of floats, not a float copy of the
// picture: 4000 × 3000 to 3000 × 2250 (a 144 MB copy before) fits in 64 MiB
// beside its 27 MB result.
TEST(Scale, LargeReductionsHoldOnlyAFewRows) {
  if (!testing::kCanCapMemory) GTEST_SKIP() << "no address-space cap under the sanitizer";
  const Image src = Filled(4000, 3000, {10, 20, 30, 255});
  EXPECT_TRUE(testing::UnderMemoryCap(size_t{64} << 20, [&] {
    const Image out = Scale(src, 3000, 2250, std::nullopt);
    return out.width == 3000 && out.height == 2250 && Near(out, 0, 0, {10, 20, 30, 255}, 1) &&
           Near(out, 2999, 2249, {10, 20, 30, 255}, 1) && Near(out, 1500, 1100, {10, 20, 30, 255}, 1);
  }));
}

TEST(PerceptualHash, HalfBlackHalfWhite) {
  Image img = Filled(16, 16, {0, 0, 0, 255});
  for (int y = 0; y < 16; ++y) {
    for (int x = 8; x < 16; ++x) std::fill_n(img.At(x, y), 4, uint8_t{255});
  }
  std::string expected;
  for (int i = 0; i < 16; ++i) expected += "00ff";
  EXPECT_EQ(PerceptualHash(img), expected);
  EXPECT_EQ(PerceptualHash(Image::Make(10, 10)), std::string(64, 'f'));
}

int Distance(const std::string& a, const std::string& b) {
  int bits = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    bits += std::popcount(static_cast<unsigned>(std::stoi(a.substr(i, 1), nullptr, 16) ^
                                                std::stoi(b.substr(i, 1), nullptr, 16)));
  }
  return bits;
}

TEST(PerceptualHash, AJpegCopyIsCloseAndAnotherPictureFar) {
  auto png = Decode(Fixture("plasma.png"));
  auto jpeg = Decode(Fixture("plasma-q90.jpg"));
  auto other = Decode(Fixture("other.png"));
  ASSERT_TRUE(png && jpeg && other);
  const std::string a = PerceptualHash(*png), b = PerceptualHash(*jpeg), c = PerceptualHash(*other);
  EXPECT_EQ(a.size(), 64u);
  EXPECT_LE(Distance(a, b), 12) << a << " " << b;
  EXPECT_GE(Distance(a, c), 60) << a << " " << c;
}

TEST(PNGHasAlpha, ColourTypeOrAnEarlyTransparencyChunk) {
  auto header = [](uint8_t colour_type) {
    std::vector<uint8_t> b = Fixture("quadrants.png");
    b.resize(33);
    b[25] = colour_type;
    return b;
  };
  EXPECT_TRUE(PNGHasAlpha(header(6)));
  EXPECT_TRUE(PNGHasAlpha(header(4)));
  EXPECT_FALSE(PNGHasAlpha(header(2)));
  auto early = header(2);
  for (char c : std::string("tRNS")) early.push_back(static_cast<uint8_t>(c));
  EXPECT_TRUE(PNGHasAlpha(early));
  auto late = header(2);
  late.resize(65536 - 2, 0);
  for (char c : std::string("tRNS")) late.push_back(static_cast<uint8_t>(c));
  EXPECT_FALSE(PNGHasAlpha(late));
  EXPECT_FALSE(PNGHasAlpha(std::vector<uint8_t>(25, 0)));
  auto not_png = header(6);
  not_png[1] = 'X';
  EXPECT_FALSE(PNGHasAlpha(not_png));
}

TEST(EncodePNG, WritesAPremultipliedRasterAsStraightAlpha) {
  const Image half = Filled(2, 2, {100, 0, 0, 128});
  auto png = EncodePNG(half);
  ASSERT_TRUE(png);
  auto back = Decode(std::span(reinterpret_cast<const uint8_t*>(png->data()), png->size()));
  ASSERT_TRUE(back);
  EXPECT_TRUE(Near(*back, 0, 0, {100, 0, 0, 128}, 1));
  EXPECT_TRUE(PNGHasAlpha(std::span(reinterpret_cast<const uint8_t*>(png->data()), png->size())));
}

}  // namespace
}  // namespace nuvra::imaging
