#include "imaging/bmp.h"

#include "imaging/decode.h"

#include <algorithm>
#include <array>
#include <bit>
#include <vector>

#include <fmt/format.h>

namespace nuvra::imaging {
namespace {

constexpr uint32_t kRGB = 0;
constexpr uint32_t kRle8 = 1;
constexpr uint32_t kRle4 = 2;
constexpr uint32_t kBitFields = 3;
constexpr uint32_t kAlphaBitFields = 6;
constexpr size_t kFileHeader = 14;

uint16_t U16(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}
uint32_t U32(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint32_t>(b[at]) | (static_cast<uint32_t>(b[at + 1]) << 8) |
         (static_cast<uint32_t>(b[at + 2]) << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

// One colour component under a bit mask, widened to 8 bits.
struct Channel {
  uint32_t mask = 0;
  int shift = 0;
  uint32_t max = 0;

  explicit Channel(uint32_t m = 0) : mask(m) {
    if (m == 0) return;
    shift = std::countr_zero(m);
    max = m >> shift;
  }
  uint8_t Of(uint32_t v) const {
    if (max == 0) return 0;
    return static_cast<uint8_t>((static_cast<uint64_t>((v & mask) >> shift) * 255 + max / 2) / max);
  }
};

struct Layout {
  int64_t width = 0;
  int64_t height = 0;
  bool top_down = false;
  int bpp = 0;
  uint32_t compression = kRGB;
  uint32_t header_size = 0;
  uint32_t pixel_offset = 0;
  uint32_t colors_used = 0;
  Channel r, g, b, a;
  bool has_alpha = false;

  bool RunLength() const { return compression == kRle8 || compression == kRle4; }
};

using Palette = std::array<std::array<uint8_t, 3>, 256>;

Error Bad(std::string_view what) { return Error::Corruption(fmt::format("bmp: {}", what)); }

Result<Layout> ReadLayout(std::span<const uint8_t> bytes) {
  if (bytes.size() < kFileHeader + 4 || bytes[0] != 'B' || bytes[1] != 'M') return Fail(Bad("not a bitmap"));
  Layout l;
  l.pixel_offset = U32(bytes, 10);
  l.header_size = U32(bytes, kFileHeader);
  if (l.header_size != 12 && (l.header_size < 40 || l.header_size > 124)) {
    return Fail(Bad(fmt::format("unsupported header size {}", l.header_size)));
  }
  if (bytes.size() < kFileHeader + l.header_size) return Fail(Bad("truncated header"));
  if (l.header_size == 12) {
    l.width = U16(bytes, 18);
    l.height = U16(bytes, 20);
    l.bpp = U16(bytes, 24);
  } else {
    l.width = static_cast<int32_t>(U32(bytes, 18));
    const int64_t h = static_cast<int32_t>(U32(bytes, 22));
    l.top_down = h < 0;
    l.height = h < 0 ? -h : h;
    l.bpp = U16(bytes, 28);
    l.compression = U32(bytes, 30);
    l.colors_used = U32(bytes, 46);
  }
  switch (l.bpp) {
    case 1: case 4: case 8: case 16: case 24: case 32: break;
    default: return Fail(Bad(fmt::format("unsupported bit depth {}", l.bpp)));
  }
  const bool fields = l.compression == kBitFields || l.compression == kAlphaBitFields;
  const bool runs = (l.compression == kRle8 && l.bpp == 8) || (l.compression == kRle4 && l.bpp == 4);
  if (l.compression != kRGB && !runs && !(fields && (l.bpp == 16 || l.bpp == 32))) {
    return Fail(Bad(fmt::format("unsupported compression {}", l.compression)));
  }
  // The format defines run-length rows only bottom-up.
  if (runs && l.top_down) return Fail(Bad("top-down run-length bitmap"));
  if (fields) {
    // Masks follow a 40-byte header, or sit inside a longer one.
    const size_t at = kFileHeader + 40;
    const size_t count = l.compression == kAlphaBitFields || l.header_size >= 56 ? 4 : 3;
    if (bytes.size() < at + 4 * count) return Fail(Bad("truncated bit masks"));
    l.r = Channel(U32(bytes, at));
    l.g = Channel(U32(bytes, at + 4));
    l.b = Channel(U32(bytes, at + 8));
    if (count == 4) l.a = Channel(U32(bytes, at + 12));
    l.has_alpha = l.a.mask != 0;
  } else if (l.bpp == 16) {
    l.r = Channel(0x7C00);
    l.g = Channel(0x03E0);
    l.b = Channel(0x001F);
  }
  return l;
}

// The colour table sits between the headers (and masks) and the pixels;
// entries it does not hold read as black.
Palette ReadPalette(std::span<const uint8_t> bytes, const Layout& l) {
  Palette palette{};
  if (l.bpp > 8) return palette;
  const size_t entry = l.header_size == 12 ? 3 : 4;
  size_t at = kFileHeader + l.header_size;
  if (l.header_size == 40 && l.compression == kBitFields) at += 12;
  size_t count = size_t{1} << l.bpp;
  if (l.colors_used != 0 && l.colors_used < count) count = l.colors_used;
  for (size_t i = 0; i < count; ++i) {
    const size_t p = at + i * entry;
    if (p + 3 > l.pixel_offset || p + 3 > bytes.size()) break;
    palette[i] = {bytes[p + 2], bytes[p + 1], bytes[p]};
  }
  return palette;
}

Result<Image> DecodeUncompressed(std::span<const uint8_t> bytes, const Layout& l) {
  const uint64_t stride = (static_cast<uint64_t>(l.width) * static_cast<uint64_t>(l.bpp) + 31) / 32 * 4;
  if ((bytes.size() - l.pixel_offset) / stride < static_cast<uint64_t>(l.height)) {
    return Fail(Bad("pixel data truncated"));
  }
  const Palette palette = ReadPalette(bytes, l);
  Image img = Image::Make(static_cast<int>(l.width), static_cast<int>(l.height));
  for (int64_t row = 0; row < l.height; ++row) {
    const uint8_t* src = bytes.data() + l.pixel_offset + static_cast<size_t>(row) * stride;
    const int y = static_cast<int>(l.top_down ? row : l.height - 1 - row);
    uint8_t* dst = img.At(0, y);
    for (int64_t x = 0; x < l.width; ++x, dst += 4) {
      uint8_t r = 0, g = 0, b = 0, a = 255;
      switch (l.bpp) {
        case 1: case 4: case 8: {
          const uint64_t bit = static_cast<uint64_t>(x) * l.bpp;
          const int shift = 8 - l.bpp - static_cast<int>(bit % 8);
          const unsigned index = (src[bit / 8] >> shift) & ((1u << l.bpp) - 1);
          r = palette[index][0];
          g = palette[index][1];
          b = palette[index][2];
          break;
        }
        case 24:
          b = src[3 * x];
          g = src[3 * x + 1];
          r = src[3 * x + 2];
          break;
        case 16: {
          const uint32_t v = static_cast<uint32_t>(src[2 * x] | (src[2 * x + 1] << 8));
          r = l.r.Of(v);
          g = l.g.Of(v);
          b = l.b.Of(v);
          if (l.has_alpha) a = l.a.Of(v);
          break;
        }
        case 32: {
          const uint8_t* p = src + 4 * x;
          if (l.compression == kRGB) {
            b = p[0];
            g = p[1];
            r = p[2];
          } else {
            const uint32_t v = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                               (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
            r = l.r.Of(v);
            g = l.g.Of(v);
            b = l.b.Of(v);
            if (l.has_alpha) a = l.a.Of(v);
          }
          break;
        }
      }
      dst[0] = static_cast<uint8_t>((r * a + 127) / 255);
      dst[1] = static_cast<uint8_t>((g * a + 127) / 255);
      dst[2] = static_cast<uint8_t>((b * a + 127) / 255);
      dst[3] = a;
    }
  }
  return img;
}

// BI_RLE8 and BI_RLE4: two-byte codes, either a run (a count, then one
// index, or two alternating 4-bit ones) or an escape (0, then 0 = end of
// line, 1 = end of bitmap, 2 = delta with dx and dy bytes, n >= 3 =
// absolute run of n indices padded to a 16-bit boundary).
//
// Pixels the stream never writes (skipped by a delta, or left by an early
// end of line or of bitmap) stay transparent, as browsers leave them. Runs
// past a row's end are clipped, never wrapped into the next row, and what
// lies past the last row is dropped. A stream that runs out before it has
// reached every row fails, as a cut uncompressed bitmap does; one that ends
// right after the last pixel without its end codes is whole.
Result<Image> DecodeRunLength(std::span<const uint8_t> bytes, const Layout& l) {
  const Palette palette = ReadPalette(bytes, l);
  Image img = Image::Make(static_cast<int>(l.width), static_cast<int>(l.height));
  const bool nibbles = l.compression == kRle4;
  const int64_t width = l.width;
  size_t at = l.pixel_offset;
  int64_t x = 0;    // at most width: further pixels of the row are dropped
  int64_t row = 0;  // counted from the bottom
  auto advance = [&](int64_t n) { x = std::min(width, x + n); };
  // Writes `count` pixels from x on, clipped to the row; index_of(i) is the
  // i-th pixel's index.
  auto put = [&](int64_t count, auto index_of) {
    const int64_t n = std::min(count, width - x);
    for (int64_t i = 0; i < n; ++i) {
      uint8_t* dst = img.At(static_cast<int>(x + i), static_cast<int>(l.height - 1 - row));
      const auto& c = palette[index_of(i)];
      dst[0] = c[0];
      dst[1] = c[1];
      dst[2] = c[2];
      dst[3] = 255;
    }
    advance(count);
  };
  while (row < l.height) {
    if (bytes.size() - at < 2) {
      if (row == l.height - 1 && x == width) break;
      return Fail(Bad("pixel data truncated"));
    }
    const unsigned count = bytes[at], value = bytes[at + 1];
    at += 2;
    if (count > 0) {
      put(count, [&](int64_t i) { return nibbles ? (i % 2 == 0 ? value >> 4 : value & 0x0F) : value; });
      continue;
    }
    switch (value) {
      case 0:
        x = 0;
        ++row;
        break;
      case 1:
        return img;
      case 2:
        if (bytes.size() - at < 2) return Fail(Bad("pixel data truncated"));
        advance(bytes[at]);
        row += bytes[at + 1];
        at += 2;
        break;
      default: {
        const size_t data = nibbles ? (value + 1) / 2 : value;
        if (bytes.size() - at < data) return Fail(Bad("pixel data truncated"));
        const uint8_t* src = bytes.data() + at;
        put(value, [&](int64_t i) -> unsigned {
          return nibbles ? (i % 2 == 0 ? src[i / 2] >> 4 : src[i / 2] & 0x0F) : src[i];
        });
        at = std::min(bytes.size(), at + data + data % 2);
        break;
      }
    }
  }
  return img;
}

}  // namespace

Result<BmpSize> ReadBmpSize(std::span<const uint8_t> bytes) {
  auto l = ReadLayout(bytes);
  if (!l) return Fail(l.error());
  return BmpSize{l->width, l->height};
}

Result<Image> DecodeBmp(std::span<const uint8_t> bytes) {
  auto lr = ReadLayout(bytes);
  if (!lr) return Fail(lr.error());
  const Layout& l = *lr;
  if (l.width < 1 || l.height < 1) return Fail(Bad(fmt::format("invalid size {}x{}", l.width, l.height)));
  if (l.width * l.height > kMaxDecodePixels) {
    return Fail(Error(fmt::format("Image is too large to decode ({}x{})", l.width, l.height)));
  }
  if (l.pixel_offset > bytes.size()) return Fail(Bad("pixel data truncated"));
  // A few bytes of runs may claim the whole picture: its raster is bounded
  // by the pixel limit above, and reserved by whole decodes like any other.
  return l.RunLength() ? DecodeRunLength(bytes, l) : DecodeUncompressed(bytes, l);
}

}  // namespace nuvra::imaging
