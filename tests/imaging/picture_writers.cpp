/*
 * Writes small JPEG and BMP files in memory for tests, with pixels supplied a row at a time
 * through a draw callback. WriteJpeg drives libjpeg's compressor into a memory buffer and can add
 * an APP1 segment; WithExifOrientation splices an Exif APP1 with one orientation entry right after
 * the first two bytes of an existing JPEG. The BMP writers lay out the 54-byte file and info
 * headers themselves, little-endian, plus a colour table for palette files; WriteRleBmp takes its
 * pixel data from an RleStream, whose chained calls append run, absolute and delta records. Bad
 * arguments throw std::invalid_argument.
 */
#include "imaging/picture_writers.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

namespace nuvra::imaging::testing {

std::string WriteJpeg(int width, int height, J_COLOR_SPACE colour, int quality,
                      const std::function<void(jpeg_compress_struct&)>& tune,
                      const std::function<void(int y, JSAMPLE* row)>& draw, const std::string& app1) {
  // Grey, RGB and CMYK map to 1, 3 and 4 samples a pixel; 0 marks any other colour space.
  const int components = colour == JCS_GRAYSCALE ? 1 : colour == JCS_RGB ? 3 : colour == JCS_CMYK ? 4 : 0;
  if (components == 0) throw std::invalid_argument("WriteJpeg: samples are grey, RGB or CMYK");
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  // With libjpeg's standard error manager, a libjpeg error exits the process rather than throwing.
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* mem = nullptr;
  unsigned long mem_size = 0;
  jpeg_mem_dest(&c, &mem, &mem_size);
  c.image_width = static_cast<JDIMENSION>(width);
  c.image_height = static_cast<JDIMENSION>(height);
  c.input_components = components;
  c.in_color_space = colour;
  // Defaults and quality are set before tune so the callback can override any of them, such as
  // colour space, sampling or scan script; jpeg_start_compress then fixes them.
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, quality, TRUE);
  if (tune) tune(c);
  jpeg_start_compress(&c, TRUE);
  // libjpeg takes extra markers only between jpeg_start_compress and the first scanline, so app1
  // is written here.
  if (!app1.empty()) {
    jpeg_write_marker(&c, JPEG_APP0 + 1, reinterpret_cast<const JOCTET*>(app1.data()),
                      static_cast<unsigned>(app1.size()));
  }
  // One row buffer of width*components samples is reused: draw fills it for row next_scanline,
  // then it is written.
  std::vector<JSAMPLE> row(static_cast<size_t>(width) * static_cast<size_t>(components));
  while (c.next_scanline < c.image_height) {
    draw(static_cast<int>(c.next_scanline), row.data());
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&c, &r, 1);
  }
  jpeg_finish_compress(&c);
  // mem and mem_size are final only after jpeg_finish_compress; the bytes are copied before the
  // compressor is destroyed, and the buffer jpeg_mem_dest made is freed with free.
  std::string out(reinterpret_cast<const char*>(mem), mem_size);
  jpeg_destroy_compress(&c);
  std::free(mem);
  return out;
}

// Only the low byte of orientation is stored, since it is cast to char.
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
  // The segment length counts its own two bytes and the payload but not the marker, and is stored
  // big-endian.
  const size_t length = 2 + exif.size();
  std::vector<uint8_t> app1 = {0xFF, 0xE1, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length & 0xFF)};
  app1.insert(app1.end(), exif.begin(), exif.end());
  std::vector<uint8_t> out = jpeg;
  // Offset 2 places the APP1 right after the SOI, ahead of every existing segment; only the
  // input's size is checked.
  out.insert(out.begin() + 2, app1.begin(), app1.end());
  return out;
}

std::string WriteBmp(int width, int height, int bits, bool top_down,
                     const std::function<void(int y, uint8_t* row)>& draw) {
  if (bits != 24 && bits != 32) throw std::invalid_argument("WriteBmp: 24 or 32 bits a pixel");
  // Rows are padded to a multiple of four bytes: width 3 at 24 bits gives 9 bytes, rounded to 12.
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
  // A negative height marks top-down rows; the cast keeps its two's-complement bits.
  put(22, static_cast<uint32_t>(top_down ? -height : height), 4);
  put(26, 1, 2);  // planes
  put(28, static_cast<uint32_t>(bits), 2);
  put(34, static_cast<uint32_t>(pixels), 4);
  put(38, 2835, 4);  // 72 dots an inch
  put(42, 2835, 4);
  for (int y = 0; y < height; ++y) {
    // Bottom-up files store the first drawn row last, so draw always sees y from top to bottom.
    const size_t stored = static_cast<size_t>(top_down ? y : height - 1 - y);
    draw(y, reinterpret_cast<uint8_t*>(bmp.data() + 54 + stride * stored));
  }
  return bmp;
}

