// Decoding by rows gives the pixels of the whole decode, format by format,
// and decodes whole (reserving first) only what cannot come by rows.
#include <gif_lib.h>
#include <png.h>
#include <tiffio.h>
#include <webp/encode.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

// After <cstdio>: the library's header uses FILE and size_t without them.
#include <jpeglib.h>

#include "imaging/codecs.h"
#include "imaging/decode.h"
#include "imaging/fixtures.h"
#include "imaging/heavy_pictures.h"
#include "imaging/memory_cap.h"
#include "imaging/memory_reserve.h"
#include "imaging/phash.h"
#include "imaging/picture_writers.h"
#include "imaging/rows.h"
#include "imaging/scale.h"
#include "testutil/testutil.h"

namespace nuvra::imaging {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Of(const std::string& s) { return {s.begin(), s.end()}; }

// Straight RGBA with gradients, stripes and varying alpha, so every codec
// and every scaling step has something to keep.
std::vector<uint8_t> Pattern(int w, int h, bool alpha) {
  std::vector<uint8_t> rgba(static_cast<size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &rgba[(static_cast<size_t>(y) * w + x) * 4];
      p[0] = static_cast<uint8_t>(x * 255 / w);
      p[1] = static_cast<uint8_t>(y * 255 / h);
      p[2] = static_cast<uint8_t>(((x / 7 + y / 5) % 2) * 200 + 20);
      p[3] = alpha ? static_cast<uint8_t>((x * 7 + y * 3) % 256) : 255;
    }
  }
  return rgba;
}

// PNG through libpng's simplified writer, in the given format.
Bytes Png(int w, int h, png_uint_32 format) {
  const bool linear = (format & PNG_FORMAT_FLAG_LINEAR) != 0;
  const std::vector<uint8_t> rgba = Pattern(w, h, (format & PNG_FORMAT_FLAG_ALPHA) != 0);
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(w);
  image.height = static_cast<png_uint_32>(h);
  image.format = format;
  // The pattern given as RGBA (8 or 16 bits), converted by the writer.
  std::vector<uint16_t> wide;
  const void* pixels = rgba.data();
  image.format = linear ? PNG_FORMAT_LINEAR_RGB_ALPHA : PNG_FORMAT_RGBA;
  if (linear) {
    for (uint8_t v : rgba) wide.push_back(static_cast<uint16_t>(v * 257));
    pixels = wide.data();
  }
  // Write through a second image of the wanted format.
  png_image out{};
  out.version = PNG_IMAGE_VERSION;
  out.width = image.width;
  out.height = image.height;
  out.format = format;
  // Convert with the reader: encode RGBA first, then read it in the format.
  png_alloc_size_t size = 0;
  EXPECT_TRUE(png_image_write_to_memory(&image, nullptr, &size, 0, pixels, 0, nullptr));
  std::vector<uint8_t> first(size);
  EXPECT_TRUE(png_image_write_to_memory(&image, first.data(), &size, 0, pixels, 0, nullptr));
  png_image in{};
  in.version = PNG_IMAGE_VERSION;
  EXPECT_TRUE(png_image_begin_read_from_memory(&in, first.data(), first.size()));
  in.format = format;
  std::vector<uint8_t> converted(PNG_IMAGE_SIZE(in));
  std::vector<uint8_t> colormap(PNG_IMAGE_COLORMAP_SIZE(in));
  EXPECT_TRUE(png_image_finish_read(&in, nullptr, converted.data(), 0, colormap.data()));
  out.colormap_entries = in.colormap_entries;
  size = 0;
  EXPECT_TRUE(png_image_write_to_memory(&out, nullptr, &size, 0, converted.data(), 0, colormap.data()));
  Bytes png(size);
  EXPECT_TRUE(png_image_write_to_memory(&out, png.data(), &size, 0, converted.data(), 0, colormap.data()));
  png.resize(size);
  return png;
}

