/*
 * Picks a codec from the leading bytes and decodes a picture held in memory, either whole (Decode,
 * DecodeForSize) or row by row into a RowSink (DecodeRows). AVIF and HEIC are recognised first by
 * their ftyp brand and go straight to their decoders, which apply kMaxDecodePixels themselves.
 * Every other format goes through Check, which sniffs the signature, reads only the declared size,
 * refuses sizes outside 1..kMaxDecodePixels and picks a JPEG reduction. DecodeRows tries the
 * format's row decoder first. On kNotByRows, or for a turned JPEG, it reserves the memory
 * WholeBytes estimates, decodes whole and keeps the result in SharedDecodes, so a repeat call with
 * the same bytes and reduction decodes nothing.
 */
#include "imaging/decode.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "imaging/bmp.h"
#include "imaging/codecs.h"
#include "imaging/memory_reserve.h"
#include "imaging/orient.h"
#include "imaging/shared_decode.h"

namespace nuvra::imaging {
namespace codecs {

Format Sniff(std::span<const uint8_t> b) {
  // True when the bytes hold `sig` at offset `at`; the length test comes first so memcmp never
  // reads past a short buffer.
  auto starts = [&](std::string_view sig, size_t at = 0) {
    return b.size() >= at + sig.size() && std::memcmp(b.data() + at, sig.data(), sig.size()) == 0;
  };
  if (starts("\xFF\xD8\xFF")) return Format::kJPEG;
  if (starts("\x89PNG\r\n\x1A\n")) return Format::kPNG;
  if (starts("GIF87a") || starts("GIF89a")) return Format::kGIF;
  if (starts("BM")) return Format::kBMP;
  // These signatures contain a NUL, so their length is given explicitly; a string_view built from
  // a bare literal would be cut at the NUL.
  if (starts(std::string_view("II*\0", 4)) || starts(std::string_view("MM\0*", 4))) return Format::kTIFF;
  // RIFF at offset 0 and WEBP at offset 8; the four bytes between them (the RIFF length) are not
  // checked.
  if (starts("RIFF") && starts("WEBP", 8)) return Format::kWebP;
  return Format::kNone;
}

Result<Size> ReadSize(Format format, std::span<const uint8_t> bytes) {
  switch (format) {
    case Format::kJPEG: return JpegSize(bytes);
    case Format::kPNG: return PngSize(bytes);
    case Format::kGIF: return GifSize(bytes);
    // BMP has its own size type, converted to Size here; kNone leaves the switch and gets the same
    // error as an unknown format.
    case Format::kBMP: {
      auto s = ReadBmpSize(bytes);
      if (!s) return Fail(s.error());
      return Size{s->width, s->height};
    }
    case Format::kTIFF: return TiffSize(bytes);
    case Format::kWebP: return WebpSize(bytes);
    case Format::kNone: break;
  }
  return Fail(Error("Unsupported image type"));
}

Result<Image> DecodeBody(Format format, std::span<const uint8_t> bytes, int scale_denom) {
  switch (format) {
    case Format::kJPEG: return JpegDecode(bytes, scale_denom);
    case Format::kPNG: return PngDecode(bytes);
    case Format::kGIF: return GifDecode(bytes);
    case Format::kBMP: return DecodeBmp(bytes);
    case Format::kTIFF: return TiffDecode(bytes);
    case Format::kWebP: return WebpDecode(bytes);
    case Format::kNone: break;
  }
  return Fail(Error("Unsupported image type"));
}

std::string TooLargeMessage(int64_t width, int64_t height) {
  return fmt::format("Image is too large to decode ({}x{})", width, height);
}

}  // namespace codecs

namespace {

// A picture of a platform codec, checked before any pixel memory exists.
struct Checked {
  codecs::Format format = codecs::Format::kNone;
  codecs::Size size;
  int denom = 1;  // the JPEG reduction for longest_side
};

// Any failure to sniff or read the size is reported as "Unsupported image type", and the codec's
// own message is dropped.
Result<Checked> Check(std::span<const uint8_t> bytes, int longest_side) {
  Checked c;
  c.format = codecs::Sniff(bytes);
  if (c.format == codecs::Format::kNone) return Fail(Error("Unsupported image type"));
  auto size = codecs::ReadSize(c.format, bytes);
  if (!size) return Fail(Error("Unsupported image type"));
  c.size = *size;
  // The product is taken in int64_t. A side below 1 also gets the too-large message. 16384×16384
  // passes; 16385×16384 is refused.
  if (c.size.width < 1 || c.size.height < 1 || c.size.width * c.size.height > kMaxDecodePixels) {
    return Fail(Error(codecs::TooLargeMessage(c.size.width, c.size.height)));
  }
  if (c.format == codecs::Format::kJPEG && longest_side > 0) {
    // The reduction doubles while the reduced longer side stays at least longest_side: for 4000
    // and 900, 4000/2=2000 and 4000/4=1000 pass, 4000/8=500 does not, so denom ends at 4.
    const int64_t longer = std::max(c.size.width, c.size.height);
    // libjpeg rounds reduced sizes up, so floor division is on the safe side.
    while (c.denom < 8 && longer / (c.denom * 2) >= longest_side) c.denom *= 2;
  }
  return c;
}

// AVIF and HEIC skip Check because their size is known only after the container is parsed.
Result<Image> DecodeWithHint(std::span<const uint8_t> bytes, int longest_side) {
  // SniffBrand reads the box size, "ftyp" and the major brand, which take twelve bytes.
  if (bytes.size() < 12) return Fail(Error("Unsupported image type"));
  const std::string brand = SniffBrand(bytes);
  if (brand == "avif") return codecs::AvifDecode(bytes, kMaxDecodePixels);
  if (brand == "heic") return codecs::HeifDecode(bytes, kMaxDecodePixels);
  auto checked = Check(bytes, longest_side);
  if (!checked) return Fail(checked.error());
  auto img = codecs::DecodeBody(checked->format, bytes, checked->denom);
  if (!img) return img;
  // Only a JPEG is turned by its Exif orientation, and only after its possibly reduced decode.
  if (checked->format == codecs::Format::kJPEG) return Orient(std::move(*img), JpegOrientation(bytes));
  return img;
}

// A picture decoded whole, with the reservation of what its decode holds.
struct Whole {
  Image picture;
  // The reservation for the kept picture, which travels with it.
  MemoryHold hold;
};

// HEIC and AVIF decode whole, their decoders' planes beside our picture;
// those planes are reserved only while the decode runs.
Result<Whole> HeifWhole(std::span<const uint8_t> bytes, bool avif) {
  DecodeHolds holds;
  // The decoder calls this once it knows its size. Both parts are reserved in one wait and kept in
  // `holds`.
  const codecs::Admit admit = [&holds](int64_t kept_bytes, int64_t passing_bytes) -> Status {
    auto reserved = ReserveDecode(kept_bytes, passing_bytes);
    if (!reserved) return Fail(reserved.error());
    holds = std::move(*reserved);
    return {};
  };
  auto img = avif ? codecs::AvifDecode(bytes, kMaxDecodePixels, admit)
                  : codecs::HeifDecode(bytes, kMaxDecodePixels, admit);
  // The passing reservation is released as soon as the decode returns, on failure as well, before
  // the result is checked.
  holds.passing.reset();
  if (!img) return Fail(img.error());
  return Whole{std::move(*img), std::move(holds.kept)};
}

// The rows of a picture that decodes whole: the one this thread kept for the
// same bytes and reduction, else a fresh decode, kept for the next reader.
template <class DecodeWhole>
Status WholeRows(std::span<const uint8_t> bytes, int reduction, RowSink& sink, DecodeWhole decode) {
  // SharedDecodes::Drop runs before the fresh decode, not after it.
  if (auto kept = SharedDecodes::Find(bytes, reduction)) return FeedRows(*kept, sink);
  SharedDecodes::Drop();
  Result<Whole> whole = decode();
  if (!whole) return Fail(whole.error());
  // The picture is made shared and const so the kept copy and later readers can use one raster;
  // the reservation moves with it into SharedDecodes.
  auto picture = std::make_shared<const Image>(std::move(whole->picture));
  SharedDecodes::Keep(bytes, reduction, picture, std::move(whole->hold));
  return FeedRows(*picture, sink);
}

// What a whole decode of a checked picture holds: the picture it keeps, and
// what it holds only while it runs (a JPEG's coefficients of several scans,
// the turned copy of a turned one, libwebp's own picture, libtiff's buffer
// of one strip or tile).
struct WholeHeld {
  int64_t kept = 0;
  int64_t passing = 0;
};

Result<WholeHeld> WholeBytes(const Checked& c, std::span<const uint8_t> bytes, bool turned) {
  // The reduced size is rounded up, as libjpeg does: a 1001×600 JPEG at denom 2 gives 501×300, so
  // kept is 4·501·300 = 601,200 bytes.
  const int64_t w = (c.size.width + c.denom - 1) / c.denom, h = (c.size.height + c.denom - 1) / c.denom;
  WholeHeld held{4 * w * h, 0};
  // A lossless WebP is decoded into a whole picture of libwebp's own first.
  if (c.format == codecs::Format::kWebP) held.passing = held.kept;
  if (c.format == codecs::Format::kJPEG) {
    // Orient copies a turned JPEG, so a second raster of the kept size exists while it runs; a
    // multi-scan picture's coefficients are added to that.
    if (turned) held.passing = held.kept;
    auto buffered = codecs::JpegBufferedBytes(bytes);
    if (!buffered) return Fail(Error::Corruption(fmt::format("jpeg: {}", buffered.error().message())));
    held.passing += *buffered;
  }
  if (c.format == codecs::Format::kTIFF) {
    // TiffUnitBytes also refuses an oversized strip or tile, which stops the whole decode here.
    auto unit = codecs::TiffUnitBytes(bytes);
    if (!unit) return Fail(unit.error());
    held.passing = *unit;
  }
  return held;
}

}  // namespace

Result<Image> Decode(std::span<const uint8_t> bytes) { return DecodeWithHint(bytes, 0); }

Result<Image> DecodeForSize(std::span<const uint8_t> bytes, int longest_side) {
  return DecodeWithHint(bytes, longest_side);
}

Status DecodeRows(std::span<const uint8_t> bytes, int longest_side, RowSink& sink) {
  if (bytes.size() < 12) return Fail(Error("Unsupported image type"));
  const std::string brand = SniffBrand(bytes);
  // HEIC and AVIF always decode whole with reduction 1, since only a JPEG is reduced.
  if (brand == "avif" || brand == "heic") {
    return WholeRows(bytes, 1, sink, [&] { return HeifWhole(bytes, brand == "avif"); });
  }
  auto checked = Check(bytes, longest_side);
  if (!checked) return Fail(checked.error());
  const codecs::Format format = checked->format;
  // A turned JPEG cannot come out top to bottom as stored, so it skips JpegRows and decodes whole.
  const int orientation = format == codecs::Format::kJPEG ? JpegOrientation(bytes) : 1;
  // Starts as kNotByRows, so BMP, WebP and a turned JPEG fall through to the whole decode.
  Result<codecs::RowOutcome> by_rows = codecs::RowOutcome::kNotByRows;
  switch (format) {
    case codecs::Format::kJPEG:
      if (orientation == 1) by_rows = codecs::JpegRows(bytes, checked->denom, sink);
      break;
    case codecs::Format::kPNG: by_rows = codecs::PngRows(bytes, sink); break;
    case codecs::Format::kTIFF: by_rows = codecs::TiffRows(bytes, sink); break;
    case codecs::Format::kGIF: by_rows = codecs::GifRows(bytes, sink); break;
    default: break;
  }
  // A row decoder's error is final, even after some rows have reached the sink; no whole decode is
  // tried.
  if (!by_rows) return Fail(by_rows.error());
  if (*by_rows == codecs::RowOutcome::kDone) return {};

  // Whole, with its memory reserved first.
  return WholeRows(bytes, checked->denom, sink, [&]() -> Result<Whole> {
    // This runs only when SharedDecodes has no match, so a repeat call reserves nothing.
    auto held = WholeBytes(*checked, bytes, orientation != 1);
    if (!held) return Fail(held.error());
    // One wait for both parts; the passing one goes back as this returns.
    auto holds = ReserveDecode(held->kept, held->passing);
    if (!holds) return Fail(holds.error());
    auto img = codecs::DecodeBody(format, bytes, checked->denom);
    if (!img) return Fail(img.error());
    if (format == codecs::Format::kJPEG) *img = Orient(std::move(*img), orientation);
    return Whole{std::move(*img), std::move(holds->kept)};
  });
}

std::string SniffBrand(std::span<const uint8_t> b) {
  if (b.size() < 12 || std::memcmp(b.data() + 4, "ftyp", 4) != 0) return "";
  // The first four bytes are the big-endian ftyp box size. When it is larger than the buffer or
  // below 16, at most the first 16 bytes are scanned. A 32-byte box scans compatible brands at 16,
  // 20, 24 and 28.
  const uint64_t box = (uint64_t{b[0]} << 24) | (uint64_t{b[1]} << 16) | (uint64_t{b[2]} << 8) | b[3];
  size_t end = static_cast<size_t>(box);
  if (box > b.size() || box < 16) end = std::min<size_t>(b.size(), 16);
  auto brand_at = [&](size_t at) { return std::string_view(reinterpret_cast<const char*>(b.data()) + at, 4); };
  // Several brands map to each of the two kinds; any other brand gives an empty string.
  auto kind = [](std::string_view brand) -> std::string {
    if (brand == "avif" || brand == "avis") return "avif";
    if (brand == "heic" || brand == "heix" || brand == "hevc" || brand == "hevx" || brand == "heim" ||
        brand == "heis") {
      return "heic";
    }
    return "";
  };
  const std::string_view major = brand_at(8);
  // The major brand decides first; compatible brands are checked only when it names neither kind.
  if (std::string k = kind(major); !k.empty()) return k;
  for (size_t at = 16; at + 4 <= end; at += 4) {
    if (std::string k = kind(brand_at(at)); !k.empty()) return k;
  }
  // A generic mif1 or msf1 major brand with no recognised compatible brand counts as HEIC.
  if (major == "mif1" || major == "msf1") return "heic";
  return "";
}

int JpegOrientation(std::span<const uint8_t> b) {
  // Walks markers from just past SOI. Each length is big-endian and counts its own two bytes. SOS,
  // EOI, a byte that is not 0xFF, or a segment running past the buffer all give 1.
  size_t p = 2;
  for (;;) {
    if (p + 4 > b.size() || b[p] != 0xFF || b[p + 1] == 0xDA || b[p + 1] == 0xD9) return 1;
    const size_t len = (size_t{b[p + 2]} << 8) | b[p + 3];
    const size_t next = p + 2 + len;
    if (len < 2 || next > b.size()) return 1;
    // The TIFF header starts 10 bytes into the segment (2 marker, 2 length, 6 signature) and spans
    // len − 8 bytes. len > 16 guarantees its first 8 bytes can be read.
    if (b[p + 1] == 0xE1 && len > 16 && std::memcmp(b.data() + p + 4, "Exif\0\0", 6) == 0) {
      const std::span<const uint8_t> tiff = b.subspan(p + 10, len - 8);
      // "II" is little-endian; anything else is read as big-endian.
      const bool le = tiff[0] == 'I' && tiff[1] == 'I';
      auto u16 = [&](size_t at) -> uint32_t {
        return le ? (tiff[at] | (tiff[at + 1] << 8)) : ((tiff[at] << 8) | tiff[at + 1]);
      };
      auto u32 = [&](size_t at) -> uint64_t { return le ? (u16(at) | (uint64_t{u16(at + 2)} << 16)) :
                                                        ((uint64_t{u16(at)} << 16) | u16(at + 2)); };
      // The first IFD's offset is counted from the TIFF header. Each 12-byte entry after the
      // two-byte count is bounds-checked before it is read.
      const uint64_t ifd = u32(4);
      if (ifd + 2 > tiff.size()) return 1;
      const uint32_t count = u16(ifd);
      for (uint32_t i = 0; i < count; ++i) {
        const uint64_t entry = ifd + 2 + uint64_t{i} * 12;
        if (entry + 12 > tiff.size()) return 1;
        // Tag 274 is Orientation. Its SHORT value is in the first two bytes of the value field,
        // and a value outside 1..8 reads as 1.
        if (u16(entry) == 274) {
          const uint32_t v = u16(entry + 8);
          return v >= 1 && v <= 8 ? static_cast<int>(v) : 1;
        }
      }
      return 1;
    }
    // Segments that are not Exif are skipped whole.
    p = next;
  }
}

}  // namespace nuvra::imaging
