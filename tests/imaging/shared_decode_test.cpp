#include "imaging/shared_decode.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "imaging/decode.h"
#include "imaging/memory_reserve.h"
#include "imaging/picture_writers.h"

namespace nuvra::imaging {
namespace {

// A 32-bit top-down BMP with a gradient and a shade: BMP decodes whole.
std::string GradientBmp(int width, int height, uint8_t shade) {
  return testing::WriteBmp(width, height, 32, true, [&](int y, uint8_t* row) {
    for (int x = 0; x < width; ++x) {
      uint8_t* bgra = row + 4 * static_cast<size_t>(x);
      bgra[0] = static_cast<uint8_t>(x & 0xFF);
      bgra[1] = static_cast<uint8_t>(y & 0xFF);
      bgra[2] = shade;
      bgra[3] = 0xFF;
    }
  });
}

std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Counts reservations and what is held of them.
struct Reservations {
  int asked = 0;
  int64_t held = 0;
  ReserveFunction fn() {
    return [this](int64_t bytes) -> Result<MemoryHold> {
      ++asked;
      held += bytes;
      return MemoryHold(static_cast<void*>(nullptr), [this, bytes](void*) { held -= bytes; });
    };
  }
};

Image Rows(const std::string& bytes, int longest_side = 0) {
  ImageRows sink;
  EXPECT_TRUE(DecodeRows(Bytes(bytes), longest_side, sink));
  return sink.Take();
}

// 2100 x 2100 decodes to more than the smallest reservation.
constexpr int kSide = 2100;

// The text's and the thumbnail's readers of one file, each with its own copy
// of the bytes, decode the picture once; a different picture replaces it, and
// the scope's end gives its reservation back.
TEST(SharedDecode, OneFilesReadersDecodeAWholePictureOnce) {
  const std::string a = GradientBmp(kSide, kSide, 10);
  const std::string a_copy = a;
  const std::string b = GradientBmp(kSide, kSide, 200);
  const Image whole_a = *Decode(Bytes(a));
  Reservations r;
  {
    MemoryReserveScope memory(r.fn());
    SharedDecodeScope shared;
    EXPECT_EQ(Rows(a).pix, whole_a.pix);
    EXPECT_EQ(r.asked, 1);
    EXPECT_EQ(r.held, int64_t{4} * kSide * kSide);  // kept with the picture
    EXPECT_EQ(Rows(a_copy).pix, whole_a.pix);
    EXPECT_EQ(r.asked, 1);
    EXPECT_EQ(Rows(b).pix, Decode(Bytes(b))->pix);
    EXPECT_EQ(r.asked, 2);
    EXPECT_EQ(r.held, int64_t{4} * kSide * kSide);  // a's went before b's decode
  }
  EXPECT_EQ(r.held, 0);
}

// Without a scope every reader decodes, and each decode's reservation goes
// back when that decode ends.
TEST(SharedDecode, WithoutAScopeEachDecodeReservesAndGivesBack) {
  const std::string a = GradientBmp(kSide, kSide, 10);
  Reservations r;
  MemoryReserveScope memory(r.fn());
  Rows(a);
  EXPECT_EQ(r.held, 0);
  Rows(a);
  EXPECT_EQ(r.asked, 2);
  EXPECT_EQ(r.held, 0);
}

}  // namespace
}  // namespace nuvra::imaging