// PNG through libpng's row writer: 8-bit RGBA, interlaced or with a gAMA
// chunk (file gamma in units of 1/100000).
Bytes PngWritten(int w, int h, bool interlaced, int gamma) {
  Bytes out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, size_t n) {
        auto* o = static_cast<Bytes*>(png_get_io_ptr(p));
        o->insert(o->end(), data, data + n);
      },
      nullptr);
  png_set_IHDR(png, info, static_cast<png_uint_32>(w), static_cast<png_uint_32>(h), 8, PNG_COLOR_TYPE_RGB_ALPHA,
               interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (gamma > 0) png_set_gAMA_fixed(png, info, gamma);
  std::vector<uint8_t> rgba = Pattern(w, h, true);
  std::vector<png_bytep> rows(static_cast<size_t>(h));
  for (int y = 0; y < h; ++y) rows[static_cast<size_t>(y)] = &rgba[static_cast<size_t>(y) * w * 4];
  png_set_rows(png, info, rows.data());
  png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

// JPEG through libjpeg: RGB, or CMYK (Adobe's inverted form); progressive
// when asked.
Bytes Jpeg(int w, int h, bool progressive, bool cmyk) {
  const std::vector<uint8_t> rgba = Pattern(w, h, false);
  const int n = cmyk ? 4 : 3;
  return Of(testing::WriteJpeg(
      w, h, cmyk ? JCS_CMYK : JCS_RGB, 85,
      [&](jpeg_compress_struct& c) {
        if (progressive) jpeg_simple_progression(&c);
      },
      [&](int y, JSAMPLE* row) {
        for (int x = 0; x < w; ++x) {
          const uint8_t* p = &rgba[(static_cast<size_t>(y) * w + x) * 4];
          for (int k = 0; k < n; ++k) row[x * n + k] = k < 3 ? p[k] : 255 - p[1];
        }
      }));
}

// TIFF through libtiff: 8-bit RGBA with associated alpha, in strips of
// `rows` rows or in 16 × 16 tiles (rows 0), stored in the orientation given;
// its directory first (right after the header) or last (libtiff's way), its
// samples interleaved or by planes.
Bytes Tiff(int w, int h, int rows, int orientation, bool directory_first = false, bool planar = false) {
  const std::string path = (std::filesystem::temp_directory_path() /
                            ("decode_rows_" + std::to_string(::getpid()) + ".tif")).string();
  TIFF* t = TIFFOpen(path.c_str(), "w");
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 4);
  const uint16_t extra[] = {EXTRASAMPLE_ASSOCALPHA};
  TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, extra);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, planar ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
  TIFFSetField(t, TIFFTAG_ORIENTATION, orientation);
  if (rows > 0) {
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, rows);
  } else {
    TIFFSetField(t, TIFFTAG_TILEWIDTH, 16);
    TIFFSetField(t, TIFFTAG_TILELENGTH, 16);
  }
  if (directory_first) TIFFCheckpointDirectory(t);
  std::vector<uint8_t> rgba = Pattern(w, h, true);
  for (size_t i = 0; i < rgba.size(); i += 4) {  // associated alpha
    for (int k = 0; k < 3; ++k) rgba[i + k] = static_cast<uint8_t>(rgba[i + k] * rgba[i + 3] / 255);
  }
  // Sample `s` of pixel (x, y), or all four interleaved (s -1), to `out`.
  auto put = [&](int x, int y, int s, uint8_t* out) {
    const uint8_t* p = &rgba[(static_cast<size_t>(y) * w + x) * 4];
    if (s < 0) {
      std::memcpy(out, p, 4);
    } else {
      *out = p[s];
    }
  };
  const int planes = planar ? 4 : 1, size = planar ? 1 : 4;
  for (int plane = 0; plane < planes; ++plane) {
    const int s = planar ? plane : -1;
    if (rows > 0) {
      std::vector<uint8_t> line(static_cast<size_t>(w) * size);
      for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) put(x, y, s, &line[static_cast<size_t>(x) * size]);
        TIFFWriteScanline(t, line.data(), static_cast<uint32_t>(y), static_cast<uint16_t>(plane));
      }
      continue;
    }
    std::vector<uint8_t> tile(16 * 16 * size);
    for (int ty = 0; ty < h; ty += 16) {
      for (int tx = 0; tx < w; tx += 16) {
        std::fill(tile.begin(), tile.end(), 0);
        for (int y = ty; y < std::min(h, ty + 16); ++y) {
          for (int x = tx; x < std::min(w, tx + 16); ++x) put(x, y, s, &tile[((y - ty) * 16 + (x - tx)) * size]);
        }
        TIFFWriteTile(t, tile.data(), static_cast<uint32_t>(tx), static_cast<uint32_t>(ty), 0,
                      static_cast<uint16_t>(plane));
      }
    }
  }
  if (directory_first) TIFFWriteDirectory(t);
  TIFFClose(t);
  const std::string bytes = testutil::ReadFile(path);
  std::filesystem::remove(path);
  return Of(bytes);
}

