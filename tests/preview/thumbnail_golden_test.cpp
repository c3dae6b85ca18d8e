// Thumbnails and perceptual hashes of ordinary pictures stay byte for byte
// what they were when recorded: pictures of every colour type and depth the
// codecs read, made here by deterministic code, through the picture path of
// the preview generator (rows decoded into RenderThumbnailByRows). A changed
// value means every stored thumbnail or hash of such a picture would change.
#include <gif_lib.h>
#include <gtest/gtest.h>
#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "hashing/digest.h"
#include "imaging/decode.h"
#include "imaging/picture_writers.h"
#include "preview/thumbnail.h"
#include "testutil/testutil.h"

namespace nuvra::preview {
namespace {

// How a picture's alpha varies: not at all, smoothly (fully transparent to
// opaque), by round holes, smoothly in its lower third only, or only at the
// last pixel.
enum class Alpha { kOpaque, kSoft, kHoles, kLowerSoft, kLastPixel };

// One pixel as the fixture makers compute it, with 8-bit channels, before each maker narrows it to
// the samples and depth its format stores.
struct Rgba {
  uint8_t r, g, b, a;
};

// Gradients, rings and stripes.
Rgba Pattern(int x, int y, int w, int h, Alpha alpha = Alpha::kOpaque) {
  // The rings centre on the middle column, a third of the way down, and d2 is the squared distance
  // from there. For example, at (0, 0) of a 640 × 200 picture, dx = -320 and dy = -66, so d2 =
  // 102400 + 4356 = 106756.
  const int dx = x - w / 2, dy = y - h / 3;
  const int d2 = dx * dx + dy * dy;
  // Red ramps across and green ramps down, and max(..., 1) keeps one-pixel-wide or one-pixel-tall
  // pictures from dividing by zero. Blue adds stripes (0, 90 or 180) to ring noise (0 to 49), so
  // it peaks at 229 and never wraps.
  Rgba p{static_cast<uint8_t>(x * 255 / std::max(w - 1, 1)), static_cast<uint8_t>(y * 255 / std::max(h - 1, 1)),
         static_cast<uint8_t>((x / 7 + y / 5) % 3 * 90 + d2 / 97 % 50), 255};
  // Green is inverted in every seventh band of width 400 in d2, which draws the rings. The centre
  // itself has d2 = 0, so it falls in an inverted band.
  if ((d2 / 400) % 7 == 0) p.g = static_cast<uint8_t>(255 - p.g);
  // Alpha is worked out for every picture, but only makers whose format has an alpha channel or a
  // transparent index write it.
  switch (alpha) {
    case Alpha::kOpaque: break;
    // Alpha climbs along x + 2y in steps of 300 and is clamped at 255. At x + 2y = 299 it is 255,
    // and at 300 it drops back to 0, which is fully transparent.
    case Alpha::kSoft: p.a = static_cast<uint8_t>(std::min(255, (x + 2 * y) % 300)); break;
    case Alpha::kHoles: {
      // hx and hy are offsets from the centre of a 24 × 24 cell. A pixel is a hole only when it
      // lies within radius 9 of that centre and the cell sits on every fourth diagonal of cells.
      const int hx = x % 24 - 12, hy = y % 24 - 12;
      p.a = (x / 24 + y / 24) % 4 == 0 && hx * hx + hy * hy < 81 ? 0 : 255;
      break;
    }
    // Rows with 3y < 2h, the upper two thirds, stay opaque. With h = 2500, rows 0 to 1666 are
    // opaque (4998 < 5000), and the kSoft ramp starts at row 1667.
    case Alpha::kLowerSoft: p.a = 3 * y < 2 * h ? 255 : static_cast<uint8_t>(std::min(255, (x + 2 * y) % 300)); break;
    // Only the bottom-right pixel is 254, so whether the picture has any transparency shows only
    // once its very last row has been decoded.
    case Alpha::kLastPixel: p.a = x == w - 1 && y == h - 1 ? 254 : 255; break;
  }
  return p;
}

// The integer weights 3:6:1 sum to 10, so white gives 2550 / 10 = 255 and the result always fits a
// byte.
uint8_t Grey(const Rgba& p) { return static_cast<uint8_t>((p.r * 3 + p.g * 6 + p.b) / 10); }

// A 16-bit sample whose low byte varies on its own.
uint16_t Deep(uint8_t v, int x, int y) { return static_cast<uint16_t>(v << 8 | ((x * 31 + y * 17) & 0xFF)); }

// The fixtures' makers are test code: a library error is a broken test.
[[noreturn]] void Broken(const char* what) {
  // abort() ends the whole test program, so a fixture that failed to build never yields bytes to
  // compare against a recorded value.
  std::fprintf(stderr, "fixture maker failed: %s\n", what);
  std::abort();
}

// PNG ------------------------------------------------------------------

struct PngSpec {
  int width, height;
  // Holds a libpng PNG_COLOR_TYPE_* value, and the maker derives its channel count and palette
  // handling from its bits.
  int color_type;  // PNG_COLOR_TYPE_*
  // Bits per sample: the cases use 1, 2, 4 or 8 for palette and grey, and 8 or 16 otherwise.
  int depth;
  bool interlaced = false;
  bool trns = false;  // a tRNS chunk: palette alphas, or the grey or RGB key
  // Written only when the colour type carries an alpha channel; other types ignore it.
  Alpha alpha = Alpha::kOpaque;
};

// A libpng write callback that appends each block of encoded bytes to the std::string registered
// through png_set_write_fn, so the file is built in memory.
void PngWrite(png_structp png, png_bytep data, png_size_t n) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), n);
}
// Nothing is buffered outside the string, so flushing has nothing to do.
void PngFlush(png_structp) {}
// libpng's error callback must not return to libpng, and Broken never returns.
void PngFail(png_structp, png_const_charp message) { Broken(message); }

