// TIFF through libtiff, from memory: the first directory, rendered by
// libtiff's RGBA interface, which gives associated (premultiplied) alpha.
#include <tiffio.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "imaging/codecs.h"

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

}  // namespace nuvra::imaging::codecs