// GIF through giflib: a 64-colour frame at an offset on a larger screen,
// with a transparent index; interlaced when asked.
Bytes Gif(int w, int h, bool interlaced) {
  Bytes out;
  int err = 0;
  GifFileType* gif = EGifOpen(
      &out,
      [](GifFileType* g, const GifByteType* data, int n) {
        auto* o = static_cast<Bytes*>(g->UserData);
        o->insert(o->end(), data, data + n);
        return n;
      },
      &err);
  ColorMapObject* map = GifMakeMapObject(64, nullptr);
  for (int i = 0; i < 64; ++i) map->Colors[i] = {static_cast<GifByteType>(i * 4), static_cast<GifByteType>(255 - i * 4),
                                                  static_cast<GifByteType>(i * 13 % 256)};
  EGifPutScreenDesc(gif, w + 10, h + 6, 6, 0, map);
  const GifByteType control[4] = {1, 0, 0, 5};  // transparent index 5
  EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, control);
  EGifPutImageDesc(gif, 4, 3, w, h, interlaced, nullptr);
  std::vector<GifPixelType> line(static_cast<size_t>(w));
  auto put = [&](int y) {
    for (int x = 0; x < w; ++x) line[static_cast<size_t>(x)] = static_cast<GifPixelType>((x / 3 + y / 2) % 64);
    EGifPutLine(gif, line.data(), w);
  };
  if (interlaced) {
    static constexpr int kStart[] = {0, 4, 2, 1}, kStep[] = {8, 8, 4, 2};
    for (int pass = 0; pass < 4; ++pass) {
      for (int y = kStart[pass]; y < h; y += kStep[pass]) put(y);
    }
  } else {
    for (int y = 0; y < h; ++y) put(y);
  }
  EGifCloseFile(gif, &err);
  GifFreeMapObject(map);
  return out;
}

// Counts what is asked of the reserve function; refuses when told to.
struct Reserves {
  std::vector<int64_t> asked;
  bool refuse = false;
  ReserveFunction Function() {
    return [this](int64_t bytes) -> Result<MemoryHold> {
      asked.push_back(bytes);
      if (refuse) return Fail(Error("no memory for you"));
      return MemoryHold();
    };
  }
};

// Whether the picture's codec hands it over by rows, as DecodeRows asks.
bool ComesByRows(const Bytes& bytes) {
  ImageRows ignored;
  Result<codecs::RowOutcome> outcome = codecs::RowOutcome::kNotByRows;
  switch (codecs::Sniff(bytes)) {
    case codecs::Format::kJPEG: return JpegOrientation(bytes) == 1;
    case codecs::Format::kPNG: outcome = codecs::PngRows(bytes, ignored); break;
    case codecs::Format::kTIFF: outcome = codecs::TiffRows(bytes, ignored); break;
    case codecs::Format::kGIF: outcome = codecs::GifRows(bytes, ignored); break;
    default: break;
  }
  return outcome && *outcome == codecs::RowOutcome::kDone;
}

struct Case {
  const char* name;
  std::function<Bytes()> make;
  int longest_side;  // as DecodeForSize's
  bool by_rows;      // expected to come row by row
};