// The grey value that tRNS marks as transparent; Keyed pixels are painted with exactly this value.
constexpr uint8_t kGreyKey = 77;
constexpr Rgba kRgbKey{10, 20, 30, 255};

// Whether the key colour replaces the pattern at (x, y).
bool Keyed(int x, int y) { return (x / 16 + y / 16) % 5 == 0; }

// Mixes columns, rows and a product term, and takes the result modulo colours, so the index always
// fits the palette. For example, (10, 4) with 4 colours gives 3 + 2 + (40 >> 6 = 0) = 5, and 5 % 4
// = 1.
int PaletteIndex(int x, int y, int colours) { return (x / 3 + y / 2 + ((x * y) >> 6)) % colours; }

// The products wrap modulo 256 in the uint8_t cast. Entry 5, for example, gives 265 → 9, 525 → 13
// and 345 → 89.
Rgba PaletteColour(int i) {
  return {static_cast<uint8_t>(i * 53), static_cast<uint8_t>(i * 97 + 40), static_cast<uint8_t>(i * 29 + 200), 255};
}

// Encodes the spec's picture into a string in one pass. It writes the header, then the palette and
// tRNS, then builds every row in memory and hands them all to png_write_image, which also does the
// Adam7 passes when interlaced is set.
std::string MakePng(const PngSpec& s) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, PngFail, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(png, &out, PngWrite, PngFlush);
  png_set_IHDR(png, info, static_cast<png_uint_32>(s.width), static_cast<png_uint_32>(s.height), s.depth, s.color_type,
               s.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  const bool palette = s.color_type == PNG_COLOR_TYPE_PALETTE;
  // Palette size is 2^depth capped at 256: depth 1 gives 2 entries, 4 gives 16 and 8 gives 256.
  const int colours = palette ? std::min(256, 1 << s.depth) : 0;
  if (palette) {
    std::vector<png_color> entries(static_cast<size_t>(colours));
    std::vector<png_byte> alphas(static_cast<size_t>(colours));
    for (int i = 0; i < colours; ++i) {
      const Rgba c = PaletteColour(i);
      entries[static_cast<size_t>(i)] = {c.r, c.g, c.b};
      // Every third entry gets alpha i × 7 mod 256, and the rest are opaque. Entry 0 is fully
      // transparent and entry 3 gets 21.
      alphas[static_cast<size_t>(i)] = static_cast<png_byte>(i % 3 == 0 ? i * 7 % 256 : 255);
    }
    png_set_PLTE(png, info, entries.data(), colours);
    // Without tRNS, the computed alphas are dropped and palette pictures decode fully opaque.
    if (s.trns) png_set_tRNS(png, info, alphas.data(), colours, nullptr);
  } else if (s.trns) {
    // Both the grey and RGB keys are filled in, and libpng writes whichever one matches the colour
    // type.
    png_color_16 key{};
    // Scales the key to the sample depth for depths up to 8: 77 stays 77 at 8 bits, becomes 4 at 4
    // bits, 1 at 2 bits and 0 at 1 bit.
    key.gray = kGreyKey >> (8 - std::min(s.depth, 8));
    key.red = kRgbKey.r;
    key.green = kRgbKey.g;
    key.blue = kRgbKey.b;
    png_set_tRNS(png, info, nullptr, 0, &key);
  }
  // The header must be written before transformations are set. Packing then lets each 1-, 2- or
  // 4-bit row hold one sample per byte, which libpng packs into bits.
  png_write_info(png, info);
  if (s.depth < 8) png_set_packing(png);

  // A palette type also has the colour bit set, but it is excluded here explicitly anyway.
  const bool grey = (s.color_type & PNG_COLOR_MASK_COLOR) == 0 && !palette;
  const bool alpha = (s.color_type & PNG_COLOR_MASK_ALPHA) != 0;
  const int bytes = s.depth == 16 ? 2 : 1;
  // Counts samples per pixel: palette 1, grey 1, grey alpha 2, RGB 3, RGB alpha 4.
  const int channels = palette ? 1 : (grey ? 1 : 3) + (alpha ? 1 : 0);
  std::vector<std::vector<png_byte>> rows(static_cast<size_t>(s.height));
  for (int y = 0; y < s.height; ++y) {
    auto& row = rows[static_cast<size_t>(y)];
    row.reserve(static_cast<size_t>(s.width) * channels * bytes);
    // Writes 8-bit samples as they are. A 16-bit sample from Deep is written high byte first, the
    // big-endian order PNG stores.
    auto put = [&](uint8_t v, int x) {
      if (bytes == 2) {
        const uint16_t d = Deep(v, x, y);
        row.push_back(static_cast<png_byte>(d >> 8));
        row.push_back(static_cast<png_byte>(d & 0xFF));
      } else {
        row.push_back(v);
      }
    };
    for (int x = 0; x < s.width; ++x) {
      Rgba p = Pattern(x, y, s.width, s.height, s.alpha);
      if (palette) {
        // Palette pixels come only from PaletteIndex; the pattern computed above is not used for
        // them.
        row.push_back(static_cast<png_byte>(PaletteIndex(x, y, colours)));
      } else if (grey) {
        // Keyed pixels carry exactly the key value, so a decoder that honours tRNS treats just
        // those pixels as transparent.
        const uint8_t g = s.trns && Keyed(x, y) ? kGreyKey : Grey(p);
        if (s.depth < 8) {
          // Sub-byte depths keep the top bits of the grey value; at depth 2, grey 200 becomes 3.
          row.push_back(static_cast<png_byte>(g >> (8 - s.depth)));
        } else {
          put(g, x);
        }
        // The alpha sample follows its grey sample, matching PNG's grey-alpha order.
        if (alpha) put(p.a, x);
      } else {
        // Replacing the whole pixel puts the exact key colour into the red, green and blue
        // samples.
        if (s.trns && Keyed(x, y)) p = kRgbKey;
        put(p.r, x);
        put(p.g, x);
        put(p.b, x);
        if (alpha) put(p.a, x);
      }
    }
  }
  // png_write_image takes one pointer per row, and `rows` keeps the pointed-to buffers alive until
  // the image is written.
  std::vector<png_bytep> pointers;
  for (auto& row : rows) pointers.push_back(row.data());
  png_write_image(png, pointers.data());
  png_write_end(png, nullptr);
  // Destroying the write struct frees libpng's state, while `out` already holds the complete file.
  png_destroy_write_struct(&png, &info);
  return out;
}

