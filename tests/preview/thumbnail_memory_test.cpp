// What a thumbnail holds: a picture at most 512 wide keeps its size, so a
// tall one is written as its rows are decoded, holding a few of them and the
// PNG, with the bytes it had when the whole picture was held; a wider one is
// written as its scaled rows are made. The heap
// counter this program links counts what is held.
#include <gtest/gtest.h>

#include <span>
#include <string>

#include "hashing/digest.h"
#include "imaging/decode.h"
#include "imaging/heavy_pictures.h"
#include "preview/thumbnail.h"
#include "testutil/heap_counter.h"

namespace nuvra::preview {
namespace {

std::span<const uint8_t> Bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// The size and the SHA-256 of the rows a picture decodes to.
struct RowsDigest : imaging::RowSink {
  Status Start(int w, int h) override {
    width = w;
    height = h;
    return {};
  }
  void Row(int, const uint8_t* rgba) override {
    digest.Update(rgba, 4 * static_cast<size_t>(width));
    ++rows;
  }
  hashing::Digest digest{hashing::Algorithm::kSHA256};
  int width = 0, height = 0, rows = 0;
};

// 512 × 524,287 (1 GiB as RGBA) took 2.1 GB while it was held whole, twice
// over; the sanitizer's build decodes an eighth of it.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kHeight = 65535;
constexpr const char* kThumbnailSha256 = "d9cf9d6a58f991d3afe8fa7e8899e943245cb8cd64abf8857920d931201420ab";
#else
constexpr int kHeight = 524287;
constexpr const char* kThumbnailSha256 = "c560e25f024f4c0da17cfae4ed60c2c914e426d0f452acefcde40ac3cc5e02d0";
#endif

TEST(ThumbnailMemory, TallPictureIsWrittenAsItIsDecoded) {
  const std::string picture = imaging::testing::TallOneBitPng(512, kHeight);
  Result<PictureThumbnail> thumb = Fail(Error("not made"));
  const int64_t peak = testutil::HeapPeakDuring([&] {
    thumb = RenderThumbnailByRows(
        [&](imaging::RowSink& sink) { return imaging::DecodeRows(Bytes(picture), 0, sink); });
  });
  ASSERT_TRUE(thumb) << thumb.error().message();
  // The PNG twice over (RGB and RGBA while every pixel is opaque), each
  // string up to twice its length as it grows, and a few rows.
  EXPECT_LT(peak, 4 * static_cast<int64_t>(thumb->png.size()) + (4 << 20)) << "peak heap " << (peak >> 20) << " MiB";
  EXPECT_EQ(hashing::SHA256(thumb->png), kThumbnailSha256);
  EXPECT_EQ(static_cast<uint8_t>(thumb->png[25]), 2);  // RGB: every pixel is opaque

  RowsDigest source, back;
  ASSERT_TRUE(imaging::DecodeRows(Bytes(picture), 0, source));
  ASSERT_TRUE(imaging::DecodeRows(Bytes(thumb->png), 0, back));
  EXPECT_EQ(back.width, 512);
  EXPECT_EQ(back.height, kHeight);
  EXPECT_EQ(back.rows, kHeight);
  EXPECT_EQ(back.digest.HexFinal(), source.digest.HexFinal());
}

// Twice as wide, the thumbnail is scaled to half the height: 1024 × 262,144
// gives 512 × 131,072 (256 MiB as RGBA), written as the scaler makes its
// rows instead of held whole.
TEST(ThumbnailMemory, TallScaledThumbnailIsWrittenAsItIsScaled) {
  const int height = kHeight / 2 + 1;
  const std::string picture = imaging::testing::TallOneBitPng(1024, height);
  Result<PictureThumbnail> thumb = Fail(Error("not made"));
  const int64_t peak = testutil::HeapPeakDuring([&] {
    thumb = RenderThumbnailByRows(
        [&](imaging::RowSink& sink) { return imaging::DecodeRows(Bytes(picture), 0, sink); });
  });
  ASSERT_TRUE(thumb) << thumb.error().message();
  // The PNG twice over, the scaler's taps and rows, a few picture rows.
  EXPECT_LT(peak, 4 * static_cast<int64_t>(thumb->png.size()) + (16 << 20)) << "peak heap " << (peak >> 20) << " MiB";
  RowsDigest back;
  ASSERT_TRUE(imaging::DecodeRows(Bytes(thumb->png), 0, back));
  EXPECT_EQ(back.width, 512);
  EXPECT_EQ(back.height, (height + 1) / 2);
  EXPECT_EQ(back.rows, back.height);
}

}  // namespace
}  // namespace nuvra::preview