// Every format and layout: the rows are exactly DecodeForSize's pixels, and
// so are a scaled copy and the perceptual hash made from them.
TEST(DecodeRows, GivesTheWholeDecodesPixelsInEveryFormat) {
  using testing::Fixture;
  const Case cases[] = {
      {"png rgb", [] { return Png(300, 200, PNG_FORMAT_RGB); }, 0, true},
      {"png rgba", [] { return Png(700, 500, PNG_FORMAT_RGBA); }, 0, true},
      {"png grey", [] { return Png(301, 77, PNG_FORMAT_GRAY); }, 0, true},
      {"png grey alpha", [] { return Png(64, 900, PNG_FORMAT_GA); }, 0, true},
      {"png 16-bit rgba", [] { return Png(2500, 300, PNG_FORMAT_LINEAR_RGB_ALPHA); }, 0, true},
      {"png palette", [] { return Png(257, 129, PNG_FORMAT_RGBA_COLORMAP); }, 0, true},
      {"png gamma 1.0", [] { return PngWritten(120, 90, false, 100000); }, 0, true},
      {"png interlaced", [] { return PngWritten(130, 70, true, 0); }, 0, false},
      {"png fixture", [] { return Fixture("plasma.png"); }, 0, true},
      {"jpeg baseline", [] { return Jpeg(700, 500, false, false); }, 0, true},
      {"jpeg progressive", [] { return Jpeg(333, 222, true, false); }, 0, true},
      {"jpeg cmyk", [] { return Jpeg(96, 64, false, true); }, 0, true},
      {"jpeg reduced", [] { return Jpeg(1600, 900, false, false); }, 300, true},
      {"jpeg turned", [] { return testing::WithExifOrientation(Jpeg(160, 90, false, false), 6); }, 0, false},
      {"jpeg fixture cmyk", [] { return Fixture("quadrants-cmyk.jpg"); }, 0, true},
      {"tiff strips", [] { return Tiff(150, 101, 7, ORIENTATION_TOPLEFT); }, 0, true},
      {"tiff one strip", [] { return Tiff(90, 60, 60, ORIENTATION_TOPLEFT); }, 0, true},
      {"tiff tiles", [] { return Tiff(70, 53, 0, ORIENTATION_TOPLEFT); }, 0, true},
      {"tiff mirrored", [] { return Tiff(50, 40, 9, ORIENTATION_TOPRIGHT); }, 0, true},
      {"tiff bottom up", [] { return Tiff(50, 40, 9, ORIENTATION_BOTLEFT); }, 0, false},
      {"tiff tiles mirrored", [] { return Tiff(70, 53, 0, ORIENTATION_TOPRIGHT); }, 0, true},
      {"tiff tiles bottom up", [] { return Tiff(70, 53, 0, ORIENTATION_BOTRIGHT); }, 0, false},
      {"tiff planar strips", [] { return Tiff(150, 101, 7, ORIENTATION_TOPLEFT, false, true); }, 0, true},
      {"tiff planar tiles", [] { return Tiff(70, 53, 0, ORIENTATION_TOPLEFT, false, true); }, 0, true},
      {"tiff directory first", [] { return Tiff(150, 101, 7, ORIENTATION_TOPLEFT, true); }, 0, true},
      {"tiff deflate directory first", [] { return Of(testing::DeflateTiff(1000, 300)); }, 0, true},
      {"tiff small in a large tile", [] { return Of(testing::TiffInOneHugeTile(300, 200, 512)); }, 0, true},
      {"tiff fixture", [] { return Fixture("quadrants.tif"); }, 0, true},
      {"gif", [] { return Gif(200, 150, false); }, 0, true},
      {"gif interlaced", [] { return Gif(200, 150, true); }, 0, false},
      {"gif fixture", [] { return Fixture("quadrants.gif"); }, 0, true},
      {"bmp", [] { return Fixture("quadrants-8.bmp"); }, 0, false},
      {"webp", [] { return Fixture("quadrants.webp"); }, 0, false},
      {"heic", [] { return Fixture("quadrants.heic"); }, 0, false},
      {"avif", [] { return Fixture("quadrants.avif"); }, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes bytes = c.make();
    auto whole = DecodeForSize(bytes, c.longest_side);
    ASSERT_TRUE(whole) << whole.error().message();
    EXPECT_EQ(ComesByRows(bytes), c.by_rows);

    ImageRows rows;
    ASSERT_TRUE(DecodeRows(bytes, c.longest_side, rows));
    const Image got = rows.Take();
    ASSERT_EQ(got.width, whole->width);
    ASSERT_EQ(got.height, whole->height);
    EXPECT_TRUE(got.pix == whole->pix);

    const int tw = std::max(1, whole->width / 3), th = std::max(1, whole->height / 5);
    RowScaler scaler(tw, th, std::nullopt);
    RowHasher hasher;
    struct Both : RowSink {
      RowSink *a, *b;
      Status Start(int w, int h) override {
        (void)a->Start(w, h);
        return b->Start(w, h);
      }
      void Row(int y, const uint8_t* p) override {
        a->Row(y, p);
        b->Row(y, p);
      }
    } both;
    both.a = &scaler;
    both.b = &hasher;
    ASSERT_TRUE(DecodeRows(bytes, c.longest_side, both));
    EXPECT_TRUE(scaler.Finish().pix == Scale(*whole, tw, th, std::nullopt).pix);
    EXPECT_EQ(hasher.Hash(), PerceptualHash(*whole));
  }
}

// Scaling fed by rows is Scale, for reductions of every kind (cubic only,
// bilinear then cubic, one axis only), enlargements and a copy.
TEST(RowScaler, MatchesScaleForEveryKindOfReduction) {
  const struct {
    int sw, sh, dw, dh;
  } cases[] = {{640, 480, 512, 384}, {2500, 300, 512, 61}, {4000, 3000, 512, 384}, {100, 4000, 100, 40},
               {33, 17, 100, 90},    {1, 1, 7, 3},         {300, 200, 300, 200},   {5000, 20, 512, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.sw << "x" << c.sh << " -> " << c.dw << "x" << c.dh);
    Image src = Image::Make(c.sw, c.sh);
    src.pix = Pattern(c.sw, c.sh, true);
    Premultiply(src.pix);
    for (const std::optional<Color>& background : {std::optional<Color>(), std::optional<Color>(kWhite)}) {
      RowScaler scaler(c.dw, c.dh, background);
      ASSERT_TRUE(FeedRows(src, scaler));
      const Image rows = scaler.Finish();
      const Image whole = Scale(src, c.dw, c.dh, background);
      ASSERT_EQ(rows.width, c.dw);
      ASSERT_EQ(rows.height, c.dh);
      EXPECT_TRUE(rows.pix == whole.pix);
    }
  }
}

// Only the pictures that cannot come by rows reserve their memory first, and
// a refused reservation fails the decode before it starts.
TEST(DecodeRows, ReservesOnlyWholeDecodes) {
  const int side = 2048;  // 16 MiB of RGBA: worth reserving
  std::vector<uint8_t> rgba(static_cast<size_t>(side) * side * 4, 0);
  uint8_t* webp_out = nullptr;
  const size_t webp_size = WebPEncodeLosslessRGBA(rgba.data(), side, side, side * 4, &webp_out);
  ASSERT_GT(webp_size, 0u);
  const Bytes webp(webp_out, webp_out + webp_size);
  WebPFree(webp_out);
  const Bytes interlaced = PngWritten(side, side, true, 0);
  const Bytes png = Of(testing::BlankPng(side, side));

  struct Counting : RowSink {
    int rows = 0;
    bool started = false;
    Status Start(int, int) override {
      started = true;
      return {};
    }
    void Row(int, const uint8_t*) override { ++rows; }
  };
  for (const Bytes* whole : {&webp, &interlaced}) {
    Reserves reserves;
    MemoryReserveScope scope(reserves.Function());
    Counting sink;
    ASSERT_TRUE(DecodeRows(*whole, 0, sink));
    EXPECT_EQ(sink.rows, side);
    // The picture, then (for WebP) what only its decode holds.
    ASSERT_FALSE(reserves.asked.empty());
    EXPECT_EQ(reserves.asked[0], int64_t{4} * side * side);
    EXPECT_EQ(reserves.asked.size(), whole == &webp ? 2u : 1u);

    reserves.refuse = true;
    Counting refused;
    auto st = DecodeRows(*whole, 0, refused);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "no memory for you");
    EXPECT_FALSE(refused.started);
  }
  Reserves reserves;
  MemoryReserveScope scope(reserves.Function());
  Counting sink;
  ASSERT_TRUE(DecodeRows(png, 0, sink));
  EXPECT_EQ(sink.rows, side);
  EXPECT_TRUE(reserves.asked.empty());
}

