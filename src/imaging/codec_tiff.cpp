// TIFF through libtiff, from memory: the first directory, rendered by
// libtiff's RGBA interface, which gives associated (premultiplied) alpha.
// The row decode makes the whole decode's one call of that interface, with
// put routines of its own that take each decoded strip (or row of tiles) as
// it comes instead of a raster of the whole picture. libtiff keeps one strip
// buffer through that call, and a strip it cannot read (in a cut file) leaves
// the one before in it, which it puts again: the row decode reads whatever
// the whole decode reads, to the same pixels.
#include <tiffio.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <mutex>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "imaging/codecs.h"
#include "imaging/decode.h"
#include "imaging/memory_reserve.h"

namespace nuvra::imaging::codecs {
namespace {

struct Memory {
  std::span<const uint8_t> bytes;
  toff_t off = 0;
};

tsize_t ReadFn(thandle_t h, tdata_t buf, tsize_t size) {
  auto* m = static_cast<Memory*>(h);
  if (size <= 0 || m->off >= m->bytes.size()) return 0;
  const size_t n = std::min(static_cast<size_t>(size), static_cast<size_t>(m->bytes.size() - m->off));
  std::memcpy(buf, m->bytes.data() + m->off, n);
  m->off += n;
  return static_cast<tsize_t>(n);
}
tsize_t WriteFn(thandle_t, tdata_t, tsize_t) { return 0; }
toff_t SeekFn(thandle_t h, toff_t off, int whence) {
  auto* m = static_cast<Memory*>(h);
  toff_t base = 0;
  if (whence == SEEK_CUR) base = m->off;
  if (whence == SEEK_END) base = m->bytes.size();
  m->off = base + off;
  return m->off;
}
int CloseFn(thandle_t) { return 0; }
toff_t SizeFn(thandle_t h) { return static_cast<Memory*>(h)->bytes.size(); }
int MapFn(thandle_t, tdata_t*, toff_t*) { return 0; }
void UnmapFn(thandle_t, tdata_t, toff_t) {}

struct TiffCloser {
  void operator()(TIFF* t) const { TIFFClose(t); }
};

// libtiff prints its warnings and errors unless told not to; the failure
// itself reaches us as a return value.
void Quiet() {
  static std::once_flag once;
  std::call_once(once, [] {
    TIFFSetErrorHandler(nullptr);
    TIFFSetWarningHandler(nullptr);
  });
}

std::unique_ptr<TIFF, TiffCloser> Open(Memory* m) {
  Quiet();
  return std::unique_ptr<TIFF, TiffCloser>(
      TIFFClientOpen("memory", "rm", m, ReadFn, WriteFn, SeekFn, CloseFn, SizeFn, MapFn, UnmapFn));
}

struct RGBAImageEnd {
  void operator()(TIFFRGBAImage* img) const { TIFFRGBAImageEnd(img); }
};

// A strip or tile may decode to this many bytes whatever the picture:
// scanners and GIS writers store small pictures in one large tile (a
// 1400 x 300 page of words in one 2048 x 2048 tile of RGB, 12 MiB).
constexpr uint64_t kAnyUnitBytes = uint64_t{64} << 20;
// No strip or tile may decode to more than a whole picture of the largest
// size does (as RGBA).
constexpr uint64_t kMostUnitBytes = 4 * static_cast<uint64_t>(kMaxDecodePixels);

// a * b, or the largest value when that overflows: counts taken from a
// directory may be anything.
uint64_t Times(uint64_t a, uint64_t b) {
  uint64_t product = 0;
  return __builtin_mul_overflow(a, b, &product) ? UINT64_MAX : product;
}

// libtiff decodes each strip or tile whole into a buffer of its own before
// its pixels reach us, at the size the directory gives it: a 256 x 256
// picture stored as one 32768 x 32768 tile would take 4 GiB, filled from a
// few megabytes of file, and 16 samples of 16 bits make a tile eight times
// the size of one of RGBA. A strip or tile that decodes to more than
// kMostUnitBytes, or to more than kAnyUnitBytes while it holds more than
// four times the pixels the picture needs of it, is refused before libtiff
// allocates it. Otherwise its size in bytes as libtiff's RGBA interface
// holds it: its rows of every sample (a YCbCr one counted upsampled, as
// libtiff decodes a JPEG-compressed one), and for a picture stored by planes
// one unit of each of three planes, four with alpha (counted as four).
Result<uint64_t> CheckUnits(TIFF* tif) {
  uint32_t width = 0, height = 0;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
  uint16_t samples = 1, bits = 1, planar = PLANARCONFIG_CONTIG;
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
  const bool tiled = TIFFIsTiled(tif) != 0;
  uint32_t unit_width = width, unit_height = 0;
  if (tiled) {
    TIFFGetField(tif, TIFFTAG_TILEWIDTH, &unit_width);
    TIFFGetField(tif, TIFFTAG_TILELENGTH, &unit_height);
  } else {
    // libtiff sizes a strip of more rows than the picture by the picture.
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &unit_height);
    unit_height = std::min(unit_height, height);
  }
  const bool by_planes = planar == PLANARCONFIG_SEPARATE && samples > 1;
  const uint64_t row_bits = Times(Times(unit_width, by_planes ? 1 : samples), bits);
  const uint64_t bytes = Times(Times(row_bits / 8 + (row_bits % 8 != 0), unit_height), by_planes ? 4 : 1);
  const uint64_t pixels = uint64_t{unit_width} * unit_height;
  const uint64_t needed = uint64_t{std::min(unit_width, width)} * std::min(unit_height, height);
  const char* unit = tiled ? "tile" : "strip";
  if (bytes > kAnyUnitBytes && pixels / 4 > needed) {
    return Fail(Error::Corruption(fmt::format("tiff: a {}x{} {} is far larger than its {}x{} picture", unit_width,
                                              unit_height, unit, width, height)));
  }
  if (bytes > kMostUnitBytes) {
    return Fail(Error::Corruption(fmt::format("tiff: a {}x{} {} of {} samples of {} bits is too large to decode",
                                              unit_width, unit_height, unit, samples, bits)));
  }
  return bytes;
}

// The decoded strips or tiles of one row of them, gathered for the sink.
struct Band {
  RowSink* sink = nullptr;
  uint32_t width = 0;
  uint32_t capacity = 0;         // rows the band may hold
  std::vector<uint32_t> pixels;  // capacity rows of width pixels
  uint32_t top = 0;              // the picture row of the band's first row
  uint32_t next = 0;             // the next row the sink expects
  bool mirror = false;           // stored right to left
  bool fault = false;            // libtiff's calls were not as expected
  tileContigRoutine contig = nullptr;
  tileSeparateRoutine separate = nullptr;

