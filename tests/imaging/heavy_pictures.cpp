#include "imaging/heavy_pictures.h"

#include <avif/avif.h>
#include <libheif/heif.h>
#include <tiffio.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "imaging/picture_writers.h"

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

// A PNG of the IHDR's picture whose rows (each its filter byte first) row(y)
// gives, deflated as they come so that the raw picture never exists.
std::string DeflatedPng(const std::string& ihdr, int height, int strategy,
                        const std::function<std::span<const uint8_t>(int y)>& row) {
  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, 15, 9, strategy) != Z_OK) throw std::runtime_error("deflateInit2");
  std::string idat;
  std::vector<uint8_t> buf(1 << 16);
  for (int y = 0; y <= height; ++y) {
    const bool last = y == height;
    const std::span<const uint8_t> bytes = last ? std::span<const uint8_t>() : row(y);
    z.next_in = const_cast<Bytef*>(bytes.data());
    z.avail_in = static_cast<uInt>(bytes.size());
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

// An ISO box: its size, type and body.
std::string Box(const char* type, const std::string& body) {
  std::string out;
  Put32(out, static_cast<uint32_t>(8 + body.size()));
  return out + std::string(type, 4) + body;
}
// A full box: version and flags before the body.
std::string FullBox(const char* type, uint8_t version, uint32_t flags, const std::string& body) {
  std::string head(1, static_cast<char>(version));
  head += static_cast<char>((flags >> 16) & 0xFF);
  Put16(head, flags & 0xFFFF);
  return Box(type, head + body);
}

// The boxes of a file (or of a box's body) in order: type and whole box.
std::vector<std::pair<std::string_view, std::string_view>> Boxes(std::string_view data) {
  std::vector<std::pair<std::string_view, std::string_view>> boxes;
  while (data.size() >= 8) {
    uint32_t size = 0;
    for (int i = 0; i < 4; ++i) size = (size << 8) | static_cast<uint8_t>(data[static_cast<size_t>(i)]);
    if (size < 8 || size > data.size()) throw std::runtime_error("heic: bad box");
    boxes.emplace_back(data.substr(4, 4), data.substr(0, size));
    data.remove_prefix(size);
  }
  return boxes;
}

// The properties (its decoder configuration, and its "pixi" when written)
// and the coded data of a flat grey picture of the size, from the file
// the encoder writes for it: one item, its data the whole of the mdat box.
struct CodedTile {
  std::string config;  // hvcC or av1C
  std::string pixi;    // empty when not written
  std::string data;
};

CodedTile TileFrom(std::string_view file, const char* config) {
  CodedTile tile;
  for (const auto& [type, box] : Boxes(file)) {
    if (type == "mdat") tile.data = std::string(box.substr(8));
    if (type != "meta") continue;
    for (const auto& [inner, iprp] : Boxes(box.substr(12))) {
      if (inner != "iprp") continue;
      for (const auto& [t, ipco] : Boxes(iprp.substr(8))) {
        if (t != "ipco") continue;
        for (const auto& [p, property] : Boxes(ipco.substr(8))) {
          if (p == config) tile.config = std::string(property);
          if (p == "pixi") tile.pixi = std::string(property);
        }
      }
    }
  }
  if (tile.config.empty() || tile.data.empty()) throw std::runtime_error("no tile from the encoder");
  return tile;
}

CodedTile HevcTile(int side) {
  if (!heif_have_encoder_for_format(heif_compression_HEVC)) throw std::runtime_error("no HEVC encoder");
  std::unique_ptr<heif_context, void (*)(heif_context*)> ctx(heif_context_alloc(), heif_context_free);
  heif_image* raw = nullptr;
  if (heif_image_create(side, side, heif_colorspace_YCbCr, heif_chroma_420, &raw).code != heif_error_Ok) {
    throw std::runtime_error("heif_image_create");
  }
  std::unique_ptr<heif_image, void (*)(const heif_image*)> image(raw, heif_image_release);
  for (heif_channel c : {heif_channel_Y, heif_channel_Cb, heif_channel_Cr}) {
    const int w = c == heif_channel_Y ? side : (side + 1) / 2;
    if (heif_image_add_plane(image.get(), c, w, w, 8).code != heif_error_Ok) throw std::runtime_error("plane");
    int stride = 0;
    uint8_t* p = heif_image_get_plane(image.get(), c, &stride);
    for (int y = 0; y < w; ++y) std::memset(p + static_cast<size_t>(y) * static_cast<size_t>(stride), 128, w);
  }
  heif_encoder* raw_encoder = nullptr;
  if (heif_context_get_encoder_for_format(ctx.get(), heif_compression_HEVC, &raw_encoder).code != heif_error_Ok) {
    throw std::runtime_error("no HEVC encoder");
  }
  std::unique_ptr<heif_encoder, void (*)(heif_encoder*)> encoder(raw_encoder, heif_encoder_release);
  heif_encoder_set_lossy_quality(encoder.get(), 50);
  if (heif_context_encode_image(ctx.get(), image.get(), encoder.get(), nullptr, nullptr).code != heif_error_Ok) {
    throw std::runtime_error("HEVC encode");
  }
  std::string file;
  heif_writer writer{1, [](heif_context*, const void* data, size_t size, void* out) {
                       static_cast<std::string*>(out)->append(static_cast<const char*>(data), size);
                       return heif_error{heif_error_Ok, heif_suberror_Unspecified, "ok"};
                     }};
  if (heif_context_write(ctx.get(), &writer, &file).code != heif_error_Ok) throw std::runtime_error("heif write");
  return TileFrom(file, "hvcC");
}

CodedTile Av1Tile(int side) {
  if (avifCodecName(AVIF_CODEC_CHOICE_AUTO, AVIF_CODEC_FLAG_CAN_ENCODE) == nullptr) {
    throw std::runtime_error("no AV1 encoder");
  }
  std::unique_ptr<avifImage, void (*)(avifImage*)> image(
      avifImageCreate(static_cast<uint32_t>(side), static_cast<uint32_t>(side), 8, AVIF_PIXEL_FORMAT_YUV420),
      avifImageDestroy);
  avifImageAllocatePlanes(image.get(), AVIF_PLANES_YUV);
  for (int c = 0; c < 3; ++c) {
    const int w = c == 0 ? side : (side + 1) / 2;
    for (int y = 0; y < w; ++y) std::memset(image->yuvPlanes[c] + static_cast<size_t>(y) * image->yuvRowBytes[c], 128, w);
  }
  std::unique_ptr<avifEncoder, void (*)(avifEncoder*)> encoder(avifEncoderCreate(), avifEncoderDestroy);
  encoder->speed = AVIF_SPEED_FASTEST;
  avifRWData out = AVIF_DATA_EMPTY;
  const avifResult res = avifEncoderWrite(encoder.get(), image.get(), &out);
  const std::string file(reinterpret_cast<const char*>(out.data), out.size);
  avifRWDataFree(&out);
  if (res != AVIF_RESULT_OK) throw std::runtime_error("AV1 encode");
  return TileFrom(file, "av1C");
}

// A grid of `tiles_per_side` squared references to one coded tile: to one
// tile item in a HEIC, and in an AVIF (whose reader wants a tile item per
// cell) to as many items whose data is the same bytes.
std::string GridOfOneTile(bool avif, int tiles_per_side, int tile_side, int output_side) {
  const CodedTile tile = avif ? Av1Tile(tile_side) : HevcTile(tile_side);
  const uint32_t out = output_side > 0 ? static_cast<uint32_t>(output_side)
                                       : static_cast<uint32_t>(tiles_per_side) * static_cast<uint32_t>(tile_side);
  const uint32_t cells = static_cast<uint32_t>(tiles_per_side * tiles_per_side);
  const uint32_t tiles = avif ? cells : 1;  // tile items, numbered from 2
  auto ispe = [](uint32_t w, uint32_t h) {
    std::string b;
    Put32(b, w);
    Put32(b, h);
    return FullBox("ispe", 0, 0, b);
  };
  // Item 1 is the grid, its description in idat.
  std::string grid = {0, 1, static_cast<char>(tiles_per_side - 1), static_cast<char>(tiles_per_side - 1)};
  Put32(grid, out);
  Put32(grid, out);
  auto infe = [](uint32_t id, const char* type, uint32_t flags) {
    std::string b;
    Put16(b, id);
    Put16(b, 0);
    return FullBox("infe", 2, flags, b + std::string(type, 4) + '\0');
  };
  std::string iinf;
  Put16(iinf, 1 + tiles);
  iinf += infe(1, "grid", 0);
  for (uint32_t t = 0; t < tiles; ++t) iinf += infe(2 + t, avif ? "av01" : "hvc1", 1);
  std::string dimg;
  Put16(dimg, 1);
  Put16(dimg, cells);
  for (uint32_t i = 0; i < cells; ++i) Put16(dimg, 2 + i % tiles);
  // Properties: 1 the decoder configuration, then pixi when there is one,
  // the tile's size and the output's.
  const bool pixi = !tile.pixi.empty();
  const char tile_size = pixi ? 3 : 2, out_size = static_cast<char>(tile_size + 1);
  std::string ipma;
  Put32(ipma, 1 + tiles);
  Put16(ipma, 1);
  ipma += pixi ? std::string{2, 2, out_size} : std::string{1, out_size};
  for (uint32_t t = 0; t < tiles; ++t) {
    Put16(ipma, 2 + t);
    ipma += pixi ? std::string{3, static_cast<char>(0x81), 2, tile_size} : std::string{2, static_cast<char>(0x81), tile_size};
  }
  const std::string iprp =
      Box("iprp", Box("ipco", tile.config + tile.pixi +
                                  ispe(static_cast<uint32_t>(tile_side), static_cast<uint32_t>(tile_side)) +
                                  ispe(out, out)) +
                      FullBox("ipma", 0, 0, ipma));
  std::string hdlr(4, '\0');
  hdlr += "pict" + std::string(13, '\0');
  std::string pitm;
  Put16(pitm, 1);
  auto meta = [&](uint32_t tile_at) {
    std::string iloc = {0x44, 0x00};  // 4-byte offsets and lengths, no base offset or index
    Put16(iloc, 1 + tiles);
    for (uint32_t item = 1; item <= 1 + tiles; ++item) {
      Put16(iloc, item);
      Put16(iloc, item == 1 ? 1 : 0);  // construction method: idat, file
      Put16(iloc, 0);                  // data reference
      Put16(iloc, 1);                  // one extent
      Put32(iloc, item == 1 ? 0 : tile_at);
      Put32(iloc, static_cast<uint32_t>(item == 1 ? grid.size() : tile.data.size()));
    }
    return FullBox("meta", 0, 0,
                   FullBox("hdlr", 0, 0, hdlr) + FullBox("pitm", 0, 0, pitm) + FullBox("iinf", 0, 0, iinf) +
                       FullBox("iref", 0, 0, Box("dimg", dimg)) + iprp + Box("idat", grid) +
                       FullBox("iloc", 1, 0, iloc));
  };
  std::string ftyp(avif ? "avif" : "heic", 4);
  Put32(ftyp, 0);
  ftyp += avif ? std::string("mif1avifmiaf", 12) : std::string("mif1heic", 8);
  const std::string head = Box("ftyp", ftyp);
  const uint32_t tile_at = static_cast<uint32_t>(head.size() + meta(0).size() + 8);
  return head + meta(tile_at) + Box("mdat", tile.data);
}

}  // namespace