// The innermost scope of the thread is asked; without one nothing is, and
// another thread's scope is not this thread's.
TEST(DecodeRows, ReservesThroughTheThreadsInnermostScope) {
  const Bytes interlaced = PngWritten(2048, 2048, true, 0);
  ImageRows sink;
  Reserves outer, inner;
  {
    MemoryReserveScope outer_scope(outer.Function());
    ASSERT_TRUE(DecodeRows(interlaced, 0, sink));
    {
      MemoryReserveScope inner_scope(inner.Function());
      ASSERT_TRUE(DecodeRows(interlaced, 0, sink));
    }
    std::thread([&] {
      ImageRows other;
      EXPECT_TRUE(DecodeRows(interlaced, 0, other));
    }).join();
  }
  ASSERT_TRUE(DecodeRows(interlaced, 0, sink));
  EXPECT_EQ(outer.asked.size(), 1u);
  EXPECT_EQ(inner.asked.size(), 1u);
}

// Cut and damaged pictures of every row codec fail or decode alone: every
// row the sink is promised arrives, in order, and nothing else.
TEST(DecodeRows, CutAndDamagedPicturesFailAlone) {
  struct Checking : RowSink {
    int width = 0, height = 0, next = 0;
    bool bad = false;
    Status Start(int w, int h) override {
      bad = bad || width != 0 || w < 1 || h < 1;
      width = w;
      height = h;
      return {};
    }
    void Row(int y, const uint8_t*) override { bad = bad || y != next++ || y >= height; }
  };
  const Bytes pictures[] = {Png(90, 70, PNG_FORMAT_RGBA), Jpeg(90, 70, true, false),
                            Tiff(90, 70, 8, ORIENTATION_TOPLEFT), Tiff(40, 40, 0, ORIENTATION_TOPLEFT),
                            Gif(60, 50, false)};
  for (const Bytes& whole : pictures) {
    std::vector<Bytes> variants;
    for (size_t len = 12; len < whole.size(); len += std::max<size_t>(1, whole.size() / 97)) {
      variants.emplace_back(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(len));
    }
    for (size_t at = 8; at < whole.size(); at += std::max<size_t>(1, whole.size() / 61)) {
      for (uint8_t v : {0x00, 0x7F, 0xFF}) {
        variants.push_back(whole);
        variants.back()[at] = v;
      }
    }
    for (const Bytes& bytes : variants) {
      Checking sink;
      const bool ok = DecodeRows(bytes, 0, sink).has_value();
      EXPECT_FALSE(sink.bad);
      if (ok) {
        EXPECT_EQ(sink.next, sink.height);
      }
    }
  }
}

