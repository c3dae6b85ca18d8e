#include "ocr/words_jpeg.h"

#include <jpeglib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "imaging/decode.h"
#include "testutil/testutil.h"

namespace nuvra::ocr::testing {

std::string WordsJpeg(const WordsJpegLayout& l) {
  const std::string png =
      testutil::ReadFile(std::filesystem::path(NUVRA_SOURCE_DIR) / "tests/fixtures/ocr/words.png");
  auto words = imaging::Decode({reinterpret_cast<const uint8_t*>(png.data()), png.size()});
  if (!words) throw std::runtime_error("words.png: " + words.error().message());
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long out_size = 0;
  jpeg_mem_dest(&c, &out, &out_size);
  c.image_width = static_cast<JDIMENSION>(l.width);
  c.image_height = static_cast<JDIMENSION>(l.height);
  c.input_components = 1;
  c.in_color_space = JCS_GRAYSCALE;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, l.quality, TRUE);
  jpeg_start_compress(&c, TRUE);
  std::vector<uint8_t> row(static_cast<size_t>(l.width));
  while (c.next_scanline < c.image_height) {
    const int y = static_cast<int>(c.next_scanline) - l.top;
    const int sy = y >= 0 ? y / l.zoom : -1;
    for (int x = 0; x < l.width; ++x) {
      const int sx = x >= l.left ? (x - l.left) / l.zoom : -1;
      const bool inside = sy >= 0 && sy < words->height && sx >= 0 && sx < words->width;
      row[static_cast<size_t>(x)] = inside ? words->At(sx, sy)[0] : 255;
    }
    JSAMPROW p = row.data();
    jpeg_write_scanlines(&c, &p, 1);
  }
  jpeg_finish_compress(&c);
  std::string bytes(reinterpret_cast<const char*>(out), out_size);
  jpeg_destroy_compress(&c);
  std::free(out);
  return bytes;
}

}  // namespace nuvra::ocr::testing
