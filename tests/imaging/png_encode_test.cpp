#include "imaging/png_encode.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "imaging/png_decode.h"

namespace nuvra::imaging {
namespace {

using testing::DecodePNG;

std::vector<uint8_t> Gradient(int width, int height, bool opaque) {
  std::vector<uint8_t> px(static_cast<size_t>(width) * height * 4);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint8_t* p = &px[(static_cast<size_t>(y) * width + x) * 4];
      p[0] = static_cast<uint8_t>(x * 7);
      p[1] = static_cast<uint8_t>(y * 13);
      p[2] = static_cast<uint8_t>(x ^ y);
      p[3] = opaque ? 255 : static_cast<uint8_t>((x + y) * 3);
    }
  }
  return px;
}

TEST(EncodePNG, RoundTripsOpaquePixelsAsRGB) {
  auto px = Gradient(37, 23, true);
  auto png = EncodePNG(px, 37, 23);
  ASSERT_TRUE(png) << png.error().message();
  ASSERT_EQ(png->substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  auto decoded = DecodePNG(*png);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->width, 37);
  EXPECT_EQ(decoded->height, 23);
  EXPECT_EQ(decoded->bit_depth, 8);
  EXPECT_EQ(decoded->color_type, PNG_COLOR_TYPE_RGB);
  EXPECT_EQ(decoded->rgba, px);
}

TEST(EncodePNG, KeepsAlphaWhenAnyPixelIsTransparent) {
  auto px = Gradient(16, 9, false);
  auto png = EncodePNG(px, 16, 9);
  ASSERT_TRUE(png) << png.error().message();
  auto decoded = DecodePNG(*png);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->color_type, PNG_COLOR_TYPE_RGB_ALPHA);
  EXPECT_EQ(decoded->rgba, px);
}

TEST(EncodePNG, HonoursRowStride) {
  // A 3x2 picture cut out of a wider buffer; the last row needs no padding.
  const int w = 3, h = 2;
  const size_t stride = 4 * 5;
  std::vector<uint8_t> buffer(stride * (h - 1) + 4 * w, 0);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &buffer[y * stride + x * 4];
      p[0] = static_cast<uint8_t>(10 * x + y);
      p[1] = 1;
      p[2] = 2;
      p[3] = 255;
    }
  }
  auto png = EncodePNG(buffer, w, h, stride);
  ASSERT_TRUE(png) << png.error().message();
  auto decoded = DecodePNG(*png);
  ASSERT_TRUE(decoded);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) EXPECT_EQ(decoded->At(x, y)[0], 10 * x + y);
  }
}

TEST(EncodePNG, RejectsBadSizesAndShortBuffers) {
  std::vector<uint8_t> px(4 * 4 * 4, 255);
  struct Case {
    int w, h;
    size_t stride;
    size_t buffer;
  } cases[] = {
      {0, 4, 16, 64},   // no columns
      {4, 0, 16, 64},   // no rows
      {-3, 4, 16, 64},  // negative
      {4, 4, 12, 64},   // stride shorter than a row
      {4, 4, 16, 63},   // one byte short
      {4, 5, 16, 64},   // one row short
      {4, 4, 16, 0},    // nothing at all
  };
  for (const auto& c : cases) {
    auto png = EncodePNG(std::span<const uint8_t>(px.data(), c.buffer), c.w, c.h, c.stride);
    EXPECT_FALSE(png) << c.w << "x" << c.h << " stride " << c.stride << " buffer " << c.buffer;
  }
}

TEST(EncodePNG, ReportsEncoderLimitsAsErrors) {
  // libpng refuses widths beyond its configured maximum; that must come back
  // as an error value, not a crash.
  std::vector<uint8_t> px(4 * 2000001, 255);
  auto png = EncodePNG(px, 2000001, 1);
  ASSERT_FALSE(png);
  EXPECT_NE(png.error().message().find("png: "), std::string::npos);
}