  // Where the put routine should write w x h pixels at (x, y), rows
  // `w + toskew` pixels apart: in the band, whose rows are width apart.
  // Null (and a fault) for anything but the next band's strips or tiles,
  // left to right, which is how libtiff gives them.
  uint32_t* Place(uint32_t x, uint32_t y, uint32_t w, uint32_t h, int32_t toskew) {
    if (x == 0 && !fault) {
      fault = y != next;
      top = y;
    }
    fault = fault || y != top || x > width || w > width - x || h > capacity || int64_t{w} + toskew != width;
    return fault ? nullptr : pixels.data() + x;
  }

  // After the band's last strip or tile, its rows go to the sink.
  void Placed(uint32_t x, uint32_t w, uint32_t h) {
    if (x + w != width) return;
    for (uint32_t r = 0; r < h; ++r) {
      uint32_t* row = pixels.data() + size_t{r} * width;
      if (mirror) std::reverse(row, row + width);
      sink->Row(static_cast<int>(top + r), reinterpret_cast<const uint8_t*>(row));
    }
    next = top + h;
  }
};

// libtiff's RGBA state and the band its put routines write to. They get the
// state's address, which is this object's.
struct BandedImage {
  TIFFRGBAImage rgba{};
  Band* band = nullptr;
};
static_assert(std::is_standard_layout_v<BandedImage>);

Band& BandOf(TIFFRGBAImage* img) { return *reinterpret_cast<BandedImage*>(img)->band; }

// libtiff offsets the raster it was given to the strip's or tile's place
// in a whole picture; the band places it instead.
void PutContig(TIFFRGBAImage* img, uint32_t*, uint32_t x, uint32_t y, uint32_t w, uint32_t h, int32_t fromskew,
               int32_t toskew, unsigned char* pp) {
  Band& band = BandOf(img);
  if (uint32_t* at = band.Place(x, y, w, h, toskew)) {
    band.contig(img, at, x, y, w, h, fromskew, toskew, pp);
    band.Placed(x, w, h);
  }
}

void PutSeparate(TIFFRGBAImage* img, uint32_t*, uint32_t x, uint32_t y, uint32_t w, uint32_t h, int32_t fromskew,
                 int32_t toskew, unsigned char* r, unsigned char* g, unsigned char* b, unsigned char* a) {
  Band& band = BandOf(img);
  if (uint32_t* at = band.Place(x, y, w, h, toskew)) {
    band.separate(img, at, x, y, w, h, fromskew, toskew, r, g, b, a);
    band.Placed(x, w, h);
  }
}

}  // namespace

