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

struct Reader {
  std::span<const uint8_t> bytes;
  size_t off = 0;
};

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

Result<GifPtr> Open(Reader* reader) {
  int err = 0;
  GifFileType* gif = DGifOpen(reader, ReadFn, &err);
  if (gif == nullptr) return Fail(GifError(err));
  return GifPtr(gif);
}

}  // namespace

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
  int transparent = -1;
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(gif, &type) == GIF_ERROR) return Fail(GifError(gif->Error));
    if (type == TERMINATE_RECORD_TYPE) return Fail(Error::Corruption("gif: no image"));
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(gif, &code, &ext) == GIF_ERROR) return Fail(GifError(gif->Error));
      if (code == GRAPHICS_EXT_FUNC_CODE && ext != nullptr && ext[0] >= 4) {
        transparent = (ext[1] & 1) ? ext[4] : -1;
      }
      while (ext != nullptr) {
        if (DGifGetExtensionNext(gif, &ext) == GIF_ERROR) return Fail(GifError(gif->Error));
      }
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(gif) == GIF_ERROR) return Fail(GifError(gif->Error));
    const GifImageDesc& d = gif->Image;
    const ColorMapObject* map = d.ColorMap ? d.ColorMap : gif->SColorMap;
    if (map == nullptr) return Fail(Error::Corruption("gif: no colour table"));
    // The part of the frame that lies on the logical screen.
    const int x0 = std::max(0, d.Left), y0 = std::max(0, d.Top);
    const int x1 = std::min(gif->SWidth, d.Left + d.Width), y1 = std::min(gif->SHeight, d.Top + d.Height);
    if (x1 <= x0 || y1 <= y0 || d.Width <= 0 || d.Height <= 0) {
      return Fail(Error::Corruption("gif: first frame lies outside the picture"));
    }
    Image img = Image::Make(x1 - x0, y1 - y0);
    std::vector<GifPixelType> line(static_cast<size_t>(d.Width));
    auto put_row = [&](int frame_row) {
      const int y = d.Top + frame_row;
      if (y < y0 || y >= y1) return;
      uint8_t* dst = img.At(0, y - y0);
      for (int x = x0; x < x1; ++x, dst += 4) {
        const int index = line[static_cast<size_t>(x - d.Left)];
        if (index == transparent) continue;  // stays transparent black
        if (index < map->ColorCount) {
          dst[0] = map->Colors[index].Red;
          dst[1] = map->Colors[index].Green;
          dst[2] = map->Colors[index].Blue;
        }
        dst[3] = 255;
      }
    };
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
}

}  // namespace nuvra::imaging::codecs
