#include "imaging/heavy_pictures.h"

#include <zlib.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

namespace nuvra::imaging::testing {
namespace {

void Put32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}
void Put16(std::string& out, uint32_t v) {
  out += static_cast<char>((v >> 8) & 0xFF);
  out += static_cast<char>(v & 0xFF);
}

void Chunk(std::string& out, const char* type, const std::string& data) {
  Put32(out, static_cast<uint32_t>(data.size()));
  const std::string body = std::string(type, 4) + data;
  out += body;
  const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
  Put32(out, static_cast<uint32_t>(crc));
}

// PackBits runs of one byte, n of them.
void Runs(std::string& out, uint8_t v, int64_t n) {
  while (n > 0) {
    const int64_t k = n < 128 ? n : 128;
    if (k >= 2) {
      out += static_cast<char>(static_cast<uint8_t>(257 - k));
    } else {
      out += '\0';
    }
    out += static_cast<char>(v);
    n -= k;
  }
}

}  // namespace

std::string BlankPng(int width, int height) {
  std::string ihdr;
  Put32(ihdr, static_cast<uint32_t>(width));
  Put32(ihdr, static_cast<uint32_t>(height));
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);  // 8 bits, RGB, deflate, no filter, no interlace

  // Every row is its filter byte and 3 × width zeros: deflated as it goes,
  // so the raw picture never exists.
  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, 15, 9, Z_RLE) != Z_OK) throw std::runtime_error("deflateInit2");
  const std::vector<uint8_t> row(1 + 3 * static_cast<size_t>(width), 0);
  std::string idat;
  std::vector<uint8_t> buf(1 << 16);
  for (int y = 0; y <= height; ++y) {
    const bool last = y == height;
    z.next_in = const_cast<Bytef*>(row.data());
    z.avail_in = last ? 0 : static_cast<uInt>(row.size());
    int rc = Z_OK;
    do {
      z.next_out = buf.data();
      z.avail_out = static_cast<uInt>(buf.size());
      rc = deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
      idat.append(reinterpret_cast<const char*>(buf.data()), buf.size() - z.avail_out);
    } while (z.avail_out == 0 || (last && rc != Z_STREAM_END));
  }
  deflateEnd(&z);

  std::string png("\x89PNG\r\n\x1a\n", 8);
  Chunk(png, "IHDR", ihdr);
  Chunk(png, "IDAT", idat);
  Chunk(png, "IEND", "");
  return png;
}

std::string Psd16Rgba(int width, int height) {
  std::string psd("8BPS", 4);
  Put16(psd, 1);                     // version
  psd += std::string(6, '\0');       // reserved
  Put16(psd, 4);                     // channels
  Put32(psd, static_cast<uint32_t>(height));
  Put32(psd, static_cast<uint32_t>(width));
  Put16(psd, 16);                    // bits per channel
  Put16(psd, 3);                     // RGB
  Put32(psd, 0);                     // colour mode data
  Put32(psd, 0);                     // image resources
  Put32(psd, 0);                     // layer and mask information
  Put16(psd, 1);                     // PackBits

  // Each row of a channel is two runs of bytes (left and right half); a row
  // of 16-bit samples has 2 × width bytes.
  const int64_t left = int64_t{width} / 2 * 2, right = 2 * int64_t{width} - left;
  auto row = [&](int c, int y) {
    std::string r;
    const int band = static_cast<int>(int64_t{y} * 6 / height);
    if (c == 3) {
      Runs(r, 0xFF, 2 * int64_t{width});
    } else {
      Runs(r, static_cast<uint8_t>(band * 40 + c * 70), left);
      Runs(r, static_cast<uint8_t>(255 - band * 40 - c * 30), right);
    }
    return r;
  };
  std::string counts, rows;
  for (int c = 0; c < 4; ++c) {
    std::string band_rows[6];
    for (int y = 0; y < height; ++y) {
      const int band = static_cast<int>(int64_t{y} * 6 / height);
      if (band_rows[band].empty()) band_rows[band] = row(c, y);
      Put16(counts, static_cast<uint32_t>(band_rows[band].size()));
      rows += band_rows[band];
    }
  }
  return psd + counts + rows;
}

}  // namespace nuvra::imaging::testing
