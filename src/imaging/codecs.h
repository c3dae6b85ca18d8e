// The codecs behind Decode, one per format. Each reads the declared size
// first (ReadSize) and decodes the body only when asked (Decode), so the
// caller can refuse an oversize picture before any pixel memory exists.
// PNG, JPEG, TIFF and GIF can also hand their rows over as they decode them
// (the ...Rows functions), giving the same pixels as their whole decode.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "apperr/error.h"
#include "imaging/image.h"
#include "imaging/rows.h"

namespace nuvra::imaging::codecs {

enum class Format { kNone, kJPEG, kPNG, kGIF, kBMP, kTIFF, kWebP };

// The format named by the leading bytes, kNone when none matches.
Format Sniff(std::span<const uint8_t> bytes);

struct Size {
  int64_t width = 0;
  int64_t height = 0;
};

// The declared size; an error when the header is unreadable.
Result<Size> ReadSize(Format format, std::span<const uint8_t> bytes);

// The whole picture. `scale_denom` (1, 2, 4 or 8) reduces a JPEG at decode
// time; other formats ignore it.
Result<Image> DecodeBody(Format format, std::span<const uint8_t> bytes, int scale_denom);

// Per-format entry points.
Result<Size> JpegSize(std::span<const uint8_t> bytes);
Result<Image> JpegDecode(std::span<const uint8_t> bytes, int scale_denom);
Result<Size> PngSize(std::span<const uint8_t> bytes);
Result<Image> PngDecode(std::span<const uint8_t> bytes);
Result<Size> GifSize(std::span<const uint8_t> bytes);
Result<Image> GifDecode(std::span<const uint8_t> bytes);
Result<Size> TiffSize(std::span<const uint8_t> bytes);
Result<Image> TiffDecode(std::span<const uint8_t> bytes);
Result<Size> WebpSize(std::span<const uint8_t> bytes);
Result<Image> WebpDecode(std::span<const uint8_t> bytes);
// HEIC/HEIF and AVIF refuse pictures above `max_pixels` themselves, between
// parsing the container and decoding, as their size is known only then; so
// is a grid (or other derived picture) whose tiles decode to more than
// `max_pixels`, or to far more than it shows (each reference to a tile
// decodes it again). `admit`, when given, is asked there too with the most
// bytes the decode will hold at once, in two parts: the returned picture
// (kept), and the rest, held only while the decode runs (the decoder's
// planes, a grid's tiles and output, its RGB raster). Its error stops the
// decode, so a caller can reserve that memory first.
using Admit = std::function<Status(int64_t kept_bytes, int64_t passing_bytes)>;
Result<Image> HeifDecode(std::span<const uint8_t> bytes, int64_t max_pixels, const Admit& admit = {});
Result<Image> AvifDecode(std::span<const uint8_t> bytes, int64_t max_pixels, const Admit& admit = {});

// Row decoders. kNotByRows, before the sink is started, for a picture whose
// rows cannot come top to bottom one at a time (an interlaced PNG or GIF, a
// TIFF stored bottom up); the caller then decodes it whole. A decoder error
// may come after some rows were given.
enum class RowOutcome { kDone, kNotByRows };
Result<RowOutcome> PngRows(std::span<const uint8_t> bytes, RowSink& sink);
// With `scale_denom` as JpegDecode, and without the Exif orientation (the
// rows as stored). A progressive picture keeps all its coefficients until
// its last scan: that memory is reserved (ReserveMemory) first.
Result<RowOutcome> JpegRows(std::span<const uint8_t> bytes, int scale_denom, RowSink& sink);
// Those coefficients in bytes; 0 for a picture of one scan.
Result<int64_t> JpegBufferedBytes(std::span<const uint8_t> bytes);
// The same from the header alone, without our checks of what follows it:
// what libjpeg will allocate for a decoder that is not ours (the PDF
// renderer's), whose bytes may hold only the start of the picture.
Result<int64_t> JpegHeaderBufferedBytes(std::span<const uint8_t> bytes);
Result<RowOutcome> TiffRows(std::span<const uint8_t> bytes, RowSink& sink);
// The bytes libtiff holds while it decodes a TIFF, whole or by rows, beside
// the picture: its buffer of one strip or tile (of three or four planes of a
// picture stored by planes). TiffDecode and TiffRows refuse a strip or tile
// far larger than its picture, or larger than a whole picture may be,
// before libtiff allocates it; this gives that refusal too.
Result<int64_t> TiffUnitBytes(std::span<const uint8_t> bytes);
Result<RowOutcome> GifRows(std::span<const uint8_t> bytes, RowSink& sink);

// The message for a refused size.
std::string TooLargeMessage(int64_t width, int64_t height);

}  // namespace nuvra::imaging::codecs