// A cut picture of any row codec decodes by rows exactly when it decodes
// whole, to the same pixels: both succeed alike or both fail. A TIFF whose
// directory comes first keeps its strips before the cut (libtiff repeats
// the last one it read for those after it), whether stored in strips, tiles
// or planes; one whose directory comes last loses it.
TEST(DecodeRows, CutPicturesDecodeAsTheyDoWhole) {
  const struct {
    const char* name;
    Bytes bytes;
    int strip;  // a strip (or tile) to cut inside too, -1 for none
  } cases[] = {
      {"png", Png(90, 70, PNG_FORMAT_RGBA), -1},
      {"jpeg baseline", Jpeg(300, 200, false, false), -1},
      {"jpeg progressive", Jpeg(300, 200, true, false), -1},
      {"gif", Gif(120, 80, false), -1},
      {"tiff strips, directory first", Tiff(300, 200, 16, ORIENTATION_TOPLEFT, true), 7},
      {"tiff strips, directory last", Tiff(300, 200, 16, ORIENTATION_TOPLEFT), 7},
      {"tiff tiles", Tiff(100, 70, 0, ORIENTATION_TOPLEFT, true), 13},
      {"tiff planar strips", Tiff(120, 90, 8, ORIENTATION_TOPLEFT, true, true), 20},
      {"tiff mirrored strips", Tiff(120, 90, 8, ORIENTATION_TOPRIGHT, true), 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Bytes> cuts;
    for (int percent : {5, 20, 40, 60, 80, 95, 99}) {
      cuts.emplace_back(c.bytes.begin(), c.bytes.begin() + static_cast<std::ptrdiff_t>(c.bytes.size() * percent / 100));
    }
    cuts.emplace_back(c.bytes.begin(), c.bytes.end() - 1);
    if (c.strip >= 0) cuts.push_back(Of(testing::CutInsideStrip(std::string(c.bytes.begin(), c.bytes.end()), c.strip)));
    int whole_ok = 0;
    for (const Bytes& cut : cuts) {
      SCOPED_TRACE(::testing::Message() << c.name << ", cut to " << cut.size() << " of " << c.bytes.size() << " bytes");
      auto whole = Decode(cut);
      ImageRows rows;
      auto by_rows = DecodeRows(cut, 0, rows);
      ASSERT_EQ(by_rows.has_value(), whole.has_value())
          << (whole ? by_rows.error().message() : whole.error().message());
      if (!whole) continue;
      ++whole_ok;
      const Image got = rows.Take();
      ASSERT_EQ(got.width, whole->width);
      ASSERT_EQ(got.height, whole->height);
      EXPECT_TRUE(got.pix == whole->pix);
    }
    if (std::string_view(c.name).find("directory last") == std::string_view::npos) {
      EXPECT_GT(whole_ok, 0) << c.name << ": no cut of it decodes";
    }
  }
}

// A TIFF that stores a small picture in one huge tile (256 × 256 pixels in a
// 32768 × 32768 tile: 4 GiB decoded, from 4 MB) is refused, whole or by
// rows, before libtiff allocates the tile: in a small address space.
TEST(DecodeRows, HugeTileIsRefusedBeforeItIsAllocated) {
  const Bytes huge = Of(testing::TiffInOneHugeTile(256, 256, 32768));
  const std::string refusal = "tiff: a 32768x32768 tile is far larger than its 256x256 picture";
  auto refused = [&] {
    auto whole = Decode(huge);
    ImageRows rows;
    auto by_rows = DecodeRows(huge, 0, rows);
    return !whole && whole.error().message() == refusal && !by_rows && by_rows.error().message() == refusal;
  };
  if (testing::kCanCapMemory) {
    EXPECT_TRUE(testing::UnderMemoryCap(size_t{64} << 20, refused));
  } else {
    EXPECT_TRUE(refused());
  }
  auto whole = Decode(huge);
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error().message(), refusal);
}

