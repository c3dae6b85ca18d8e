// Rendering of thumbnails from pictures and from text.
//
// Pure functions apart from the pool of font faces behind RenderTextSnippet
// (each face serves one render at a time): safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "apperr/error.h"
#include "imaging/image.h"
#include "imaging/rows.h"

namespace nuvra::preview {

// Thumbnails are at most this many pixels wide.
inline constexpr int kThumbnailWidth = 512;

struct PictureThumbnail {
  std::string png;
  std::string perceptual_hash;  // of the unscaled picture
};

// The picture scaled to at most 512 pixels wide (only the width is limited;
// the height follows the proportions, each side rounded and at least 1) as
// PNG bytes, with the perceptual hash of the unscaled picture. Fails with
// "Image has no size" for an empty picture, or the encoder's error.
::nuvra::Result<PictureThumbnail> RenderImageThumbnail(const imaging::Image& picture);

// The same thumbnail and hash made as the picture is decoded: `decode` hands
// the picture's rows to the sink it is given, which keeps only the scaled
// picture (a thumbnail of the picture's own size is encoded as its rows
// come, holding a few) and the rows the hash reads, whatever the picture's
// size. The decoder's error, or the encoder's.
::nuvra::Result<PictureThumbnail> RenderThumbnailByRows(const std::function<Status(imaging::RowSink&)>& decode);

// What RenderThumbnailByRows holds for a width × height picture besides the
// decoder's own memory and the deflated bytes it writes, at most.
int64_t ThumbnailHeldBytes(int width, int height);

// The text-snippet canvas.
inline constexpr int kSnippetWidth = 512;
inline constexpr int kSnippetHeight = 660;
inline constexpr int kSnippetMaxBytes = 20000;
inline constexpr int kSnippetPieceUnits = 64;
inline constexpr int kSnippetMaxPieces = 36;

// The lines drawn for a text: its first 20,000 bytes decoded leniently,
// split at "\r\n", "\r" and "\n", each line cut into pieces of 64 UTF-16
// code units (an empty line is one empty piece), the first 36 pieces, tabs
// as four blanks. Fails with "File is empty" when the text is empty or only
// white space.
::nuvra::Result<std::vector<std::string>> SnippetPieces(std::string_view bytes);

// A 512 × 660 white page with the pieces drawn in dark grey in the built-in
// monospaced font (13 pixels, full hinting), 17 pixels apart, as PNG bytes.
::nuvra::Result<std::string> RenderTextSnippet(std::string_view bytes);

}  // namespace nuvra::preview