// A premultiplied picture of gradients whose straight alpha at (x, y) is
// alpha(x, y).
Image Picture(int w, int h, const std::function<int(int, int)>& alpha) {
  Image img = Image::Make(w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* p = img.At(x, y);
      p[0] = static_cast<uint8_t>(x * 5 + y);
      p[1] = static_cast<uint8_t>(y * 3);
      p[2] = static_cast<uint8_t>((x / 8 + y / 8) % 2 * 200);
      p[3] = static_cast<uint8_t>(alpha(x, y));
    }
  }
  Premultiply(img.pix);
  return img;
}

// Rows fed one at a time give the bytes of the whole picture encoded at
// once: small pictures kept whole, larger ones written as RGB as they come
// and again as RGBA once a pixel is not opaque (at the first row, in the
// lower rows, at the last pixel, never), rows not given transparent.
TEST(PNGRows, SameBytesAsTheWholePicture) {
  auto opaque = [](int, int) { return 255; };
  const struct Case {
    const char* name;
    int w, h;
    std::function<int(int, int)> alpha;
    std::vector<int> rows;  // the rows fed, all when empty
  } cases[] = {
      {"small opaque", 64, 48, opaque, {}},
      {"small translucent", 64, 48, [](int x, int y) { return (x + 3 * y) % 256; }, {}},
      {"largest kept whole", 512, 512, opaque, {}},
      {"a row past that", 512, 513, opaque, {}},
      {"tall opaque", 300, 2000, opaque, {}},
      {"transparent first pixel", 300, 2000, [](int x, int y) { return x + y == 0 ? 0 : 255; }, {}},
      {"translucent lower rows", 300, 2000, [](int x, int y) { return y < 1500 ? 255 : (x + y) % 256; }, {}},
      {"translucent last pixel", 300, 2000, [](int x, int y) { return x == 299 && y == 1999 ? 128 : 255; }, {}},
      {"one column", 1, 300000, [](int, int y) { return y % 100000 == 99999 ? 7 : 255; }, {}},
      {"tall, rows missing", 300, 2000, opaque, {0, 1, 2, 500, 1000}},
      {"small, rows missing", 40, 30, opaque, {0, 1, 2, 3, 10}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Image img = Picture(c.w, c.h, c.alpha);
    std::vector<int> rows = c.rows;
    if (rows.empty()) {
      for (int y = 0; y < c.h; ++y) rows.push_back(y);
    }
    // What was not fed is transparent.
    Image whole = Image::Make(c.w, c.h);
    PNGRows streamed;
    ASSERT_TRUE(streamed.Start(c.w, c.h));
    for (int y : rows) {
      std::copy_n(img.At(0, y), img.Stride(), whole.At(0, y));
      streamed.Row(y, img.At(0, y));
    }
    streamed.Row(c.h, img.At(0, 0));  // past the end: ignored
    auto png = streamed.Finish();
    ASSERT_TRUE(png) << png.error().message();
    auto expected = EncodePNG(whole);
    ASSERT_TRUE(expected) << expected.error().message();
    EXPECT_EQ(png->size(), expected->size());
    EXPECT_TRUE(*png == *expected);
  }
}

TEST(PNGRows, RefusesNoPicture) {
  PNGRows rows;
  EXPECT_FALSE(rows.Finish());
  EXPECT_FALSE(rows.Start(0, 5));
  EXPECT_FALSE(rows.Start(5, -1));
  auto wide = rows.Start(2000001, 1);  // wider than libpng takes
  ASSERT_TRUE(wide);
  const std::vector<uint8_t> row(4 * 2000001, 255);
  rows.Row(0, row.data());
  auto png = rows.Finish();
  ASSERT_FALSE(png);
  EXPECT_NE(png.error().message().find("png: "), std::string::npos);
}

}  // namespace
}  // namespace nuvra::imaging