// JPEG -----------------------------------------------------------------

struct JpegSpec {
  int width, height;
  // Also picks the colour space below: 1 is greyscale, 3 is RGB, and anything else is CMYK.
  int components;  // 1 grey, 3 colour, 4 CMYK
  bool progressive = false;
  // Applied only to 3-component pictures: 2, 2 gives 4:2:0, 2, 1 gives 4:2:2 and 1, 1 gives 4:4:4
  // chroma subsampling.
  int h_sampling = 2, v_sampling = 2;  // of the luma against the chroma
  int quality = 85;
  // When this is 1, no Exif block is passed on, and the empty string below stands for no Exif.
  int orientation = 1;  // an Exif orientation other than 1 is written
};

std::string MakeJpeg(const JpegSpec& s) {
  const J_COLOR_SPACE colour = s.components == 1 ? JCS_GRAYSCALE : s.components == 3 ? JCS_RGB : JCS_CMYK;
  // Adjusts the compressor settings: component 0's sampling factors, and a progressive scan script
  // when requested.
  const auto tune = [&](jpeg_compress_struct& c) {
    if (s.components == 3) {
      c.comp_info[0].h_samp_factor = s.h_sampling;
      c.comp_info[0].v_samp_factor = s.v_sampling;
    }
    if (s.progressive) jpeg_simple_progression(&c);
  };
  // Fills row y with interleaved samples, s.components bytes per pixel.
  const auto draw = [&](int y, JSAMPLE* row) {
    for (int x = 0; x < s.width; ++x) {
      const Rgba p = Pattern(x, y, s.width, s.height);
      JSAMPLE* q = &row[static_cast<size_t>(x) * s.components];
      if (s.components == 1) {
        q[0] = Grey(p);
      } else if (s.components == 3) {
        q[0] = p.r, q[1] = p.g, q[2] = p.b;
      } else {
        // CMY are the inverted RGB channels, and K is 255 minus half the brightest channel. White
        // gives K = 128 and black gives K = 255.
        const uint8_t k = static_cast<uint8_t>(255 - std::max({p.r, p.g, p.b}) / 2);
        q[0] = static_cast<JSAMPLE>(255 - p.r), q[1] = static_cast<JSAMPLE>(255 - p.g);
        q[2] = static_cast<JSAMPLE>(255 - p.b), q[3] = k;
      }
    }
  };
  return imaging::testing::WriteJpeg(s.width, s.height, colour, s.quality, tune, draw,
                                     s.orientation != 1 ? imaging::testing::ExifOrientation(s.orientation) : std::string());
}

// TIFF -----------------------------------------------------------------

enum class TiffColour { kGrey, kRgb, kRgba, kPalette, kBilevel };

struct TiffSpec {
  int width, height;
  TiffColour colour;
  int depth = 8;
  uint16_t compression = COMPRESSION_NONE;
  bool planar = false;      // each channel stored on its own
  // Zero means no tiles; the picture is then written in strips of 7 rows.
  int tile = 0;             // tile side, or strips of 7 rows
  // When set, the colour samples are stored premultiplied by alpha and ExtraSamples declares
  // associated alpha.
  bool associated = false;  // premultiplied alpha
};

// Channel c of (x, y) as the file stores it.
int TiffSample(const TiffSpec& s, int x, int y, int c) {
  // Only RGBA TIFFs get the soft alpha ramp; every other colour type is drawn opaque.
  const Rgba p = Pattern(x, y, s.width, s.height, s.colour == TiffColour::kRgba ? Alpha::kSoft : Alpha::kOpaque);
  switch (s.colour) {
    // A 16-bit grey sample uses Deep, so its low byte varies independently of the picture.
    case TiffColour::kGrey: return s.depth == 16 ? Deep(Grey(p), x, y) : Grey(p);
    case TiffColour::kPalette: return PaletteIndex(x, y, 256);
    // One bit per pixel, set where grey is above 128.
    case TiffColour::kBilevel: return Grey(p) > 128 ? 1 : 0;
    case TiffColour::kRgb:
    case TiffColour::kRgba: {
      const uint8_t v[4] = {p.r, p.g, p.b, p.a};
      const int a = p.a;
      // Premultiplies with rounding, e.g. v = 200 and a = 128 give (25600 + 127) / 255 = 100.
      // Alpha itself (c = 3) stays unscaled.
      return s.associated && c < 3 ? (v[c] * a + 127) / 255 : v[c];
    }
  }
  // Reached only for a value outside the enum, since every enumerator returns inside the switch.
  return 0;
}