// Small pictures in large tiles, as scanners and GIS writers store them,
// decode whole and by rows to their pixels, and their thumbnails scale from
// the rows: a tile of 2048 × 2048 pixels decodes to 16 MiB whatever the
// picture it pads.
TEST(DecodeRows, SmallPicturesInLargeTilesDecode) {
  const struct {
    int width, height, tile;
  } cases[] = {{1400, 300, 2048}, {10000, 400, 2048}, {300, 200, 512}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height << " in " << c.tile << "-pixel tiles");
    const std::vector<uint8_t> rgba = Pattern(c.width, c.height, false);
    std::vector<uint8_t> rgb;
    rgb.reserve(rgba.size() / 4 * 3);
    for (size_t i = 0; i < rgba.size(); i += 4) rgb.insert(rgb.end(), rgba.begin() + i, rgba.begin() + i + 3);
    const Bytes tiff = Of(testing::TiledTiff(rgb, c.width, c.height, c.tile));
    auto whole = Decode(tiff);
    ASSERT_TRUE(whole) << whole.error().message();
    ASSERT_EQ(whole->width, c.width);
    ASSERT_EQ(whole->height, c.height);
    EXPECT_TRUE(whole->pix == rgba);
    ImageRows rows;
    ASSERT_TRUE(DecodeRows(tiff, 0, rows));
    EXPECT_TRUE(rows.Take().pix == rgba);
    const int tw = std::min(512, c.width), th = std::max(1, c.height * tw / c.width);
    RowScaler thumbnail(tw, th, std::nullopt);
    ASSERT_TRUE(DecodeRows(tiff, 0, thumbnail));
    EXPECT_TRUE(thumbnail.Finish().pix == Scale(*whole, tw, th, std::nullopt).pix);
  }
}

// Errors are Decode's: nothing reaches the sink for bytes that are not a
// picture or a picture above the size limit.
TEST(DecodeRows, RefusesWhatDecodeRefuses) {
  struct Never : RowSink {
    Status Start(int, int) override {
      ADD_FAILURE() << "started";
      return {};
    }
    void Row(int, const uint8_t*) override {}
  } never;
  EXPECT_EQ(DecodeRows(Bytes(11, 0), 0, never).error().message(), "Unsupported image type");
  EXPECT_EQ(DecodeRows(Bytes(40, 'x'), 0, never).error().message(), "Unsupported image type");
  EXPECT_EQ(DecodeRows(testing::Fixture("too-wide.png"), 0, never).error().message(),
            Decode(testing::Fixture("too-wide.png")).error().message());
}

}  // namespace
}  // namespace nuvra::imaging
