#include "ocr/words_jpeg.h"

#include <cstdint>
#include <filesystem>
#include <stdexcept>

#include "imaging/decode.h"
#include "imaging/picture_writers.h"
#include "testutil/testutil.h"

namespace nuvra::ocr::testing {

std::string WordsJpeg(const WordsJpegLayout& l) {
  const std::string png =
      testutil::ReadFile(std::filesystem::path(NUVRA_SOURCE_DIR) / "tests/fixtures/ocr/words.png");
  auto words = imaging::Decode({reinterpret_cast<const uint8_t*>(png.data()), png.size()});
  if (!words) throw std::runtime_error("words.png: " + words.error().message());
  const auto tune = [&](jpeg_compress_struct& c) {
    if (l.progressive) jpeg_simple_progression(&c);
  };
  return imaging::testing::WriteJpeg(l.width, l.height, JCS_GRAYSCALE, l.quality, tune, [&](int row_y, JSAMPLE* row) {
    const int y = row_y - l.top;
    const int sy = y >= 0 ? y / l.zoom : -1;
    for (int x = 0; x < l.width; ++x) {
      const int sx = x >= l.left ? (x - l.left) / l.zoom : -1;
      const bool inside = sy >= 0 && sy < words->height && sx >= 0 && sx < words->width;
      row[static_cast<size_t>(x)] = inside ? words->At(sx, sy)[0] : 255;
    }
  });
}

}  // namespace nuvra::ocr::testing