// The bytes of a block of pixels: all channels, or only `channel`.
std::vector<uint8_t> TiffBlock(const TiffSpec& s, int x0, int y0, int w, int h, int channels, int channel) {
  // A contiguous block stores all channels per pixel, while a planar block (channel ≥ 0) stores
  // just one.
  const int per_pixel = channel < 0 ? channels : 1;
  // Rounds row bits up to whole bytes. A 1000-wide 1-bit row takes 125 bytes, and a 64-wide RGBA
  // tile row takes 256.
  const size_t row_bytes = (static_cast<size_t>(w) * per_pixel * s.depth + 7) / 8;
  // Zero-filled, so 1-bit packing only has to set bits and any pad bits stay 0.
  std::vector<uint8_t> out(row_bytes * h, 0);
  for (int y = 0; y < h; ++y) {
    uint8_t* row = &out[row_bytes * y];
    for (int x = 0; x < w; ++x) {
      for (int k = 0; k < per_pixel; ++k) {
        const int c = channel < 0 ? k : channel;
        // Edge tiles extend past the picture and are padded with 0. For a 530-wide picture with
        // 64-pixel tiles, the last tile spans columns 512 to 575, and columns 530 to 575 are zero.
        const bool inside = x0 + x < s.width && y0 + y < s.height;
        const int v = inside ? TiffSample(s, x0 + x, y0 + y, c) : 0;
        const size_t i = static_cast<size_t>(x) * per_pixel + k;
        if (s.depth == 1) {
          // Packs most significant bit first: sample i sets bit 7 − i % 8 of byte i / 8.
          if (v) row[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
        } else if (s.depth == 16) {
          const uint16_t d = static_cast<uint16_t>(v);
          // Copies in host byte order, which is the order libtiff records in the file header by
          // default.
          std::memcpy(row + 2 * i, &d, 2);
        } else {
          row[i] = static_cast<uint8_t>(v);
        }
      }
    }
  }
  return out;
}

// libtiff writes to a path, so the file goes into a temporary directory and its bytes are read
// back once it is closed.
std::string MakeTiff(const TiffSpec& s) {
  testutil::TempDir dir;
  const std::string path = (dir.path() / "p.tif").string();
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  if (tif == nullptr) Broken("TIFFOpen");
  // RGB has 3 samples per pixel, RGBA has 4, and grey, palette and bilevel have 1.
  const int channels = s.colour == TiffColour::kRgb ? 3 : s.colour == TiffColour::kRgba ? 4 : 1;
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(s.width));
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(s.height));
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, static_cast<uint16_t>(s.depth));
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, static_cast<uint16_t>(channels));
  TIFFSetField(tif, TIFFTAG_COMPRESSION, s.compression);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, s.planar ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
  // Stays RGB for both kRgb and kRgba; the fourth sample is declared by ExtraSamples instead.
  uint16_t photometric = PHOTOMETRIC_RGB;
  if (s.colour == TiffColour::kGrey) photometric = PHOTOMETRIC_MINISBLACK;
  if (s.colour == TiffColour::kBilevel) photometric = PHOTOMETRIC_MINISWHITE;
  if (s.colour == TiffColour::kPalette) photometric = PHOTOMETRIC_PALETTE;
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, photometric);
  if (s.colour == TiffColour::kRgba) {
    // Matches TiffSample, which premultiplies the colour samples only when `associated` is set.
    const uint16_t extra = s.associated ? EXTRASAMPLE_ASSOCALPHA : EXTRASAMPLE_UNASSALPHA;
    TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &extra);
  }
  if (s.colour == TiffColour::kPalette) {
    std::vector<uint16_t> r(256), g(256), b(256);
    for (int i = 0; i < 256; ++i) {
      const Rgba c = PaletteColour(i);
      // TIFF colour maps use 16-bit entries, and × 257 maps 0 to 0 and 255 to 65535.
      r[static_cast<size_t>(i)] = static_cast<uint16_t>(c.r * 257);
      g[static_cast<size_t>(i)] = static_cast<uint16_t>(c.g * 257);
      b[static_cast<size_t>(i)] = static_cast<uint16_t>(c.b * 257);
    }
    TIFFSetField(tif, TIFFTAG_COLORMAP, r.data(), g.data(), b.data());
  }
  // Planar files are written one plane at a time, each covering the whole picture; contiguous
  // files go in a single pass holding every channel.
  const int planes = s.planar ? channels : 1;
  if (s.tile > 0) {
    TIFFSetField(tif, TIFFTAG_TILEWIDTH, static_cast<uint32_t>(s.tile));
    TIFFSetField(tif, TIFFTAG_TILELENGTH, static_cast<uint32_t>(s.tile));
    for (int plane = 0; plane < planes; ++plane) {
      for (int y = 0; y < s.height; y += s.tile) {
        for (int x = 0; x < s.width; x += s.tile) {
          // Every tile is passed at full size, including tiles that overhang the picture's edge.
          auto block = TiffBlock(s, x, y, s.tile, s.tile, channels, s.planar ? plane : -1);
          // The z argument is 0 because the image has no depth; the last argument selects the
          // sample plane.
          if (TIFFWriteTile(tif, block.data(), static_cast<uint32_t>(x), static_cast<uint32_t>(y), 0,
                            static_cast<uint16_t>(plane)) < 0) {
            Broken("TIFFWriteTile");
          }
        }
      }
    }
  } else {
    // Scanlines go in increasing row order within each plane, the sequential order libtiff needs
    // when writing compressed strips.
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 7u);
    for (int plane = 0; plane < planes; ++plane) {
      for (int y = 0; y < s.height; ++y) {
        auto row = TiffBlock(s, 0, y, s.width, 1, channels, s.planar ? plane : -1);
        if (TIFFWriteScanline(tif, row.data(), static_cast<uint32_t>(y), static_cast<uint16_t>(plane)) < 0) {
          Broken("TIFFWriteScanline");
        }
      }
    }
  }
  // Closing flushes the data and writes the directory, so the file is read back only after
  // TIFFClose.
  TIFFClose(tif);
  return testutil::ReadFile(path);
}

