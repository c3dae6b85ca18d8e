// The fuzz body over every bitmap fixture with each of its bytes replaced by
// a few telling values, and cut at every length; and over run-length
// streams generated to be hostile.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "imaging/bmp_fuzz.h"
#include "imaging/fixtures.h"
#include "imaging/picture_writers.h"

namespace nuvra::imaging {
namespace {

TEST(BmpFuzz, DamagedAndCutFilesFailAlone) {
  for (const char* file :
       {"quadrants-24.bmp", "quadrants-8.bmp", "half-red-32.bmp", "quadrants-rle8.bmp", "quadrants-rle4.bmp"}) {
    SCOPED_TRACE(file);
    const auto bytes = testing::Fixture(file);
    for (size_t len = 0; len <= bytes.size(); ++len) testing::FuzzBmp(std::span(bytes).first(len));
    // The headers of every file, and the whole of a run-length one: there
    // every byte may be a length or an escape.
    const bool runs = std::string(file).find("rle") != std::string::npos;
    for (size_t at = 0; at < (runs ? bytes.size() : std::min<size_t>(bytes.size(), 160)); ++at) {
      for (uint8_t v : {uint8_t{0}, uint8_t{1}, uint8_t{2}, uint8_t{3}, uint8_t{0x7F}, uint8_t{0x80}, uint8_t{0xFF}}) {
        auto damaged = bytes;
        damaged[at] = v;
        testing::FuzzBmp(damaged);
      }
    }
  }
}

// Streams of codes chosen to go wrong: runs and absolute runs past the row,
// deltas past the row and the picture, absolute runs longer than what
// follows, codes cut short, end codes anywhere, and pictures from one pixel
// to a claim of 4096 × 4096 behind a few bytes.
TEST(BmpFuzz, HostileRunLengthStreamsFailOrClipAlone) {
  std::mt19937 rng(20240611);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  for (int n = 0; n < 3000; ++n) {
    const int bits = pick(0, 1) == 0 ? 4 : 8;
    const bool huge = pick(0, 19) == 0;
    const int width = huge ? 4096 : pick(1, 40), height = huge ? 4096 : pick(1, 40);
    testing::RleStream s(bits);
    const int codes = pick(0, 60);
    for (int i = 0; i < codes; ++i) {
      switch (pick(0, 9)) {
        case 0: case 1: case 2: s.Run(pick(1, 255), static_cast<uint8_t>(pick(0, 255))); break;
        case 3: s.EndOfLine(); break;
        case 4: if (pick(0, 9) == 0) s.EndOfBitmap(); break;
        case 5: s.Delta(pick(0, 255), pick(0, 3) == 0 ? 255 : pick(0, 3)); break;
        case 6: case 7: {
          std::vector<uint8_t> indices(static_cast<size_t>(pick(3, 255)));
          for (auto& v : indices) v = static_cast<uint8_t>(pick(0, bits == 8 ? 255 : 15));
          s.Absolute(indices);
          break;
        }
        case 8: s.Bytes({0, static_cast<uint8_t>(pick(3, 255))}); break;  // an absolute run with nothing behind
        default: s.Bytes({static_cast<uint8_t>(pick(0, 255))}); break;    // out of step
      }
    }
    // Colour tables of every length up to the full one.
    std::vector<uint32_t> palette(static_cast<size_t>(pick(0, 1 << bits)));
    for (auto& c : palette) c = static_cast<uint32_t>(rng()) & 0xFFFFFF;
    const std::string bmp = testing::WriteRleBmp(width, height, bits, palette, s.Stream());
    const std::vector<uint8_t> bytes(bmp.begin(), bmp.end());
    testing::FuzzBmp(bytes);
    testing::FuzzBmp(std::span(bytes).first(static_cast<size_t>(pick(0, static_cast<int>(bytes.size())))));
  }
}

}  // namespace
}  // namespace nuvra::imaging