namespace {

// The file and info headers and the colour table of a palette BMP, with
// room for `pixels` bytes after them.
std::string PaletteBmpHeaders(int width, int height, int bits, uint32_t compression,
                              const std::vector<uint32_t>& palette, size_t pixels) {
  if (bits != 4 && bits != 8) throw std::invalid_argument("palette BMP: 4 or 8 bits a pixel");
  if (palette.size() > (size_t{1} << bits)) throw std::invalid_argument("palette BMP: too many colours");
  // Pixels start after the 54 header bytes and four bytes a palette entry.
  const size_t offset = 54 + 4 * palette.size();
  std::string bmp(offset + pixels, '\0');
  auto put = [&](size_t at, uint32_t v, int n) {
    for (int i = 0; i < n; ++i) bmp[at + static_cast<size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  bmp[0] = 'B';
  bmp[1] = 'M';
  put(2, static_cast<uint32_t>(bmp.size()), 4);
  put(10, static_cast<uint32_t>(offset), 4);
  put(14, 40, 4);  // BITMAPINFOHEADER
  put(18, static_cast<uint32_t>(width), 4);
  put(22, static_cast<uint32_t>(height), 4);
  put(26, 1, 2);  // planes
  put(28, static_cast<uint32_t>(bits), 2);
  put(30, compression, 4);
  put(34, static_cast<uint32_t>(pixels), 4);
  put(38, 2835, 4);  // 72 dots an inch
  put(42, 2835, 4);
  put(46, static_cast<uint32_t>(palette.size()), 4);
  for (size_t i = 0; i < palette.size(); ++i) put(54 + 4 * i, palette[i], 4);  // B, G, R, 0
  return bmp;
}

}  // namespace

std::string WritePaletteBmp(int width, int height, int bits, const std::vector<uint32_t>& palette,
                            const std::function<void(int y, uint8_t* indices)>& draw) {
  // Bits a row are rounded up to 32: width 5 at 4 bits is 20 bits, stored in 4 bytes.
  const size_t stride = (static_cast<size_t>(width) * static_cast<size_t>(bits) + 31) / 32 * 4;
  std::string bmp = PaletteBmpHeaders(width, height, bits, 0, palette, stride * static_cast<size_t>(height));
  const size_t offset = bmp.size() - stride * static_cast<size_t>(height);
  std::vector<uint8_t> indices(static_cast<size_t>(width));
  for (int y = 0; y < height; ++y) {
    draw(y, indices.data());
    // Palette rows are always stored bottom-up, since the header takes the height as given.
    char* row = bmp.data() + offset + stride * static_cast<size_t>(height - 1 - y);
    for (size_t x = 0; x < indices.size(); ++x) {
      if (bits == 8) {
        row[x] = static_cast<char>(indices[x]);
      } else {
        // At 4 bits two indices share a byte, the even x in the high nibble; the OR relies on the
        // row starting zeroed, which the string's '\0' fill gives.
        row[x / 2] = static_cast<char>(row[x / 2] | ((indices[x] & 0x0F) << (x % 2 == 0 ? 4 : 0)));
      }
    }
  }
  return bmp;
}

std::string WriteRleBmp(int width, int height, int bits, const std::vector<uint32_t>& palette,
                        const std::vector<uint8_t>& stream) {
  // Compression 1 is 8-bit RLE and 2 is 4-bit; the stream fills exactly the stream.size() bytes
  // PaletteBmpHeaders left at the end.
  std::string bmp = PaletteBmpHeaders(width, height, bits, bits == 8 ? 1 : 2, palette, stream.size());
  std::copy(stream.begin(), stream.end(), bmp.end() - static_cast<std::ptrdiff_t>(stream.size()));
  return bmp;
}

RleStream& RleStream::Run(int count, uint8_t value) {
  // A run is a count byte then the value; a count of 0 starts an escape instead, hence 1 to 255.
  if (count < 1 || count > 255) throw std::invalid_argument("RleStream: a run is 1 to 255 pixels");
  return Bytes({static_cast<uint8_t>(count), value});
}

RleStream& RleStream::Absolute(const std::vector<uint8_t>& indices) {
  // Absolute mode is escape 0 then a count; counts 0 to 2 are the other escapes, hence at least 3.
  if (indices.size() < 3 || indices.size() > 255) throw std::invalid_argument("RleStream: 3 to 255 indices");
  stream_.push_back(0);
  stream_.push_back(static_cast<uint8_t>(indices.size()));
  size_t data = 0;
  for (size_t i = 0; i < indices.size(); ++i) {
    if (bits_ == 8) {
      stream_.push_back(indices[i]);
      ++data;
    } else if (i % 2 == 0) {
      stream_.push_back(static_cast<uint8_t>(indices[i] << 4));
      ++data;
    } else {
      stream_.back() = static_cast<uint8_t>(stream_.back() | (indices[i] & 0x0F));
    }
  }
  // Absolute data is padded to an even byte count: 5 indices at 4 bits make 3 bytes, so one zero
  // byte follows.
  if (data % 2 == 1) stream_.push_back(0);
  return *this;
}

RleStream& RleStream::Delta(int dx, int dy) {
  // Escape 0, 2, then dx and dy, each cut to one byte.
  return Bytes({0, 2, static_cast<uint8_t>(dx), static_cast<uint8_t>(dy)});
}

// Appends bytes as they are; Run and Delta build their records through it.
RleStream& RleStream::Bytes(const std::vector<uint8_t>& raw) {
  stream_.insert(stream_.end(), raw.begin(), raw.end());
  return *this;
}

}  // namespace nuvra::imaging::testing
