// The fuzz body over every bitmap fixture with each byte of its headers
// replaced by a few telling values, and cut at every length.
#include <gtest/gtest.h>

#include "imaging/bmp_fuzz.h"
#include "imaging/fixtures.h"

namespace nuvra::imaging {
namespace {

TEST(BmpFuzz, DamagedHeadersAndCutFilesFailAlone) {
  for (const char* file : {"quadrants-24.bmp", "quadrants-8.bmp", "half-red-32.bmp"}) {
    SCOPED_TRACE(file);
    const auto bytes = testing::Fixture(file);
    for (size_t len = 0; len <= bytes.size(); ++len) testing::FuzzBmp(std::span(bytes).first(len));
    for (size_t at = 0; at < std::min<size_t>(bytes.size(), 160); ++at) {
      for (uint8_t v : {uint8_t{0}, uint8_t{1}, uint8_t{0x7F}, uint8_t{0x80}, uint8_t{0xFF}}) {
        auto damaged = bytes;
        damaged[at] = v;
        testing::FuzzBmp(damaged);
      }
    }
  }
}

}  // namespace
}  // namespace nuvra::imaging
