// TIFF through libtiff, from memory: the first directory, rendered by
// libtiff's RGBA interface, which gives associated (premultiplied) alpha.
// The row decode asks that interface for one strip (or row of tiles) at a
// time, the same calls its whole decode makes, so the pixels are the same.
#include <tiffio.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "imaging/codecs.h"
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

Result<RowOutcome> TiffRows(std::span<const uint8_t> bytes, RowSink& sink) {
  Memory m{bytes};
  auto tif = Open(&m);
  if (!tif) return Fail(Error::Corruption("tiff: invalid header"));
  char message[1024] = "";
  TIFFRGBAImage rgba{};
  if (!TIFFRGBAImageOK(tif.get(), message) || !TIFFRGBAImageBegin(&rgba, tif.get(), 0, message)) {
    return Fail(Error::Corruption("tiff: cannot decode the picture"));
  }
  std::unique_ptr<TIFFRGBAImage, RGBAImageEnd> end(&rgba);
  // Pictures stored bottom up are turned over within each call: only one
  // call over the whole picture gives their rows in the right places.
  switch (rgba.orientation) {
    case ORIENTATION_TOPLEFT:
    case ORIENTATION_TOPRIGHT:
    case ORIENTATION_LEFTTOP:
    case ORIENTATION_RIGHTTOP:
      break;
    default:
      return RowOutcome::kNotByRows;
  }
  rgba.req_orientation = ORIENTATION_TOPLEFT;
  const uint32_t width = rgba.width, height = rgba.height;
  // One strip, or one row of tiles, per call: what the whole decode reads
  // per step, each decoded once.
  uint32_t band = height;
  if (TIFFIsTiled(tif.get())) {
    uint32_t tile_height = 0;
    if (TIFFGetField(tif.get(), TIFFTAG_TILELENGTH, &tile_height) && tile_height > 0) band = tile_height;
  } else {
    uint32_t rows_per_strip = 0;
    if (TIFFGetFieldDefaulted(tif.get(), TIFFTAG_ROWSPERSTRIP, &rows_per_strip) && rows_per_strip > 0) {
      band = rows_per_strip;
    }
  }
  band = std::min(band, height);
  // A picture stored in a few large strips holds them whole: its decoded
  // band and libtiff's strip buffer.
  auto hold = ReserveMemory(2 * 4 * int64_t{width} * band);
  if (!hold) return Fail(hold.error());
  if (auto st = sink.Start(static_cast<int>(width), static_cast<int>(height)); !st) return Fail(st.error());
  static_assert(std::endian::native == std::endian::little);
  std::vector<uint32_t> pixels(static_cast<size_t>(width) * band);
  for (uint32_t y = 0; y < height; y += band) {
    const uint32_t rows = std::min(band, height - y);
    rgba.row_offset = static_cast<int>(y);
    if (!TIFFRGBAImageGet(&rgba, pixels.data(), width, rows)) {
      return Fail(Error::Corruption("tiff: cannot decode the picture"));
    }
    for (uint32_t r = 0; r < rows; ++r) {
      sink.Row(static_cast<int>(y + r), reinterpret_cast<const uint8_t*>(pixels.data() + size_t{r} * width));
    }
  }
  return RowOutcome::kDone;
}

}  // namespace nuvra::imaging::codecs