std::string BlankPng(int width, int height) { return BlankPng(width, height, false); }

std::string BlankPng(int width, int height, bool alpha) {
  std::string ihdr;
  Put32(ihdr, static_cast<uint32_t>(width));
  Put32(ihdr, static_cast<uint32_t>(height));
  // 8 bits, RGB or RGBA, deflate, no filter, no interlace.
  ihdr += std::string(alpha ? "\x08\x06\x00\x00\x00" : "\x08\x02\x00\x00\x00", 5);

  // Every row is its filter byte and 3 (or 4) × width zeros, transparent
  // black with alpha.
  const std::vector<uint8_t> row(1 + (alpha ? 4 : 3) * static_cast<size_t>(width), 0);
  return DeflatedPng(ihdr, height, Z_RLE, [&](int) { return std::span<const uint8_t>(row); });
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

std::string TallOneBitPng(int width, int height) {
  std::string ihdr;
  Put32(ihdr, static_cast<uint32_t>(width));
  Put32(ihdr, static_cast<uint32_t>(height));
  ihdr += std::string("\x01\x00\x00\x00\x00", 5);  // 1 bit, grey, deflate, no filter, no interlace

  // Black, with white marks at the top of every band of 65,536 rows: a line
  // across, a diagonal stroke and a square. The black rows are zeros that
  // deflate as runs, as they go.
  constexpr int kBand = 65536;
  constexpr int kMarked = 257;  // rows of a band with marks
  const size_t row_bytes = 1 + (static_cast<size_t>(width) + 7) / 8;
  std::vector<std::vector<uint8_t>> rows(kMarked + 1, std::vector<uint8_t>(row_bytes, 0));
  for (int t = 0; t < kMarked; ++t) {
    for (int x = 0; x < width; ++x) {
      const bool white = t == 0 || (x >= 2 * (t - 1) && x < 2 * (t - 1) + 8) ||
                         (t >= 64 && t < 192 && x >= width / 2 && x < width / 2 + 128);
      uint8_t& byte = rows[static_cast<size_t>(t)][1 + static_cast<size_t>(x) / 8];
      if (white) byte = static_cast<uint8_t>(byte | 0x80 >> (x % 8));
    }
  }
  return DeflatedPng(ihdr, height, Z_DEFAULT_STRATEGY, [&](int y) {
    return std::span<const uint8_t>(rows[static_cast<size_t>(std::min(y % kBand, kMarked))]);
  });
}

std::string HeicGridOfOneTile(int tiles_per_side, int tile_side, int output_side) {
  return GridOfOneTile(false, tiles_per_side, tile_side, output_side);
}

std::string AvifGridOfOneTile(int tiles_per_side, int tile_side, int output_side) {
  return GridOfOneTile(true, tiles_per_side, tile_side, output_side);
}

namespace {

// A progression of `scans` scans for three components: one DC scan, then
// AC scans of one component each, spectral bands of all 63 coefficients when
// there are few, else one coefficient a band, each with successive
// approximation down from as many bits as it takes to reach the count.
std::vector<jpeg_scan_info> ScanScript(int scans) {
  constexpr int kComponents = 3, kCoefficients = 63, kBands = kComponents * kCoefficients;
  const int ac = scans - 1;
  if (ac < kComponents || ac > kBands * 11) throw std::invalid_argument("ManyScansJpeg: scans out of range");
  std::vector<jpeg_scan_info> script;
  jpeg_scan_info dc{};
  dc.comps_in_scan = kComponents;
  for (int c = 0; c < kComponents; ++c) dc.component_index[c] = c;
  script.push_back(dc);
  if (ac <= kBands) {
    for (int c = 0; c < kComponents; ++c) {
      const int bands = ac / kComponents + (c < ac % kComponents ? 1 : 0);
      for (int b = 0; b < bands; ++b) {
        jpeg_scan_info s{};
        s.comps_in_scan = 1;
        s.component_index[0] = c;
        s.Ss = 1 + kCoefficients * b / bands;
        s.Se = kCoefficients * (b + 1) / bands;
        script.push_back(s);
      }
    }
    return script;
  }
  const int refinements = ac - kBands;  // at most 10 a band: libjpeg's limit for 8 bits
  for (int band = 0; band < kBands; ++band) {
    const int bits = refinements / kBands + (band < refinements % kBands ? 1 : 0);
    jpeg_scan_info s{};
    s.comps_in_scan = 1;
    s.component_index[0] = band / kCoefficients;
    s.Ss = s.Se = 1 + band % kCoefficients;
    s.Al = bits;
    script.push_back(s);
    for (int ah = bits; ah > 0; --ah) {
      s.Ah = ah;
      s.Al = ah - 1;
      script.push_back(s);
    }
  }
  return script;
}

}  // namespace

std::string EmptyProgressiveJpeg(int width, int height) {
  const auto hi = [](int v) { return static_cast<char>((v >> 8) & 0xFF); };
  const auto lo = [](int v) { return static_cast<char>(v & 0xFF); };
  std::string out("\xFF\xD8", 2);
  // Adobe's segment: four components with no transform are CMYK.
  out += std::string("\xFF\xEE\x00\x0E" "Adobe" "\x00\x64\x00\x00\x00\x00\x00", 16);
  out += std::string("\xFF\xDB\x00\x43\x00", 5) + std::string(64, '\x01');  // a flat quantisation table
  out += std::string("\xFF\xC2\x00\x14\x08", 5);  // progressive, 8 bits
  out += {hi(height), lo(height), hi(width), lo(width), '\x04'};
  for (char id = 1; id <= 4; ++id) out += {id, '\x11', '\x00'};
  // A DC table of one 1-bit code (difference 0).
  out += std::string("\xFF\xC4\x00\x14\x00\x01", 6) + std::string(15, '\x00') + std::string(1, '\x00');
  // The first DC scan of all four components, and then the end at once.
  out += std::string("\xFF\xDA\x00\x0E\x04", 5);
  for (char id = 1; id <= 4; ++id) out += {id, '\x00'};
  out += std::string("\x00\x00\x00", 3);
  out += std::string("\xFF\xD9", 2);
  return out;
}

std::string ManyScansJpeg(int scans) {
  constexpr int kWidth = 1800, kHeight = 1350;
  const std::vector<jpeg_scan_info> script = ScanScript(scans);
  const auto tune = [&](jpeg_compress_struct& c) {
    c.scan_info = script.data();
    c.num_scans = static_cast<int>(script.size());
  };
  // Smooth waves with grain, about as much detail as a photo.
  uint32_t seed = 1;
  return WriteJpeg(kWidth, kHeight, JCS_RGB, 90, tune, [&](int row_y, JSAMPLE* row) {
    const double y = static_cast<double>(row_y) / kHeight;
    for (int x = 0; x < kWidth; ++x) {
      const double t = static_cast<double>(x) / kWidth;
      const double wave = std::sin(5 * t * 6.28) * std::cos(3 * y * 6.28);
      seed = seed * 1103515245u + 12345u;
      const int grain = static_cast<int>((seed >> 16) % 25) - 12;
      const int v[3] = {static_cast<int>(128 + 100 * wave) + grain, static_cast<int>(128 - 80 * wave) + grain,
                        static_cast<int>(100 + 60 * std::sin(9 * y)) + grain};
      for (int k = 0; k < 3; ++k) row[3 * static_cast<size_t>(x) + k] = static_cast<uint8_t>(std::clamp(v[k], 0, 255));
    }
  });
}

namespace {

// A zlib stream of n zero bytes, made at once whatever n: deflate gives the
// same bytes for every megabyte of zeros after a full flush, so those are
// repeated, and the checksum of zeros is known (its sum part 1, its sum of
// sums n).
std::string DeflatedZeros(uint64_t n) {
  const uint64_t total = n;
  constexpr size_t kChunk = size_t{1} << 20;
  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, 15, 9, Z_RLE) != Z_OK) throw std::runtime_error("deflateInit2");
  std::vector<uint8_t> zeros(kChunk, 0), buf(1 << 16);
  auto deflate_zeros = [&](size_t size, int flush) {
    std::string out;
    z.next_in = zeros.data();
    z.avail_in = static_cast<uInt>(size);
    int rc = Z_OK;
    do {
      z.next_out = buf.data();
      z.avail_out = static_cast<uInt>(buf.size());
      rc = deflate(&z, flush);
      out.append(reinterpret_cast<const char*>(buf.data()), buf.size() - z.avail_out);
    } while (z.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
    return out;
  };
  std::string out, repeated;
  for (int chunk = 0; n > kChunk; ++chunk, n -= kChunk) {
    if (chunk >= 2) {
      out += repeated;
      continue;
    }
    std::string deflated = deflate_zeros(kChunk, Z_FULL_FLUSH);
    if (chunk == 1) repeated = deflated;
    out += deflated;
  }
  const uint32_t adler = static_cast<uint32_t>((total % 65521) << 16) | 1;
  out += deflate_zeros(static_cast<size_t>(n), Z_FINISH);
  deflateEnd(&z);
  // The checksum zlib wrote counts only the zeros it was given.
  for (int i = 0; i < 4; ++i) out[out.size() - 4 + static_cast<size_t>(i)] = static_cast<char>(adler >> (24 - 8 * i));
  return out;
}

// A TIFF file that libtiff writes (or reads) in memory.
struct TiffFile {
  std::string bytes;
  uint64_t at = 0;
};

tmsize_t TiffFileRead(thandle_t h, void* buf, tmsize_t n) {
  auto* f = static_cast<TiffFile*>(h);
  if (n <= 0 || f->at >= f->bytes.size()) return 0;
  const size_t got = std::min(static_cast<size_t>(n), static_cast<size_t>(f->bytes.size() - f->at));
  std::memcpy(buf, f->bytes.data() + f->at, got);
  f->at += got;
  return static_cast<tmsize_t>(got);
}
tmsize_t TiffFileWrite(thandle_t h, void* buf, tmsize_t n) {
  auto* f = static_cast<TiffFile*>(h);
  if (n <= 0) return 0;
  if (f->at + static_cast<uint64_t>(n) > f->bytes.size()) f->bytes.resize(f->at + static_cast<uint64_t>(n));
  std::memcpy(f->bytes.data() + f->at, buf, static_cast<size_t>(n));
  f->at += static_cast<uint64_t>(n);
  return n;
}
toff_t TiffFileSeek(thandle_t h, toff_t off, int whence) {
  auto* f = static_cast<TiffFile*>(h);
  const uint64_t base = whence == SEEK_CUR ? f->at : whence == SEEK_END ? f->bytes.size() : 0;
  f->at = base + off;
  return f->at;
}
int TiffFileClose(thandle_t) { return 0; }
toff_t TiffFileSize(thandle_t h) { return static_cast<TiffFile*>(h)->bytes.size(); }
int TiffFileMap(thandle_t, void**, toff_t*) { return 0; }
void TiffFileUnmap(thandle_t, void*, toff_t) {}

TIFF* OpenTiffFile(TiffFile* file, const char* mode) {
  return TIFFClientOpen("memory", mode, file, TiffFileRead, TiffFileWrite, TiffFileSeek, TiffFileClose, TiffFileSize,
                        TiffFileMap, TiffFileUnmap);
}

// libtiff writing a picture of the size and layout into memory, compressed
// with deflate.
class TiffWriter {
 public:
  TiffWriter(int width, int height, const TiffLayout& layout) {
    if (layout.samples < 3 || (layout.bits != 8 && layout.bits != 16)) {
      throw std::invalid_argument("tiff: 8 or 16 bits and at least 3 samples");
    }
    tif_ = OpenTiffFile(&file_, "w");
    if (tif_ == nullptr) throw std::runtime_error("tiff: cannot write");
    TIFFSetField(tif_, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(width));
    TIFFSetField(tif_, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(height));
    TIFFSetField(tif_, TIFFTAG_BITSPERSAMPLE, layout.bits);
    TIFFSetField(tif_, TIFFTAG_SAMPLESPERPIXEL, layout.samples);
    if (layout.samples > 3) {
      std::vector<uint16_t> extra(static_cast<size_t>(layout.samples - 3), EXTRASAMPLE_UNSPECIFIED);
      extra[0] = EXTRASAMPLE_ASSOCALPHA;
      TIFFSetField(tif_, TIFFTAG_EXTRASAMPLES, static_cast<uint16_t>(extra.size()), extra.data());
    }
    TIFFSetField(tif_, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tif_, TIFFTAG_PLANARCONFIG, layout.planar ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
    TIFFSetField(tif_, TIFFTAG_ORIENTATION, static_cast<uint16_t>(layout.orientation));
    TIFFSetField(tif_, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
  }
  // 8-bit RGB, or RGBA with alpha associated, stored top down.
  TiffWriter(int width, int height, bool alpha) : TiffWriter(width, height, TiffLayout{8, alpha ? 4 : 3, false, 1}) {}
  ~TiffWriter() {
    if (tif_ != nullptr) TIFFClose(tif_);
  }
  TiffWriter(const TiffWriter&) = delete;
  TiffWriter& operator=(const TiffWriter&) = delete;

  TIFF* get() const { return tif_; }

  // Writes the directory now, right after the header; the strips written
  // next follow it, and Finish fills in where they are.
  void DirectoryFirst() {
    if (!TIFFCheckpointDirectory(tif_)) throw std::runtime_error("tiff: cannot write the directory");
    directory_first_ = true;
  }

  std::string Finish() {
    const bool written = TIFFWriteDirectory(tif_) != 0;
    TIFFClose(tif_);
    tif_ = nullptr;
    if (!written) throw std::runtime_error("tiff: cannot write the directory");
    if (directory_first_ && file_.bytes.compare(4, 4, std::string("\x08\0\0\0", 4)) != 0) {
      throw std::runtime_error("tiff: the directory moved from the start");
    }
    return std::move(file_.bytes);
  }

 private:
  TiffFile file_;
  TIFF* tif_ = nullptr;
  bool directory_first_ = false;
};

}  // namespace

std::string DeflateTiff(int width, int height) {
  TiffWriter writer(width, height, false);
  TIFF* t = writer.get();
  const uint32_t rows = TIFFDefaultStripSize(t, 0);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, rows);
  writer.DirectoryFirst();
  const uint64_t row_bytes = 3 * static_cast<uint64_t>(width);
  const std::string strip = DeflatedZeros(rows * row_bytes);
  const uint32_t strips = TIFFNumberOfStrips(t);
  for (uint32_t s = 0; s < strips; ++s) {
    const uint32_t n = std::min<uint32_t>(rows, static_cast<uint32_t>(height) - s * rows);
    const std::string last = n == rows ? std::string() : DeflatedZeros(n * row_bytes);
    const std::string& data = n == rows ? strip : last;
    if (TIFFWriteRawStrip(t, s, const_cast<char*>(data.data()), static_cast<tmsize_t>(data.size())) < 0) {
      throw std::runtime_error("tiff: cannot write a strip");
    }
  }
  return writer.Finish();
}

std::string TiffInOneHugeTile(int width, int height, int tile) {
  return TiffInOneHugeTile(width, height, tile, TiffLayout{8, 4, false, 1});
}

std::string TiffInOneHugeTile(int width, int height, int tile, const TiffLayout& layout) {
  TiffWriter writer(width, height, layout);
  TIFF* t = writer.get();
  TIFFSetField(t, TIFFTAG_TILEWIDTH, static_cast<uint32_t>(tile));
  TIFFSetField(t, TIFFTAG_TILELENGTH, static_cast<uint32_t>(tile));
  const uint64_t pixels = static_cast<uint64_t>(tile) * static_cast<uint64_t>(tile);
  const int planes = layout.planar ? layout.samples : 1;
  const uint64_t samples = static_cast<uint64_t>(layout.planar ? 1 : layout.samples);
  const uint64_t size = pixels * samples * static_cast<uint64_t>(layout.bits / 8);
  // Unused bytes after the stream, so that the tile looks compressed no
  // more than 500 times: libtiff takes a tile of over 100 MB compressed more
  // than 1000 times for a damaged one, and would refuse it itself.
  std::string data = DeflatedZeros(size);
  data.resize(std::max<size_t>(data.size(), static_cast<size_t>(size / 500)), '\0');
  for (int plane = 0; plane < planes; ++plane) {
    if (TIFFWriteRawTile(t, static_cast<uint32_t>(plane), const_cast<char*>(data.data()),
                         static_cast<tmsize_t>(data.size())) < 0) {
      throw std::runtime_error("tiff: cannot write the tile");
    }
  }
  return writer.Finish();
}

std::string LaidOutTiff(int width, int height, const TiffLayout& layout, int tile, int rows_per_strip,
                        const std::function<uint16_t(int x, int y, int s)>& sample) {
  TiffWriter writer(width, height, layout);
  TIFF* t = writer.get();
  TIFFSetField(t, TIFFTAG_ZIPQUALITY, 1);
  // A unit is a tile, or a strip as wide as the picture.
  const int unit_width = tile > 0 ? tile : width, unit_height = tile > 0 ? tile : rows_per_strip;
  if (tile > 0) {
    TIFFSetField(t, TIFFTAG_TILEWIDTH, static_cast<uint32_t>(tile));
    TIFFSetField(t, TIFFTAG_TILELENGTH, static_cast<uint32_t>(tile));
  } else {
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, static_cast<uint32_t>(rows_per_strip));
  }
  const int planes = layout.planar ? layout.samples : 1, per_unit = layout.planar ? 1 : layout.samples;
  const size_t sample_bytes = static_cast<size_t>(layout.bits / 8);
  std::vector<uint8_t> buffer;
  for (int plane = 0; plane < planes; ++plane) {
    for (int uy = 0; uy < height; uy += unit_height) {
      for (int ux = 0; ux < width; ux += unit_width) {
        // A tile whole, padded with zeros past the picture's edges; a
        // strip's rows within the picture.
        const int rows = tile > 0 ? unit_height : std::min(unit_height, height - uy);
        buffer.assign(static_cast<size_t>(unit_width) * static_cast<size_t>(rows) *
                          static_cast<size_t>(per_unit) * sample_bytes,
                      0);
        for (int y = uy; y < std::min(height, uy + unit_height); ++y) {
          for (int x = ux; x < std::min(width, ux + unit_width); ++x) {
            for (int k = 0; k < per_unit; ++k) {
              const uint16_t v = sample(x, y, layout.planar ? plane : k);
              const size_t at = ((static_cast<size_t>(y - uy) * static_cast<size_t>(unit_width) +
                                  static_cast<size_t>(x - ux)) *
                                     static_cast<size_t>(per_unit) +
                                 static_cast<size_t>(k)) *
                                sample_bytes;
              if (sample_bytes == 2) {
                std::memcpy(&buffer[at], &v, 2);  // libtiff writes samples in the machine's order
              } else {
                buffer[at] = static_cast<uint8_t>(v);
              }
            }
          }
        }
        const auto p = static_cast<uint16_t>(plane);
        const tmsize_t n = static_cast<tmsize_t>(buffer.size());
        const tmsize_t written =
            tile > 0 ? TIFFWriteEncodedTile(t, TIFFComputeTile(t, static_cast<uint32_t>(ux), static_cast<uint32_t>(uy), 0, p),
                                            buffer.data(), n)
                     : TIFFWriteEncodedStrip(t, TIFFComputeStrip(t, static_cast<uint32_t>(uy), p), buffer.data(), n);
        if (written < 0) throw std::runtime_error("tiff: cannot write a strip or tile");
      }
    }
  }
  return writer.Finish();
}