// GIF ------------------------------------------------------------------

struct GifSpec {
  int width, height;
  bool interlaced = false;
  // Holes come from Pattern's kHoles alpha; every other pixel uses the colour cube.
  bool transparent = false;  // index 255 is transparent, in round holes
};

// giflib's output callback. It appends to the string handed to EGifOpen and returns n to report
// that every byte was taken.
int GifWrite(GifFileType* gif, const GifByteType* data, int n) {
  static_cast<std::string*>(gif->UserData)->append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
  return n;
}

// A 6 × 7 × 6 colour cube and four greys.
int GifIndex(const Rgba& p) { return p.r * 6 / 256 * 42 + p.g * 7 / 256 * 6 + p.b * 6 / 256; }

std::string MakeGif(const GifSpec& s) {
  std::string out;
  int error = 0;
  GifFileType* gif = EGifOpen(&out, GifWrite, &error);
  if (gif == nullptr) Broken("EGifOpen");
  GifColorType colours[256];
  // Entry i holds red level i / 42, green level (i / 6) % 7 and blue level i % 6, the inverse of
  // GifIndex. Entry 251, the highest GifIndex can produce, is (255, 252, 255).
  for (int i = 0; i < 252; ++i) {
    colours[i] = {static_cast<GifByteType>(i / 42 * 51), static_cast<GifByteType>(i / 6 % 7 * 42),
                  static_cast<GifByteType>(i % 6 * 51)};
  }
  // Four greys (0, 85, 170, 255) fill entries 252 to 255. GifIndex never yields them, and index
  // 255 is the transparent index in transparent pictures.
  for (int i = 252; i < 256; ++i) {
    const auto v = static_cast<GifByteType>((i - 252) * 85);
    colours[i] = {v, v, v};
  }
  ColorMapObject* map = GifMakeMapObject(256, colours);
  // Selects GIF89, the version the graphics control extension requires.
  EGifSetGifVersion(gif, true);
  // Colour resolution 8 with background index 0; the 256-entry map is the global colour table.
  if (EGifPutScreenDesc(gif, s.width, s.height, 8, 0, map) != GIF_OK) Broken("EGifPutScreenDesc");
  if (s.transparent) {
    // A zeroed control block marks only index 255 as transparent. It goes out before the image
    // descriptor, so it applies to this image.
    GraphicsControlBlock gcb{};
    gcb.TransparentColor = 255;
    GifByteType ext[4];
    EGifGCBToExtension(&gcb, ext);
    if (EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, ext) != GIF_OK) Broken("EGifPutExtension");
  }
  if (EGifPutImageDesc(gif, 0, 0, s.width, s.height, s.interlaced, nullptr) != GIF_OK) Broken("EGifPutImageDesc");
  std::vector<int> order;
  if (s.interlaced) {
    // GIF's four interlace passes start at rows 0, 4, 2 and 1 and step by 8, 8, 4 and 2. The rows
    // are fed in pass order; for a height of 10 the order is 0, 8, 4, 2, 6, 1, 3, 5, 7, 9.
    const int starts[4] = {0, 4, 2, 1}, steps[4] = {8, 8, 4, 2};
    for (int pass = 0; pass < 4; ++pass) {
      for (int y = starts[pass]; y < s.height; y += steps[pass]) order.push_back(y);
    }
  } else {
    for (int y = 0; y < s.height; ++y) order.push_back(y);
  }
  std::vector<GifPixelType> row(static_cast<size_t>(s.width));
  for (const int y : order) {
    for (int x = 0; x < s.width; ++x) {
      const Rgba p = Pattern(x, y, s.width, s.height, s.transparent ? Alpha::kHoles : Alpha::kOpaque);
      // Hole pixels (alpha 0) take the transparent index 255, and the rest take their colour-cube
      // index.
      row[static_cast<size_t>(x)] = static_cast<GifPixelType>(p.a == 0 ? 255 : GifIndex(p));
    }
    if (EGifPutLine(gif, row.data(), s.width) != GIF_OK) Broken("EGifPutLine");
  }
  // Closing writes the GIF trailer and frees the giflib state. The colour map is freed afterwards.
  if (EGifCloseFile(gif, &error) != GIF_OK) Broken("EGifCloseFile");
  GifFreeMapObject(map);
  return out;
}

