// HEIC and AVIF decodes count what their grids decode and reserve memory
// first, and ordinary pictures keep the pixels of a plain libheif/libavif
// decode. heif_memory_test.cpp measures what the decodes hold.
#include <avif/avif.h>
#include <gtest/gtest.h>
#include <libheif/heif.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "imaging/decode.h"
#include "imaging/fixtures.h"
#include "imaging/heavy_pictures.h"
#include "imaging/heif_samples.h"
#include "imaging/memory_reserve.h"
#include "imaging/rows.h"

namespace nuvra::imaging {
namespace {

using Bytes = std::vector<uint8_t>;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

Bytes Of(const std::string& s) { return {s.begin(), s.end()}; }

// The decodes as they were before the codecs counted grids and converted
// opaque HEIC pictures through RGB: libheif's RGBA premultiplied by us,
// libavif's conversion straight into premultiplied RGBA.
Image PlainHeifDecode(const Bytes& bytes) {
  std::unique_ptr<heif_context, void (*)(heif_context*)> ctx(heif_context_alloc(), heif_context_free);
  EXPECT_EQ(heif_context_read_from_memory_without_copy(ctx.get(), bytes.data(), bytes.size(), nullptr).code,
            heif_error_Ok);
  heif_image_handle* handle = nullptr;
  EXPECT_EQ(heif_context_get_primary_image_handle(ctx.get(), &handle).code, heif_error_Ok);
  heif_image* raw = nullptr;
  EXPECT_EQ(heif_decode_image(handle, &raw, heif_colorspace_RGB, heif_chroma_interleaved_RGBA, nullptr).code,
            heif_error_Ok);
  heif_image_handle_release(handle);
  std::unique_ptr<heif_image, void (*)(const heif_image*)> image(raw, heif_image_release);
  Image img = Image::Make(heif_image_get_width(raw, heif_channel_interleaved),
                          heif_image_get_height(raw, heif_channel_interleaved));
  int stride = 0;
  const uint8_t* plane = heif_image_get_plane_readonly(raw, heif_channel_interleaved, &stride);
  for (int y = 0; y < img.height; ++y) std::memcpy(img.At(0, y), plane + static_cast<size_t>(y) * stride, img.Stride());
  if (!heif_image_is_premultiplied_alpha(raw)) Premultiply(img.pix);
  return img;
}

Image PlainAvifDecode(const Bytes& bytes) {
  std::unique_ptr<avifDecoder, void (*)(avifDecoder*)> decoder(avifDecoderCreate(), avifDecoderDestroy);
  EXPECT_EQ(avifDecoderSetIOMemory(decoder.get(), bytes.data(), bytes.size()), AVIF_RESULT_OK);
  EXPECT_EQ(avifDecoderParse(decoder.get()), AVIF_RESULT_OK);
  EXPECT_EQ(avifDecoderNextImage(decoder.get()), AVIF_RESULT_OK);
  Image img = Image::Make(static_cast<int>(decoder->image->width), static_cast<int>(decoder->image->height));
  avifRGBImage rgb;
  avifRGBImageSetDefaults(&rgb, decoder->image);
  rgb.format = AVIF_RGB_FORMAT_RGBA;
  rgb.depth = 8;
  rgb.alphaPremultiplied = AVIF_TRUE;
  rgb.pixels = img.pix.data();
  rgb.rowBytes = static_cast<uint32_t>(img.Stride());
  EXPECT_EQ(avifImageYUVToRGB(decoder->image, &rgb), AVIF_RESULT_OK);
  return img;
}

TEST(HeifDecode, OrdinaryPicturesKeepThePixelsOfAPlainDecode) {
  if (!testing::HaveHeifEncoders()) GTEST_SKIP() << "no HEVC or AV1 encoder";
  const struct {
    const char* name;
    std::function<Bytes()> make;
    bool avif;
  } cases[] = {
      {"heic fixture", [] { return testing::Fixture("quadrants.heic"); }, false},
      {"heic 4:2:0 odd size", [] { return testing::HeicSample(37, 21, 8, "420", false); }, false},
      {"heic 4:2:2", [] { return testing::HeicSample(33, 17, 8, "422", false); }, false},
      {"heic 4:4:4", [] { return testing::HeicSample(64, 48, 8, "444", false); }, false},
      {"heic 10 bits", [] { return testing::HeicSample(40, 30, 10, "420", false); }, false},
      {"heic alpha", [] { return testing::HeicSample(31, 31, 8, "420", true); }, false},
      {"heic 10 bits alpha", [] { return testing::HeicSample(30, 20, 10, "444", true); }, false},
      {"heic grid cropped", [] { return Of(testing::HeicGridOfOneTile(3, 64, 150)); }, false},
      {"avif fixture", [] { return testing::Fixture("quadrants.avif"); }, true},
      {"avif 4:2:0 odd size", [] { return testing::AvifSample(37, 21, 8, AVIF_PIXEL_FORMAT_YUV420, false); }, true},
      {"avif 10 bits", [] { return testing::AvifSample(40, 30, 10, AVIF_PIXEL_FORMAT_YUV444, false); }, true},
      {"avif alpha", [] { return testing::AvifSample(31, 31, 8, AVIF_PIXEL_FORMAT_YUV420, true); }, true},
      {"avif grid", [] { return Of(testing::AvifGridOfOneTile(2, 64)); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes bytes = c.make();
    auto got = Decode(bytes);
    ASSERT_TRUE(got) << got.error().message();
    const Image want = c.avif ? PlainAvifDecode(bytes) : PlainHeifDecode(bytes);
    ASSERT_EQ(got->width, want.width);
    ASSERT_EQ(got->height, want.height);
    EXPECT_TRUE(got->pix == want.pix);
  }
}

// Records what the decodes on this thread reserve.
struct Reserved {
  std::vector<int64_t> asked;
  ReserveFunction Function() {
    return [this](int64_t bytes) -> Result<MemoryHold> {
      asked.push_back(bytes);
      return MemoryHold();
    };
  }
};

// A grid decodes what its tiles decode, once per reference: a picture of at
// most kMaxDecodePixels whose tiles decode to at most that much and not far
// more than the picture shows decodes, with its memory reserved first;
// others are refused from the boxes alone, before any tile is decoded.
TEST(HeifGrids, DecodeWhatTheirTilesDecodeOrAreRefusedFirst) {
  if (!testing::HaveHeifEncoders()) GTEST_SKIP() << "no HEVC or AV1 encoder";
  // Pictures of 4096 × 4096 (2048 × 2048 under the sanitizer): large enough
  // to be reserved.
  const int tiles = 8, side = kSanitized ? 256 : 512;
  const struct {
    const char* name;
    std::function<std::string()> make;
    int output;         // its side, when decoded
    const char* error;  // else the refusal
  } cases[] = {
      {"heic one shared tile", [&] { return testing::HeicGridOfOneTile(tiles, side); }, tiles * side, nullptr},
      {"avif tiles of the same bytes", [&] { return testing::AvifGridOfOneTile(tiles, side); }, tiles * side,
       nullptr},
      {"heic beyond the pixel limit", [] { return testing::HeicGridOfOneTile(17, 1024, 16384); }, 0,
       "Image is too large to decode (16384x16384 from 289 tiles of 303038464 pixels in all)"},
      {"heic far more than it shows", [] { return testing::HeicGridOfOneTile(16, 1024, 256); }, 0,
       "Image is too large to decode (256x256 from 256 tiles of 268435456 pixels in all)"},
      {"avif far more than it shows", [] { return testing::AvifGridOfOneTile(16, 1024, 256); }, 0,
       "Image is too large to decode (256x256 from 256 tiles of 268435456 pixels in all)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes bytes = Of(c.make());
    if (c.error != nullptr) {
      Reserved reserved;
      MemoryReserveScope scope(reserved.Function());
      auto img = Decode(bytes);
      ASSERT_FALSE(img);
      EXPECT_EQ(img.error().message(), c.error);
      ImageRows rows;
      auto st = DecodeRows(bytes, 0, rows);
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.error);
      EXPECT_TRUE(reserved.asked.empty());
      if (testing::kCanCapMemory) {
        EXPECT_TRUE(testing::UnderMemoryCap(size_t{64} << 20, [&] {
          auto r = Decode(bytes);
          return !r && r.error().message() == c.error;
        }));
      }
      continue;
    }
    Reserved reserved;
    MemoryReserveScope scope(reserved.Function());
    ImageRows rows;
    ASSERT_TRUE(DecodeRows(bytes, 0, rows));
    const Image img = rows.Take();
    ASSERT_EQ(img.width, c.output);
    ASSERT_EQ(img.height, c.output);
    EXPECT_TRUE(testing::Near(img, c.output - 1, c.output / 2, {128, 128, 128, 255}, 3));
    // Our copy, kept, then the decoder's planes, held only while it runs
    // (the memory test program measures what the decode holds against
    // them); a part below the smallest reservation is not asked for.
    ASSERT_FALSE(reserved.asked.empty());
    EXPECT_EQ(reserved.asked[0], int64_t{4} * c.output * c.output);
    if (!kSanitized) {
      ASSERT_EQ(reserved.asked.size(), 2u);
      EXPECT_GE(reserved.asked[1], int64_t{1} * c.output * c.output);
    }
  }
}

// A grid that names itself among its tiles is refused, not followed.
TEST(HeifGrids, RefuseAGridMadeOfItself) {
  if (!testing::HaveHeifEncoders()) GTEST_SKIP() << "no HEVC encoder";
  std::string file = testing::HeicGridOfOneTile(2, 64);
  const size_t dimg = file.find("dimg");
  ASSERT_NE(dimg, std::string::npos);
  for (int i = 0; i < 4; ++i) file[dimg + 4 + 4 + 2 * static_cast<size_t>(i) + 1] = 1;  // every tile is item 1
  auto img = Decode(Of(file));
  ASSERT_FALSE(img);
  EXPECT_NE(img.error().message().find("heif:"), std::string::npos) << img.error().message();
}

}  // namespace
}  // namespace nuvra::imaging
