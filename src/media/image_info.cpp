/*
 * Recognises an image format by its leading bytes and collects dimensions, camera and author
 * strings, dates and GPS into ImageInfo. Each container reader finds its EXIF TIFF block and
 * passes it through ParseTIFF to ExifInto. XmpInto runs last for every format and fills only
 * fields still empty, so EXIF values take precedence over XMP. EmbeddedJPEG separately finds the
 * largest JPEG preview in a RAF or TIFF-structured file.
 */
#include "media/image_info.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include <re2/re2.h>

#include "jsutil/text.h"
#include "media/bmff.h"
#include "media/bytes.h"
#include "media/text.h"
#include "media/tiff.h"
#include "media/xmp.h"

namespace nuvra::media {
namespace {

// Unknown values give an empty view, which leaves color_space empty for XMP to fill. The names are
// literals, so the views stay valid.
std::string_view ColorSpaceName(uint64_t v) {
  switch (v) {
    case 1: return "sRGB";
    case 2: return "Adobe RGB";
    case 0xFFFD: return "Wide Gamut RGB";
    case 0xFFFE: return "ICC Profile";
    case 0xFFFF: return "Uncalibrated";
    default: return {};
  }
}

// Degrees, minutes and seconds from a GPS value tag, negated when the
// reference tag names the given letter.
std::optional<double> GpsCoord(const TiffFile& t, const TiffIFD& gps, uint16_t value_tag, uint16_t ref_tag,
                               std::string_view letter) {
  auto e = t.Find(gps, value_tag);
  if (!e || e->count == 0) return std::nullopt;
  static constexpr double kDivisors[] = {1, 60, 3600};
  double sum = 0;
  for (size_t i = 0; i < 3 && i < e->count; ++i) {
    const double r = t.Rational(*e, i);
    if (std::isnan(r)) {
      if (i == 0) return std::nullopt;
      continue;
    }
    sum += r / kDivisors[i];
  }
  if (jsutil::EqualFoldASCII(t.String(gps, ref_tag), letter)) sum = -sum;
  return sum;
}

// Clamps values outside about ±1e15 so the cast to int64_t stays defined.
int64_t TruncToInt(double v) {
  if (!(v > -1e15 && v < 1e15)) return v < 0 ? -999999999999999 : 999999999999999;
  return static_cast<int64_t>(v);
}

// Returns early once a position is set, so the first TIFF block that has one keeps it. Latitude
// and longitude are only stored together. The GPS time rationals are truncated and appended to the
// date stamp as " hh:mm:ss".
void GpsInto(const TiffFile& t, ImageInfo& info) {
  if (!t.gps || info.gps_latitude) return;
  const TiffIFD& gps = *t.gps;
  auto lat = GpsCoord(t, gps, 2, 1, "S");
  auto lon = GpsCoord(t, gps, 4, 3, "W");
  if (lat && lon) {
    info.gps_latitude = lat;
    info.gps_longitude = lon;
  }
  auto stamp = t.Find(gps, 7);
  const std::string date = t.String(gps, 29);
  if (stamp && stamp->count >= 3 && !date.empty()) {
    const double h = t.Rational(*stamp, 0), m = t.Rational(*stamp, 1), s = t.Rational(*stamp, 2);
    if (!std::isnan(h) && !std::isnan(m) && !std::isnan(s)) {
      char buf[80];
      std::snprintf(buf, sizeof buf, " %02lld:%02lld:%02lld", static_cast<long long>(TruncToInt(h)),
                    static_cast<long long>(TruncToInt(m)), static_cast<long long>(TruncToInt(s)));
      info.gps_date_time = date + buf;
    }
  }
}

void ExifInto(const TiffFile& t, ImageInfo& info) {
  const std::pair<uint16_t, std::string*> from_ifds[] = {
      {271, &info.make}, {272, &info.model}, {315, &info.artist}, {33432, &info.copyright}};
  for (const auto& [tag, field] : from_ifds) {
    if (!field->empty()) continue;
    for (const TiffIFD& ifd : t.ifds) {
      std::string s = t.String(ifd, tag);
      if (!s.empty()) {
        *field = std::move(s);
        break;
      }
    }
  }
  if (t.exif) {
    const TiffIFD& exif = *t.exif;
    if (info.lens_model.empty()) info.lens_model = t.String(exif, 42036);
    if (info.date_time_original.empty()) {
      info.date_time_original = t.String(exif, 36867);
      info.offset_time_original = t.String(exif, 36881);
    }
    if (info.create_date.empty()) {
      info.create_date = t.String(exif, 36868);
      info.offset_time_digitized = t.String(exif, 36882);
    }
    if (info.offset_time.empty()) info.offset_time = t.String(exif, 36880);
    if (info.color_space.empty()) {
      if (auto e = t.Find(exif, 40961)) info.color_space = ColorSpaceName(t.Uint(*e, 0));
    }
    if (info.width == 0) {
      auto w = t.Find(exif, 40962);
      auto h = t.Find(exif, 40963);
      if (w && h) {
        info.exif_width = static_cast<int64_t>(t.Uint(*w, 0));
        info.exif_height = static_cast<int64_t>(t.Uint(*h, 0));
      }
    }
  }
  GpsInto(t, info);
}

void ExifBytesInto(std::string_view tiff, ImageInfo& info) {
  if (auto t = ParseTIFF(tiff)) ExifInto(*t, info);
}

// Starts after the 2-byte start marker. 0xFF fill bytes are skipped, and the standalone markers
// (01 and D0 to D8) carry no length. An end-of-image or start-of-scan marker stops the walk,
// because compressed data follows.
void ReadJPEG(std::string_view b, ImageInfo& info) {
  size_t off = 2;
  while (off + 4 <= b.size()) {
    if (U8(b, off) != 0xFF) {
      ++off;
      continue;
    }
    const uint8_t m = U8(b, off + 1);
    if (m == 0xFF) {
      ++off;
      continue;
    }
    if (m == 0x01 || (m >= 0xD0 && m <= 0xD8)) {
      off += 2;
      continue;
    }
    if (m == 0xD9 || m == 0xDA) return;
    const size_t len = U16BE(b, off + 2);
    // A segment that runs past the buffer ends the walk.
    if (len < 2 || off + 2 + len > b.size()) return;
    const std::string_view payload = b.substr(off + 4, len - 2);
    if (m == 0xE1 && payload.size() > 6 && payload.starts_with(std::string_view("Exif\0\0", 6))) {
      // The TIFF block starts 10 bytes after the marker: 2 for the marker, 2 for the length and 6
      // for "Exif\0\0".
      ExifBytesInto(b.substr(off + 10, len - 8), info);
    } else if (m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC && payload.size() >= 5 &&
               info.width == 0) {
      info.height = U16BE(payload, 1);
      info.width = U16BE(payload, 3);
    }
    off += 2 + len;
  }
}

// Each chunk after the 8-byte signature takes 12 + n bytes: length, type, data and CRC. The loop
// condition keeps b.size() - off - 12 from wrapping.
void ReadPNG(std::string_view b, ImageInfo& info) {
  size_t off = 8;
  while (off + 12 <= b.size()) {
    const uint64_t n = U32BE(b, off);
    if (n > b.size() - off - 12) return;
    const std::string_view type = b.substr(off + 4, 4);
    const std::string_view data = b.substr(off + 8, n);
    if (type == "IEND") return;
    if (type == "IHDR" && n >= 8) {
      info.width = U32BE(data, 0);
      info.height = U32BE(data, 4);
    } else if (type == "eXIf") {
      ExifBytesInto(data, info);
    }
    off += 12 + n;
  }
}

// VP8 stores 14-bit sides at bytes 6 and 8. VP8L stores them minus one after a signature byte.
// VP8X stores 24-bit sides minus one and overwrites any earlier size: bytes 7F 02 00 give 639 + 1
// = 640.
void ReadWebP(std::string_view b, ImageInfo& info) {
  uint64_t off = 12;
  while (off + 8 <= b.size()) {
    const std::string_view type = b.substr(off, 4);
    const uint64_t s = U32LE(b, off + 4);
    const std::string_view data = b.substr(off + 8, std::min<uint64_t>(s, b.size() - off - 8));
    if (type == "VP8 " && data.size() >= 10 && info.width == 0) {
      info.width = U16LE(data, 6) & 0x3FFF;
      info.height = U16LE(data, 8) & 0x3FFF;
    } else if (type == "VP8L" && data.size() >= 5 && info.width == 0) {
      const uint32_t v = U32LE(data, 1);
      info.width = (v & 0x3FFF) + 1;
      info.height = ((v >> 14) & 0x3FFF) + 1;
    } else if (type == "VP8X" && data.size() >= 10) {
      info.width = int64_t{U24LE(data, 4)} + 1;
      info.height = int64_t{U24LE(data, 7)} + 1;
    } else if (type == "EXIF") {
      std::string_view tiff = data;
      if (tiff.size() >= 7 && tiff.starts_with(std::string_view("Exif\0\0", 6))) tiff.remove_prefix(6);
      ExifBytesInto(tiff, info);
    }
    // Chunks are padded to an even length. s is at most 32 bits, so off cannot overflow, and a
    // huge s simply ends the loop.
    off += 8 + s + (s & 1);
  }
}

// A top-level meta box means a HEIF-style item file, and its width and height always overwrite.
// Otherwise each uuid child of moov is read past its 16-byte identifier as nested boxes. CMT1 is
// treated as the main IFD, CMT2 as the Exif IFD and CMT4 as the GPS IFD.
void ReadBMFFImage(std::string_view b, ImageInfo& info) {
  if (auto meta = FirstBox(b, "meta")) {
    // A meta box too short for its version and flags holds no items.
    if (meta->payload.size() < 4) return;
    HeifItemsResult items = HeifItems(b, meta->payload.substr(4));
    info.width = items.width;
    info.height = items.height;
    if (items.exif) ExifBytesInto(*items.exif, info);
    return;
  }
  auto moov = FirstBox(b, "moov");
  if (!moov) return;
  BoxWalker children(moov->payload);
  Box child;
  while (children.Next(child)) {
    if (child.typ != "uuid" || child.payload.size() < 16) continue;
    BoxWalker inner(child.payload.substr(16));
    Box box;
    while (inner.Next(box)) {
      auto t = ParseTIFF(box.payload);
      if (!t || t->ifds.empty()) continue;
      if (box.typ == "CMT1") {
        ExifInto(*t, info);
        const auto [w, h] = Dimensions(*t);
        // A non-zero width from CMT1 replaces any earlier one.
        if (w > 0) {
          info.width = static_cast<int64_t>(w);
          info.height = static_cast<int64_t>(h);
        }
      } else if (box.typ == "CMT2") {
        t->exif = t->ifds.front();
        ExifInto(*t, info);
      } else if (box.typ == "CMT4") {
        t->gps = t->ifds.front();
        ExifInto(*t, info);
      }
    }
  }
}

void ReadRAF(std::string_view b, ImageInfo& info) {
  if (b.size() < 92) return;
  // Big-endian offset and length of the embedded JPEG. Both are 32-bit values, so off + len cannot
  // overflow.
  const uint64_t off = U32BE(b, 84), len = U32BE(b, 88);
  if (off != 0 && off + len <= b.size()) ReadJPEG(b.substr(off, len), info);
}

const RE2& XmpCoordPattern() {
  static const RE2 re(R"(^(\d+(?:\.\d+)?),(\d+(?:\.\d+)?)(?:,(\d+(?:\.\d+)?))?([NSEW])$)");
  return re;
}

double ToDouble(re2::StringPiece s) {
  double v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

std::optional<double> ParseXmpCoord(std::string_view text) {
  text = TrimSpace(text);
  re2::StringPiece deg, min, sec, dir;
  if (!RE2::FullMatch(re2::StringPiece(text.data(), text.size()), XmpCoordPattern(), &deg, &min, &sec, &dir)) {
    return std::nullopt;
  }
  // For example, "37,46,30N" gives 37 + 46/60 + 30/3600 = 37.775, and S or W negates it.
  double v = (ToDouble(min) / 60 + ToDouble(deg)) + (sec.empty() ? 0.0 : ToDouble(sec)) / 3600;
  if (dir == "S" || dir == "W") v = -v;
  return v;
}

// Changes the dashes at positions 4 and 7 into the EXIF colons and keeps the rest, such as
// "T10:00:00+02:00". A bare ten-character date gives an empty string, since the EXIF date pattern
// requires a time.
std::string XmpDate(std::string_view text) {
  std::string t(TrimSpace(text));
  if (t.size() < 10 || t[4] != '-' || t[7] != '-') return {};
  t[4] = t[7] = ':';
  if (t.size() == 10) return {};
  return t;
}

// A decimal integer as strconv reads one: an optional sign and digits only.
std::optional<int64_t> ParseDecimal(std::string_view s) {
  // from_chars rejects a leading '+', so it is removed first. Any trailing text makes the parse
  // fail.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

void XmpInto(std::string_view b, ImageInfo& info) {
  const std::string packet = XmpPacket(b);
  if (packet.empty()) return;
  const auto fields = XmpFields(packet);
  auto get = [&](std::string_view ns, std::string_view local) -> std::string_view {
    const std::string* value = fields.Find(ns, local);
    return value ? std::string_view(*value) : std::string_view{};
  };
  auto set_trimmed = [](std::string& field, std::string_view value) {
    value = TrimSpace(value);
    if (field.empty() && !value.empty()) field = value;
  };
  set_trimmed(info.make, get(kNsTIFF, "Make"));
  set_trimmed(info.model, get(kNsTIFF, "Model"));
  set_trimmed(info.lens_model, get(kNsEXIFEX, "LensModel"));
  set_trimmed(info.artist, get(kNsTIFF, "Artist"));
  if (info.color_space.empty()) {
    // "1" gives sRGB. A negative value leaves the field empty.
    if (auto v = ParseDecimal(TrimSpace(get(kNsEXIF, "ColorSpace")))) {
      info.color_space = *v >= 0 ? ColorSpaceName(static_cast<uint64_t>(*v)) : std::string_view{};
    }
  }
  if (info.date_time_original.empty()) info.date_time_original = XmpDate(get(kNsEXIF, "DateTimeOriginal"));
  if (info.create_date.empty()) info.create_date = XmpDate(get(kNsXMP, "CreateDate"));
  if (!info.gps_latitude) {
    auto lat = ParseXmpCoord(get(kNsEXIF, "GPSLatitude"));
    auto lon = ParseXmpCoord(get(kNsEXIF, "GPSLongitude"));
    if (lat && lon) {
      info.gps_latitude = lat;
      info.gps_longitude = lon;
    }
  }
}

}  // namespace

// Signatures are tried in a fixed order. Only input that also fails to parse as TIFF returns an
// error. GIF keeps its little-endian screen size at bytes 6 and 8.
Result<ImageInfo> ReadImageInfo(std::string_view b) {
  ImageInfo info;
  if (b.size() >= 3 && b.starts_with("\xFF\xD8")) {
    ReadJPEG(b, info);
  } else if (b.size() >= 8 && b.starts_with("\x89PNG\r\n\x1A\n")) {
    ReadPNG(b, info);
  } else if (b.size() >= 10 && b.starts_with("GIF8") && (At(b, 4, "7a") || At(b, 4, "9a"))) {
    info.width = U16LE(b, 6);
    info.height = U16LE(b, 8);
  } else if (b.size() >= 26 && b.starts_with("BM")) {
    if (U32LE(b, 14) == 12) {
      // OS/2's 12-byte header (BITMAPCOREHEADER): unsigned 16-bit sides.
      info.width = U16LE(b, 18);
      info.height = U16LE(b, 20);
    } else {
      info.width = static_cast<int32_t>(U32LE(b, 18));
      // A negative BMP height marks top-down row order, so only its magnitude is kept.
      info.height = std::abs(int64_t{static_cast<int32_t>(U32LE(b, 22))});
    }
  } else if (b.size() >= 12 && b.starts_with("RIFF") && At(b, 8, "WEBP")) {
    ReadWebP(b, info);
  } else if (b.size() >= 12 && At(b, 4, "ftyp")) {
    ReadBMFFImage(b, info);
  } else if (b.size() >= 16 && b.starts_with("FUJIFILMCCD-RAW")) {
    ReadRAF(b, info);
  } else {
    auto t = ParseTIFF(b);
    if (!t) return Fail(Error::Corruption("unrecognized image format"));
    const auto [w, h] = Dimensions(*t);
    info.width = static_cast<int64_t>(w);
    info.height = static_cast<int64_t>(h);
    ExifInto(*t, info);
  }
  XmpInto(b, info);
  // The Exif pixel size is used only when the container gave no width.
  if (info.width == 0 && info.exif_width > 0) {
    info.width = info.exif_width;
    info.height = info.exif_height;
  }
  return info;
}

// A RAF file returns its embedded JPEG, or nothing if the offsets are bad, without trying TIFF.
// Otherwise tags 513/514 and, for compression 6 or 7, a single strip (273/279) are candidates. The
// largest one that starts with FF D8 wins, and n <= b.size() - s bounds each candidate without
// overflow.
std::string_view EmbeddedJPEG(std::string_view b) {
  if (b.size() >= 92 && b.starts_with("FUJIFILMCCD-RAW")) {
    const uint64_t off = U32BE(b, 84), len = U32BE(b, 88);
    if (off != 0 && len != 0 && off + len <= b.size()) return b.substr(off, len);
    return {};
  }
  auto t = ParseTIFF(b);
  if (!t) return {};
  std::string_view best;
  auto consider = [&](uint64_t s, uint64_t n) {
    if (n >= 4 && s <= b.size() && n <= b.size() - s && At(b, s, "\xFF\xD8") && n > best.size()) {
      best = b.substr(s, n);
    }
  };
  for (const TiffIFD& ifd : t->ifds) {
    auto start = t->Find(ifd, 513);
    auto length = t->Find(ifd, 514);
    if (start && length) consider(t->Uint(*start, 0), t->Uint(*length, 0));
    auto compression = t->Find(ifd, 259);
    const uint64_t c = compression ? t->Uint(*compression, 0) : 0;
    auto strip = t->Find(ifd, 273);
    auto strip_len = t->Find(ifd, 279);
    if ((c == 6 || c == 7) && strip && strip->count == 1 && strip_len) {
      consider(t->Uint(*strip, 0), t->Uint(*strip_len, 0));
    }
  }
  return best;
}

}  // namespace nuvra::media