namespace {

void CheckRgb(const std::vector<uint8_t>& rgb, int width, int height) {
  if (rgb.size() != 3 * static_cast<size_t>(width) * static_cast<size_t>(height)) {
    throw std::runtime_error("tiff: the pixels are not 3 x width x height bytes");
  }
}

}  // namespace

std::string DirectoryFirstTiff(const std::vector<uint8_t>& rgb, int width, int height, int rows_per_strip) {
  CheckRgb(rgb, width, height);
  TiffWriter writer(width, height, false);
  TIFF* t = writer.get();
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, static_cast<uint32_t>(rows_per_strip));
  writer.DirectoryFirst();
  const size_t row_bytes = 3 * static_cast<size_t>(width);
  for (int y = 0, s = 0; y < height; y += rows_per_strip, ++s) {
    const size_t n = static_cast<size_t>(std::min(rows_per_strip, height - y));
    if (TIFFWriteEncodedStrip(t, static_cast<uint32_t>(s), const_cast<uint8_t*>(rgb.data() + y * row_bytes),
                              static_cast<tmsize_t>(n * row_bytes)) < 0) {
      throw std::runtime_error("tiff: cannot write a strip");
    }
  }
  return writer.Finish();
}

std::string TiledTiff(const std::vector<uint8_t>& rgb, int width, int height, int tile) {
  CheckRgb(rgb, width, height);
  TiffWriter writer(width, height, false);
  TIFF* t = writer.get();
  TIFFSetField(t, TIFFTAG_TILEWIDTH, static_cast<uint32_t>(tile));
  TIFFSetField(t, TIFFTAG_TILELENGTH, static_cast<uint32_t>(tile));
  // Each tile whole, padded with black past the picture's edges.
  std::vector<uint8_t> buffer(3 * static_cast<size_t>(tile) * static_cast<size_t>(tile));
  for (int ty = 0; ty < height; ty += tile) {
    for (int tx = 0; tx < width; tx += tile) {
      std::fill(buffer.begin(), buffer.end(), uint8_t{0});
      for (int y = ty; y < std::min(height, ty + tile); ++y) {
        const size_t n = 3 * static_cast<size_t>(std::min(width, tx + tile) - tx);
        std::copy_n(rgb.begin() + 3 * (static_cast<ptrdiff_t>(y) * width + tx), n,
                    buffer.begin() + 3 * static_cast<ptrdiff_t>(y - ty) * tile);
      }
      const uint32_t index = TIFFComputeTile(t, static_cast<uint32_t>(tx), static_cast<uint32_t>(ty), 0, 0);
      if (TIFFWriteEncodedTile(t, index, buffer.data(), static_cast<tmsize_t>(buffer.size())) < 0) {
        throw std::runtime_error("tiff: cannot write a tile");
      }
    }
  }
  return writer.Finish();
}

std::string CutInsideStrip(const std::string& tiff, int strip) {
  TiffFile file{tiff};
  TIFF* t = OpenTiffFile(&file, "r");
  if (t == nullptr) throw std::runtime_error("tiff: cannot read");
  const auto at = static_cast<uint32_t>(strip);
  const bool there = at < (TIFFIsTiled(t) ? TIFFNumberOfTiles(t) : TIFFNumberOfStrips(t));
  const uint64_t offset = there ? TIFFGetStrileOffset(t, at) : 0, size = there ? TIFFGetStrileByteCount(t, at) : 0;
  TIFFClose(t);
  if (size < 2 || offset + size > tiff.size()) throw std::runtime_error("tiff: no such strip");
  return tiff.substr(0, offset + size / 2);
}

}  // namespace nuvra::imaging::testing

#if defined(__SANITIZE_ADDRESS__)
// x265, behind libheif's HEVC encoder, leaks a few of its buffers with
// every encoder it opens; the leak checker of the programs that make HEIC
// pictures is told to pass over them.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }
#endif