Result<Size> TiffSize(std::span<const uint8_t> bytes) {
  Memory m{bytes};
  auto tif = Open(&m);
  if (!tif) return Fail(Error::Corruption("tiff: invalid header"));
  uint32_t width = 0, height = 0;
  if (!TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &width) || !TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &height)) {
    return Fail(Error::Corruption("tiff: no picture size"));
  }
  return Size{width, height};
}

Result<Image> TiffDecode(std::span<const uint8_t> bytes) {
  Memory m{bytes};
  auto tif = Open(&m);
  if (!tif) return Fail(Error::Corruption("tiff: invalid header"));
  if (auto unit = CheckUnits(tif.get()); !unit) return Fail(unit.error());
  uint32_t width = 0, height = 0;
  TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &height);
  Image img = Image::Make(static_cast<int>(width), static_cast<int>(height));
  // Each pixel is one 32-bit word with red in its low byte: on a
  // little-endian machine that is the bytes red, green, blue, alpha.
  static_assert(std::endian::native == std::endian::little);
  if (!TIFFReadRGBAImageOriented(tif.get(), width, height, reinterpret_cast<uint32_t*>(img.pix.data()),
                                 ORIENTATION_TOPLEFT, 0)) {
    return Fail(Error::Corruption("tiff: cannot decode the picture"));
  }
  return img;
}

Result<int64_t> TiffUnitBytes(std::span<const uint8_t> bytes) {
  Memory m{bytes};
  auto tif = Open(&m);
  if (!tif) return Fail(Error::Corruption("tiff: invalid header"));
  auto unit = CheckUnits(tif.get());
  if (!unit) return Fail(unit.error());
  return static_cast<int64_t>(*unit);
}

Result<RowOutcome> TiffRows(std::span<const uint8_t> bytes, RowSink& sink) {
  Memory m{bytes};
  auto tif = Open(&m);
  if (!tif) return Fail(Error::Corruption("tiff: invalid header"));
  auto unit = CheckUnits(tif.get());
  if (!unit) return Fail(unit.error());
  char message[1024] = "";
  BandedImage image;
  TIFFRGBAImage& rgba = image.rgba;
  if (!TIFFRGBAImageOK(tif.get(), message) || !TIFFRGBAImageBegin(&rgba, tif.get(), 0, message)) {
    return Fail(Error::Corruption("tiff: cannot decode the picture"));
  }
  std::unique_ptr<TIFFRGBAImage, RGBAImageEnd> end(&rgba);
  Band band;
  // Pictures stored bottom up come last row first: those decode whole. One
  // stored right to left is turned row by row, as the whole decode turns it.
  switch (rgba.orientation) {
    case ORIENTATION_TOPLEFT:
    case ORIENTATION_LEFTTOP:
      rgba.req_orientation = ORIENTATION_TOPLEFT;
      break;
    case ORIENTATION_TOPRIGHT:
    case ORIENTATION_RIGHTTOP:
      rgba.req_orientation = rgba.orientation;
      band.mirror = true;
      break;
    default:
      return RowOutcome::kNotByRows;
  }
  const uint32_t width = rgba.width, height = rgba.height;
  if (width == 0 || height == 0) return Fail(Error::Corruption("tiff: cannot decode the picture"));
  const bool tiled = TIFFIsTiled(tif.get()) != 0;
  uint32_t rows = height;
  if (tiled) {
    TIFFGetField(tif.get(), TIFFTAG_TILELENGTH, &rows);
  } else {
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_ROWSPERSTRIP, &rows);
  }
  band.capacity = std::clamp<uint32_t>(rows, 1, height);
  // The band and libtiff's buffer of one strip or tile.
  auto hold = ReserveMemory(4 * int64_t{width} * band.capacity + static_cast<int64_t>(*unit));
  if (!hold) return Fail(hold.error());
  band.sink = &sink;
  band.width = width;
  image.band = &band;
  if (rgba.isContig) {
    band.contig = rgba.put.contig;
    rgba.put.contig = PutContig;
  } else {
    band.separate = rgba.put.separate;
    rgba.put.separate = PutSeparate;
  }
  if (auto st = sink.Start(static_cast<int>(width), static_cast<int>(height)); !st) return Fail(st.error());
  band.pixels.resize(size_t{width} * band.capacity);
  static_assert(std::endian::native == std::endian::little);
  if (!TIFFRGBAImageGet(&rgba, band.pixels.data(), width, height) || band.fault || band.next != height) {
    return Fail(Error::Corruption("tiff: cannot decode the picture"));
  }
  return RowOutcome::kDone;
}

}  // namespace nuvra::imaging::codecs
