// A whole decode reserves its memory with one ask: the picture it keeps and
// what it holds only while it runs, the second part given back as the decode
// ends while the first stays with the picture kept for the next reader.
#include <webp/encode.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "imaging/decode.h"
#include "imaging/heavy_pictures.h"
#include "imaging/heif_samples.h"
#include "imaging/memory_reserve.h"
#include "imaging/picture_writers.h"
#include "imaging/reserve_asks.h"
#include "imaging/rows.h"
#include "imaging/shared_decode.h"

namespace nuvra::imaging {
namespace {

using testing::Asks;

using Bytes = std::vector<uint8_t>;

Bytes Of(const std::string& s) { return {s.begin(), s.end()}; }

// Notes what was held when the rows began: the decode is over by then.
struct HeldAtStart : ImageRows {
  std::function<void()> at_start;
  Status Start(int width, int height) override {
    at_start();
    return ImageRows::Start(width, height);
  }
};

std::string Gradient24Bmp(int side) {
  return testing::WriteBmp(side, side, 24, false, [side](int y, uint8_t* row) {
    for (int x = 0; x < side; ++x) {
      row[3 * x] = static_cast<uint8_t>(x);
      row[3 * x + 1] = static_cast<uint8_t>(y);
      row[3 * x + 2] = 0x80;
    }
  });
}

Bytes LosslessWebp(int side) {
  std::vector<uint8_t> rgba(static_cast<size_t>(side) * side * 4, 0x40);
  uint8_t* out = nullptr;
  const size_t size = WebPEncodeLosslessRGBA(rgba.data(), side, side, side * 4, &out);
  Bytes webp(out, out + size);
  WebPFree(out);
  return webp;
}

Bytes TurnedJpeg(int side) {
  const std::string jpeg = testing::WriteJpeg(side, side, JCS_RGB, 85, {}, [side](int y, JSAMPLE* row) {
    for (int x = 0; x < 3 * side; ++x) row[x] = static_cast<JSAMPLE>((x + y) & 0xFF);
  });
  return testing::WithExifOrientation(Of(jpeg), 6);
}

TEST(WholeDecodeReserve, AsksOnceAndGivesThePassingPartBackAsTheDecodeEnds) {
  struct Case {
    const char* name;
    std::function<Bytes()> make;
    int side;           // of the decoded picture
    bool passing;       // whether the decode holds more than its picture
    bool needs_encoders;
  };
  const Case cases[] = {
      {"bmp", [] { return Of(Gradient24Bmp(2100)); }, 2100, false, false},
      {"lossless webp", [] { return LosslessWebp(2100); }, 2100, true, false},
      {"turned jpeg", [] { return TurnedJpeg(2100); }, 2100, true, false},
      {"heic grid", [] { return Of(testing::HeicGridOfOneTile(4, 512)); }, 2048, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_encoders && !testing::HaveHeifEncoders()) continue;
    const Bytes bytes = c.make();
    const int64_t kept = int64_t{4} * c.side * c.side;
    ASSERT_GE(kept, kSmallestReservation);

    Asks asks;
    {
      MemoryReserveScope memory(asks.Single(), {}, asks.Parts());
      SharedDecodeScope shared;
      HeldAtStart rows;
      int64_t kept_at_start = -1, passing_at_start = -1;
      rows.at_start = [&] {
        kept_at_start = asks.kept_held;
        passing_at_start = asks.passing_held;
      };
      ASSERT_TRUE(DecodeRows(bytes, 0, rows));
      EXPECT_EQ(rows.Take().width, c.side);
      EXPECT_EQ(asks.parts, 1);
      EXPECT_EQ(asks.single, 0);
      EXPECT_EQ(asks.kept_asked, kept);
      EXPECT_EQ(asks.passing_asked > 0, c.passing) << asks.passing_asked;
      EXPECT_EQ(kept_at_start, kept);
      EXPECT_EQ(passing_at_start, 0);
      // The kept picture serves the next reader without another ask.
      ImageRows again;
      ASSERT_TRUE(DecodeRows(bytes, 0, again));
      EXPECT_EQ(asks.parts, 1);
      EXPECT_EQ(asks.kept_held, kept);
    }
    EXPECT_EQ(asks.kept_held, 0);

    // Without a picture kept, both parts go back with the decode.
    MemoryReserveScope memory(asks.Single(), {}, asks.Parts());
    ImageRows rows;
    ASSERT_TRUE(DecodeRows(bytes, 0, rows));
    EXPECT_EQ(asks.parts, 2);
    EXPECT_EQ(asks.kept_held, 0);
    EXPECT_EQ(asks.passing_held, 0);

    // A refused ask fails the decode before its first row.
    asks.refuse = true;
    HeldAtStart refused;
    bool started = false;
    refused.at_start = [&] { started = true; };
    auto st = DecodeRows(bytes, 0, refused);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "no memory for you");
    EXPECT_FALSE(started);
  }
}

// Decodes within the process's slack ask nothing, and pictures that come by
// rows ask nothing however large.
TEST(WholeDecodeReserve, SmallOrRowByRowDecodesDoNotAsk) {
  Asks asks;
  MemoryReserveScope memory(asks.Single(), {}, asks.Parts());
  for (const Bytes& bytes : {Of(Gradient24Bmp(1000)), Of(testing::BlankPng(2100, 2100))}) {
    ImageRows rows;
    ASSERT_TRUE(DecodeRows(bytes, 0, rows));
  }
  EXPECT_EQ(asks.parts, 0);
  EXPECT_EQ(asks.single, 0);
}

}  // namespace
}  // namespace nuvra::imaging
