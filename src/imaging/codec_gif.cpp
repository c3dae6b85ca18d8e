// GIF through giflib: the first frame only, cut to the logical screen, with
// the transparency of its graphic control extension.
#include <gif_lib.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "imaging/codecs.h"

namespace nuvra::imaging::codecs {
namespace {

// The in-memory source giflib pulls from; `off` counts the bytes already handed over and never
// passes `bytes.size()`.
struct Reader {
  std::span<const uint8_t> bytes;
  size_t off = 0;
};

// giflib's read callback copies up to `len` bytes from `off` and returns how many it copied. Near
// the end it copies fewer, and a negative `len` copies none, so giflib sees the short read and
// reports the error itself.
int ReadFn(GifFileType* gif, GifByteType* buf, int len) {
  auto* r = static_cast<Reader*>(gif->UserData);
  const size_t n = std::min(static_cast<size_t>(len < 0 ? 0 : len), r->bytes.size() - r->off);
  std::memcpy(buf, r->bytes.data() + r->off, n);
  r->off += n;
  return static_cast<int>(n);
}

struct GifCloser {
  void operator()(GifFileType* gif) const {
    int err = 0;
    DGifCloseFile(gif, &err);
  }
};
using GifPtr = std::unique_ptr<GifFileType, GifCloser>;

Error GifError(int code) {
  const char* text = GifErrorString(code);
  return Error::Corruption(fmt::format("gif: {}", text ? text : "decode error"));
}

// giflib keeps `reader` as UserData and calls ReadFn through it on every later read, so the Reader
// must outlive the returned handle.
Result<GifPtr> Open(Reader* reader) {
  int err = 0;
  GifFileType* gif = DGifOpen(reader, ReadFn, &err);
  if (gif == nullptr) return Fail(GifError(err));
  return GifPtr(gif);
}

// The first frame, read up to its pixels: the part of it that lies on the
// logical screen, its colour table and its transparent index.
struct Frame {
  const ColorMapObject* map = nullptr;
  int transparent = -1;
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  int width() const { return x1 - x0; }
  int height() const { return y1 - y0; }
};

// Reads records up to the first image descriptor, skipping the sub-blocks of each extension. A
// file that ends before any image fails.
Result<Frame> FirstFrame(GifFileType* gif) {
  Frame f;
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(gif, &type) == GIF_ERROR) return Fail(GifError(gif->Error));
    if (type == TERMINATE_RECORD_TYPE) return Fail(Error::Corruption("gif: no image"));
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(gif, &code, &ext) == GIF_ERROR) return Fail(GifError(gif->Error));
      // `ext[0]` is the block length and bit 0 of `ext[1]` turns transparency on. With flags 0x01
      // and `ext[4]` = 7, index 7 becomes transparent; a later extension overwrites an earlier
      // one.
      if (code == GRAPHICS_EXT_FUNC_CODE && ext != nullptr && ext[0] >= 4) {
        f.transparent = (ext[1] & 1) ? ext[4] : -1;
      }
      // The sub-blocks must be drained before giflib can read the next record type.
      while (ext != nullptr) {
        if (DGifGetExtensionNext(gif, &ext) == GIF_ERROR) return Fail(GifError(gif->Error));
      }
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(gif) == GIF_ERROR) return Fail(GifError(gif->Error));
    const GifImageDesc& d = gif->Image;
    // A frame's own colour table takes precedence over the global one.
    f.map = d.ColorMap ? d.ColorMap : gif->SColorMap;
    if (f.map == nullptr) return Fail(Error::Corruption("gif: no colour table"));
    // The frame is clipped to the screen. On a 100-wide screen, a frame at Left 90 and Width 20
    // gives x0 90 and x1 100, so width() is 10.
    f.x0 = std::max(0, d.Left);
    f.y0 = std::max(0, d.Top);
    f.x1 = std::min(gif->SWidth, d.Left + d.Width);
    f.y1 = std::min(gif->SHeight, d.Top + d.Height);
    if (f.x1 <= f.x0 || f.y1 <= f.y0 || d.Width <= 0 || d.Height <= 0) {
      return Fail(Error::Corruption("gif: first frame lies outside the picture"));
    }
    return f;
  }
}