// The thumbnail as the preview generator makes it from picture bytes.
Result<PictureThumbnail> PicturePath(const std::string& bytes) {
  // The span views the caller's string without copying it, and the decoder reads it only during
  // the call below.
  const std::span<const uint8_t> b(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  // This is the same callback route as in the memory test: DecodeRows feeds the picture's rows
  // into the sink that RenderThumbnailByRows supplies.
  return RenderThumbnailByRows([&](imaging::RowSink& sink) { return imaging::DecodeRows(b, 0, sink); });
}

// One recorded case: its name, a maker for the picture bytes, the hex SHA-256 of the thumbnail
// PNG, and the expected perceptual hash string.
struct Golden {
  const char* name;
  std::function<std::string()> make;
  const char* png_sha256;
  const char* perceptual_hash;
};

TEST(ThumbnailGolden, OrdinaryPicturesKeepTheirThumbnailsAndHashes) {
  using A = Alpha;
  // Short names for the libpng colour types, used positionally in the PngSpec initialisers below.
  constexpr int kGrey = PNG_COLOR_TYPE_GRAY, kGreyA = PNG_COLOR_TYPE_GRAY_ALPHA, kRgb = PNG_COLOR_TYPE_RGB,
                kRgbA = PNG_COLOR_TYPE_RGB_ALPHA, kPal = PNG_COLOR_TYPE_PALETTE;
  // Each helper wraps a spec in a lambda that captures it by value, so a picture is made only when
  // the loop reaches its case.
  auto png = [](PngSpec s) { return [s] { return MakePng(s); }; };
  auto jpeg = [](JpegSpec s) { return [s] { return MakeJpeg(s); }; };
  auto tiff = [](TiffSpec s) { return [s] { return MakeTiff(s); }; };
  auto gif = [](GifSpec s) { return [s] { return MakeGif(s); }; };
  // Specs are aggregate-initialised in field order. For example, png({200, 150, kGrey, 8, false,
  // true}) is non-interlaced with a tRNS key, and jpeg({400, 300, 3, false, 2, 2, 85, 6}) carries
  // Exif orientation 6.
  const Golden cases[] = {
      {"png grey 1-bit", png({640, 200, kGrey, 1}),
       "2c1421b65887a5377d1cf784d3d29dffa8775a3623ee920451272e4f3936c690",
       "0000224414280011081008970817003f003f007f03df1fef7e3ffdbffdfffdbf"},
      {"png grey 2-bit", png({300, 300, kGrey, 2}),
       "566d9ebfe4b9b824a1c0c973b99c461f47590c3ded2ba0832c7ec4f54894f41b",
       "80000002818110000181019f000300ff00ff1fff03dbbdbfffffdbdfe7ffffff"},
      {"png grey 4-bit", png({130, 77, kGrey, 4}),
       "a70b7e837185ab6b5130acd42ce2adbba90e3fb6fefc21006e442cd53b7657ab",
       "0000018243c243c243c203c703cf02ff00bf0bff57ff9fff5ffbeff77ffffbcf"},
      {"png grey 8-bit", png({800, 600, kGrey, 8}),
       "bef0f6d300b2377d695893c3a1e38b62648266849a7bb392f090a6738db189a9",
       "01810002025d00000003020f001f00bf01ff05ff2bff05bf7ffffbffedff4e7f"},
      {"png grey 16-bit tall", png({500, 700, kGrey, 16}),
       "4458ea77bd50c38864d1d7571ad1ab740326c29efa9772563fd1a13ea1988947",
       "0088000800078242000701ab15ff017f01ff13ff1dff6affae7f5fffdfff77ff"},
      {"png grey key", png({200, 150, kGrey, 8, false, true}),
       "15c0fc283f994c0e7b27b78a9c79056ff0cf13ab306b5d6e818acaa1847fcd9a",
       "042200100003018301cf03be03be077d0fff5cfb7bf7fbf7b7dff65fefbe9f7d"},
      {"png rgb 8-bit", png({1024, 300, kRgb, 8}),
       "ecbcf77e8673c1eb56bffee71ece21e2a6e46c4b086ce178cb0255a4d9449643",
       "00200045002400080035003f0057003f007f07ff0fff7c3f6fffbfff7ffffbff"},
      {"png rgb 16-bit", png({257, 513, kRgb, 16}),
       "f448d29305966a470d06e4dc0dc540c9011e4d0fa2e49592abd83b83f1592fbf",
       "000000000811200e000e01f7047f03bf0bff1fff1fff1dbf77ff5fff7fff77ff"},
      {"png rgb key", png({100, 100, kRgb, 8, false, true}),
       "d54774bdaa2ae524a2a9b9a5562b5ebf4e1042aa936cca8c49f9722bedefb201",
       "0001000101c907c707c7073f073f073f58ff38ffe7fea7fee7fe33c93ff9bfc7"},
      {"png palette 1-bit", png({513, 40, kPal, 1}),
       "de7c4716569ddf536eff85df40cb8f524aa2860220de4753550f1e1772e6bf54",
       "a17a5e85c71cb2495e855e85b24978e15e84a17a38e36db6a17aa17a4db4e718"},
      {"png palette 2-bit", png({64, 64, kPal, 2}),
       "dba178e79c0aa1a0a61666da7d5e8af40dac50cb58c02c5b2bec86b12db1f409",
       "49b6ad8a55f4c5d42968926d3a23ee13c73d7f07ed13413ff8ff38cbccef6eff"},
      {"png palette 4-bit", png({600, 450, kPal, 4}),
       "1226f9b270db84c801b91b5ae8b905f2d305e5137942bc6b15ca991726f34b7d",
       "215b21ff6cdfb90c42798bbbd30cea5a4e8a3c72773f1696e69d7dfff16dd2da"},
      {"png palette 8-bit tall", png({350, 900, kPal, 8}),
       "35b4317c207a598945374c93136d3ea950f6fc3b0062dd89ed4bfb51ab1c91e9",
       "79c04f64ca2897e78fd5fbb1dfb2171f8145a66e833be03fff5403df8d1ea3a1"},
      {"png palette 8-bit alphas", png({700, 500, kPal, 8, false, true}),
       "595311993dd3684d1b508fdcae17bccedf13eb8a24b28a4818ce3e9b3a0b5c6a",
       "eb4b0e3c7ee1b8798fd2c53e696fbaca34de32dd558dc04390fbacbfad7d6708"},
      {"png palette 4-bit alphas tall", png({200, 2600, kPal, 4, false, true}),
       "5191af8ce876e90558c61716fe257dbf69ed063c76b7c2d52d9dbd1810090d48",
       "eecff2c63f46f95c89efa5ef7a6b1b0347a245f362b8cdf3dc4e93562e0d9555"},
      {"png grey alpha 8-bit", png({400, 400, kGreyA, 8, false, false, A::kSoft}),
       "7494b6aa0b56be9c6352a15440ff5f9382c697dedffbc811bc21dfc62046df2c",
       "200028000000002200010199005f00ff037f13ff0eff6fff6fffffffffddfe7f"},
      {"png grey alpha 16-bit", png({900, 200, kGreyA, 16, false, false, A::kHoles}),
       "ac8831d1275b7b0f650a0c32676253bd7515d3c151b4206213dfbc8c3d41ae3a",
       "003101a1020f081e0427146f007704ff17df0bff7fbf37ffffbfdefffef7de7f"},
      {"png rgba 512", png({512, 512, kRgbA, 8, false, false, A::kSoft}),
       "4bc58ee5a37752b3b26c5f34812fd3b081fd29be0175ab14cd4da3a30a894a4e",
       "08010040018402450247018f002f00bf03ff0fff03df5f7fcbff3ffffffffaff"},
      {"png rgba 16-bit", png({1100, 700, kRgbA, 16, false, false, A::kSoft}),
       "8178eea5229bc5f88440c579dd1d3931a3c6761a038d1af68df7d703ef9ae76b",
       "0000000600300845043b009f02df06ff0eff0fff1dff1fff1fffbbefbfef8f7f"},
      {"png rgba opaque tall", png({320, 4000, kRgbA, 8}),
       "fda80ca94c3e3bbf316abd38c23311b058de192fb168191217c1cf5bf3c03d13",
       "00a300440183002800030007003f007f07ff00ff03df2bff3fffd9ffebfffdff"},
      {"png rgba last pixel", png({300, 3000, kRgbA, 8, false, false, A::kLastPixel}),
       "4904c46164fcedb0fc5bdb2ec54cb24fbe16b8c0c74199326eeb8ba464b00279",
       "024200100181243c0243002f0187001f07ff09bf07ff1bdfdfff7ffeffffefff"},
      {"png rgba lower alpha tall", png({400, 2500, kRgbA, 8, false, false, A::kLowerSoft}),
       "f664f613c16be8317e25da6d0d8b6408d7fc0789a15767440cbe0c022db09a80",
       "02490001008000150186281b00df033f0cff13ff99b75fffdf7f2dfff7ebb9b7"},
      {"png rgba holes tall", png({256, 3000, kRgbA, 8, false, false, A::kHoles}),
       "5ec4a3d62132222e2374aa1e4c943d2f38f8d0f9c4204934b319922e2ef08eaa",
       "020000000101002d0253007f0bbe07be23be47ff3fff4befabefebefbb6ffbff"},
      {"png adam7 rgba", png({333, 222, kRgbA, 8, true, false, A::kSoft}),
       "d0d91725eb6fbe08f7daef8bde519115e31f8ee1983b4e99f991cf34f64b4578",
       "000205a80002000005a8018f01af000f003f01cf03ffbfff9fffbffffdbff27f"},
      {"png adam7 palette", png({700, 333, kPal, 8, true}),
       "1ab2dc98aa67ac8748cad130813c1f4801a8145a9d82a91a413a3251f45f751e",
       "c17042297a7e6e628ce66685b919f68cf196210f39bddae1e03c26cff7639f08"},
      {"png adam7 grey 16-bit tall", png({180, 1200, kGrey, 16, true}),
       "f213b8064fc112852939551eba024a2d978310f130cc4c9990c04a4b64711cbf",
       "01800420100a0201000501e720ff02ff0aff23ff37effdfffcbfffff77eefbdf"},
      {"png 1 x 1", png({1, 1, kRgb, 8}),
       "118ad7c33ae69bdf3d61ac60f12a7198627fd2cad1ce80b8dc61e253f095684a",
       "0000000000000000000000000000000000000000000000000000000000000000"},
      {"png 513 x 1", png({513, 1, kRgb, 8}),
       "c56fd9c644408c9f1c485c5559ba91681440fa4e0686f5dd5fb5f6551b35b657",
       "2185218521852185218521852185218521852185218521852185218521852185"},
      {"png 3 x 5000", png({3, 5000, kRgbA, 8, false, false, A::kSoft}),
       "a04a2d0e882d51e7bdfaaebc0fd2c0f14bae5a1c01c59cf2381bbc5b98b9cd1a",
       "000000000000001f003f007f007f007f007f0fffffffffff003fffffffffffff"},
      {"jpeg baseline", jpeg({800, 533, 3}),
       "e4dd626dbbba738122d73cde6e9a866d415480e5c1b48ad81b69a476412a9556",
       "00100181005100160017024f007700ff05bf0a7f3fff17ffbffffbfffbffc5ff"},
      {"jpeg grey tall", jpeg({200, 1400, 1}),
       "219037a958e796cecd6522db0b90ff177391dc200aa9a65426f0f941c354e27f",
       "92490180124b000002490183043700ff01ff05ff09bf7bff57efffffbbdf6dbf"},
      {"jpeg progressive 4:4:4", jpeg({640, 480, 3, true, 1, 1, 75}),
       "2094d9e4400ad927fc2179353d54559f1fb36e5451d804aabc39ecc8bf1c07aa",
       "00280244002800130010009f003f007f00ff03ff0bfff7ffefffebfff5fff7ff"},
      {"jpeg progressive tall", jpeg({300, 2000, 3, true}),
       "cb751bc22ecf6093af830fcbad10d2fed40601e6570ad7059a5c595df230c0ac",
       "04248000024242430042001f003f00ff107f07ff1e7f5bdfbdbfdbdb7e7e7fff"},
      {"jpeg 4:2:2 odd size", jpeg({511, 377, 3, false, 2, 1, 90}),
       "47e7df60c4d7be5591390e0bbd09647a5abba9504a1665a84aea600ae9a1d971",
       "081b0000081b181b00050187027f00af007f02ff15bf27ff5dbffdbf2fffb7ff"},
      {"jpeg cmyk", jpeg({600, 400, 4}),
       "b526c3873b4b10f9b0131d54b4408d38307e5eb0d39e192bb9d9109c7d049fe7",
       "fffefffe83d4fff8ffe0fa00f740fcc07b80f700eee000000000de00a0000020"},
      {"jpeg turned", jpeg({400, 300, 3, false, 2, 2, 85, 6}),
       "c6b8ced2f255e87a76ad9f207820635162b173bad4d78d6c460ff28c5a19e9bf",
       "a808f000d800ba00d800f500fe00fe25ff25ff80f7c0efc8ffc0efe8ffe0fff8"},
      {"tiff strips lzw", tiff({700, 300, TiffColour::kRgb, 8, COMPRESSION_LZW}),
       "6b111a364ff47f638f4b9afbbd4edc9387062f65ebff9279947b5324573ca66b",
       "018001a1000000060003000f007f035f077f01ff0fff7bff7fff5fff7ffbfe5f"},
      {"tiff grey 16-bit deflate", tiff({256, 1000, TiffColour::kGrey, 16, COMPRESSION_ADOBE_DEFLATE}),
       "6b714d3a8b4f5733456440bdecfe91f7d9a1393a4d44f0c51856afe7e152a2cd",
       "00000000500e000008170197027f03bf00ff0fff0fff67ffffff75bf8ffffe6f"},
      {"tiff tiles rgba", tiff({530, 410, TiffColour::kRgba, 8, COMPRESSION_NONE, false, 64}),
       "6b6b5c755bfab70bff68ec0f5920dfb633c4a370a420a356e0eefd11f6d628ad",
       "0002400401000002025d01a5007f025f02ff05ff07ff5e7f4ffffbffffdff7ef"},
      {"tiff planar packbits", tiff({480, 640, TiffColour::kRgb, 8, COMPRESSION_PACKBITS, true}),
       "5971cdc683667f81664276b85e41b464e93fc2dc2b95072b3848d8e2c5cb0ccf",
       "00440046000a0001004705a7001f003f02ff087f15ff6fff8fff5fff77ff7fff"},
      {"tiff planar tiles premultiplied",
       tiff({600, 200, TiffColour::kRgba, 8, COMPRESSION_LZW, true, 32, true}),
       "8bc26b7ecc9547e87738b776781086d8d1453182ba15bc76b26b2b11ed0b89e9",
       "0000680300020000002f01ff001f007f077f18af1fff3fff003f4fff5fff9fff"},
      {"tiff bilevel", tiff({1000, 100, TiffColour::kBilevel, 1, COMPRESSION_PACKBITS}),
       "1789c3d6d9554cd642307f8993f3b6bbd1c32f36288d7e440fcecc76b2fc6006",
       "fbdffbfdffebffabf7b8f7bbff80ffe0fd00fe00c020e00011804a4800120020"},
      {"tiff palette", tiff({300, 300, TiffColour::kPalette}),
       "3092f7bbd925c7636218124138666d391597da46877fae1e5695ce3d4aeb700a",
       "2c3caacb472681da01def41baa2f0a78e6cca593d7946722a9a3d5fe824dcbc1"},
      {"gif", gif({640, 480}),
       "9c83dace0cc0242af23e4b1502a5569eff3e0bf86f45cb4e09a54379d230caf6",
       "00280244002800130010009f001f00ff00ff03ff03fff7ffefffebfff5fff7ff"},
      {"gif interlaced", gif({300, 500, true}),
       "dbc1dd5440005a245c2168dc50f5bb2f274c8e5338def1c57632dfb1f95c2cd3",
       "000000010242000324240197101f00ff001f3e7f1fdf5bdf5fffdbffdfffffff"},
      {"gif transparent", gif({800, 200, false, true}),
       "7e6f31a1627813e40ad2d30cf8df04763df76597345324874b5a18106948c7f6",
       "001601800021001d024c025f005f01ff01fe85ff0abf97bf4e7d7fffd57feeff"},
      {"gif interlaced transparent tall", gif({120, 2400, true, true}),
       "7ba1f37cf610d3b9179ceadcddf4e930b6fc43b2aa2fd339c9f6d95bb8853c2b",
       "000a03c4001603e7000e001f043807ff07ff93ff1fcf7fff6fff1ff8be7ddfff"},
  };
  for (const Golden& c : cases) {
    // Tags every failure message below with the case's name.
    SCOPED_TRACE(c.name);
    auto thumb = PicturePath(c.make());
    // ASSERT returns from the whole test, so a case that yields no thumbnail stops the remaining
    // cases from running.
    ASSERT_TRUE(thumb) << thumb.error().message();
    // Hashes the PNG bytes exactly, so any change in encoding, filtering or pixel values changes
    // the digest.
    const std::string sha = hashing::SHA256(thumb->png);
    // Both values are checked in one expectation, so a mismatch prints the current digest and hash
    // together for that case.
    EXPECT_TRUE(sha == c.png_sha256 && thumb->perceptual_hash == c.perceptual_hash)
        << "now " << sha << " " << thumb->perceptual_hash;
  }
}

}  // namespace
}  // namespace nuvra::preview
