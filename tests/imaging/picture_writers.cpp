#include "imaging/picture_writers.h"

#include <cstdlib>
#include <stdexcept>

namespace nuvra::imaging::testing {

std::string WriteJpeg(int width, int height, J_COLOR_SPACE colour, int quality,
                      const std::function<void(jpeg_compress_struct&)>& tune,
                      const std::function<void(int y, JSAMPLE* row)>& draw, const std::string& app1) {
  const int components = colour == JCS_GRAYSCALE ? 1 : colour == JCS_RGB ? 3 : colour == JCS_CMYK ? 4 : 0;
  if (components == 0) throw std::invalid_argument("WriteJpeg: samples are grey, RGB or CMYK");
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* mem = nullptr;
  unsigned long mem_size = 0;
  jpeg_mem_dest(&c, &mem, &mem_size);
  c.image_width = static_cast<JDIMENSION>(width);
  c.image_height = static_cast<JDIMENSION>(height);
  c.input_components = components;
  c.in_color_space = colour;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, quality, TRUE);
  if (tune) tune(c);
  jpeg_start_compress(&c, TRUE);
  if (!app1.empty()) {
    jpeg_write_marker(&c, JPEG_APP0 + 1, reinterpret_cast<const JOCTET*>(app1.data()),
                      static_cast<unsigned>(app1.size()));
  }
  std::vector<JSAMPLE> row(static_cast<size_t>(width) * static_cast<size_t>(components));
  while (c.next_scanline < c.image_height) {
    draw(static_cast<int>(c.next_scanline), row.data());
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&c, &r, 1);
  }
  jpeg_finish_compress(&c);
  std::string out(reinterpret_cast<const char*>(mem), mem_size);
  jpeg_destroy_compress(&c);
  std::free(mem);
  return out;
}

std::string ExifOrientation(int orientation) {
  std::string e("Exif\0\0MM\0\x2a\0\0\0\x08", 14);
  e += std::string("\0\x01", 2);                                       // one entry
  e += std::string("\x01\x12\0\x03\0\0\0\x01", 8);                     // orientation, SHORT, 1
  e += std::string{'\0', static_cast<char>(orientation), '\0', '\0'};  // its value
  e += std::string("\0\0\0\0", 4);                                     // no next directory
  return e;
}

std::vector<uint8_t> WithExifOrientation(const std::vector<uint8_t>& jpeg, int orientation) {
  if (jpeg.size() < 2) throw std::invalid_argument("WithExifOrientation: no SOI");
  const std::string exif = ExifOrientation(orientation);
  const size_t length = 2 + exif.size();
  std::vector<uint8_t> app1 = {0xFF, 0xE1, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length & 0xFF)};
  app1.insert(app1.end(), exif.begin(), exif.end());
  std::vector<uint8_t> out = jpeg;
  out.insert(out.begin() + 2, app1.begin(), app1.end());
  return out;
}

std::string WriteBmp(int width, int height, int bits, bool top_down,
                     const std::function<void(int y, uint8_t* row)>& draw) {
  if (bits != 24 && bits != 32) throw std::invalid_argument("WriteBmp: 24 or 32 bits a pixel");
  const size_t stride = (static_cast<size_t>(width) * static_cast<size_t>(bits / 8) + 3) / 4 * 4;
  const size_t pixels = stride * static_cast<size_t>(height);
  std::string bmp(54 + pixels, '\0');
  auto put = [&](size_t at, uint32_t v, int n) {
    for (int i = 0; i < n; ++i) bmp[at + static_cast<size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  bmp[0] = 'B';
  bmp[1] = 'M';
  put(2, static_cast<uint32_t>(bmp.size()), 4);
  put(10, 54, 4);  // where the pixels start
  put(14, 40, 4);  // BITMAPINFOHEADER
  put(18, static_cast<uint32_t>(width), 4);
  put(22, static_cast<uint32_t>(top_down ? -height : height), 4);
  put(26, 1, 2);  // planes
  put(28, static_cast<uint32_t>(bits), 2);
  put(34, static_cast<uint32_t>(pixels), 4);
  put(38, 2835, 4);  // 72 dots an inch
  put(42, 2835, 4);
  for (int y = 0; y < height; ++y) {
    const size_t stored = static_cast<size_t>(top_down ? y : height - 1 - y);
    draw(y, reinterpret_cast<uint8_t*>(bmp.data() + 54 + stride * stored));
  }
  return bmp;
}

}  // namespace nuvra::imaging::testing