// The screen part of one decoded line of the frame into dst (transparent
// black where the index is the transparent one).
void PutLine(const Frame& f, const GifImageDesc& d, const std::vector<GifPixelType>& line, uint8_t* dst) {
  for (int x = f.x0; x < f.x1; ++x, dst += 4) {
    // `line` holds the whole frame row, so screen column x sits at x - Left within it.
    const int index = line[static_cast<size_t>(x - d.Left)];
    if (index == f.transparent) continue;  // stays transparent black
    // An index past the table keeps dst's red, green and blue as they were, but the pixel is still
    // made opaque.
    if (index < f.map->ColorCount) {
      dst[0] = f.map->Colors[index].Red;
      dst[1] = f.map->Colors[index].Green;
      dst[2] = f.map->Colors[index].Blue;
    }
    dst[3] = 255;
  }
}

}  // namespace

// Returns the logical screen size from the header without reading a frame. The decoded image is
// the clipped frame, which can be smaller.
Result<Size> GifSize(std::span<const uint8_t> bytes) {
  Reader reader{bytes};
  auto gif = Open(&reader);
  if (!gif) return Fail(gif.error());
  return Size{(*gif)->SWidth, (*gif)->SHeight};
}

Result<Image> GifDecode(std::span<const uint8_t> bytes) {
  Reader reader{bytes};
  auto opened = Open(&reader);
  if (!opened) return Fail(opened.error());
  GifFileType* gif = opened->get();
  auto frame = FirstFrame(gif);
  if (!frame) return Fail(frame.error());
  const Frame& f = *frame;
  const GifImageDesc& d = gif->Image;
  Image img = Image::Make(f.width(), f.height());
  std::vector<GifPixelType> line(static_cast<size_t>(d.Width));
  // Maps a frame row to its screen row, drops rows off the screen, and writes into image row y -
  // y0.
  auto put_row = [&](int frame_row) {
    const int y = d.Top + frame_row;
    if (y >= f.y0 && y < f.y1) PutLine(f, d, line, img.At(0, y - f.y0));
  };
  // Interlaced rows arrive in four passes. A 5-row frame comes as rows 0, 4, 2, 1, 3, and each is
  // placed by its frame row.
  if (d.Interlace) {
    static constexpr int kStart[] = {0, 4, 2, 1};
    static constexpr int kStep[] = {8, 8, 4, 2};
    for (int pass = 0; pass < 4; ++pass) {
      for (int row = kStart[pass]; row < d.Height; row += kStep[pass]) {
        if (DGifGetLine(gif, line.data(), d.Width) == GIF_ERROR) return Fail(GifError(gif->Error));
        put_row(row);
      }
    }
  } else {
    for (int row = 0; row < d.Height; ++row) {
      if (DGifGetLine(gif, line.data(), d.Width) == GIF_ERROR) return Fail(GifError(gif->Error));
      put_row(row);
    }
  }
  return img;
}

Result<RowOutcome> GifRows(std::span<const uint8_t> bytes, RowSink& sink) {
  Reader reader{bytes};
  auto opened = Open(&reader);
  if (!opened) return Fail(opened.error());
  GifFileType* gif = opened->get();
  auto frame = FirstFrame(gif);
  if (!frame) return Fail(frame.error());
  const Frame& f = *frame;
  const GifImageDesc& d = gif->Image;
  // Returns before `sink.Start`, so the caller can fall back to the whole decode.
  if (d.Interlace) return RowOutcome::kNotByRows;
  if (auto st = sink.Start(f.width(), f.height()); !st) return Fail(st.error());
  std::vector<GifPixelType> line(static_cast<size_t>(d.Width));
  std::vector<uint8_t> out(4 * static_cast<size_t>(f.width()));
  for (int row = 0; row < d.Height; ++row) {
    // Every line is read, as by the whole decode, so a damaged one fails both.
    if (DGifGetLine(gif, line.data(), d.Width) == GIF_ERROR) return Fail(GifError(gif->Error));
    const int y = d.Top + row;
    if (y < f.y0 || y >= f.y1) continue;
    // PutLine leaves transparent pixels untouched, so the buffer is cleared for each row.
    std::fill(out.begin(), out.end(), 0);
    PutLine(f, d, line, out.data());
    // Rows reach the sink in ascending order, numbered from the clipped frame's top.
    sink.Row(y - f.y0, out.data());
  }
  return RowOutcome::kDone;
}

}  // namespace nuvra::imaging::codecs
