// The TIFF structure reader of the photo-metadata reader: TIFF files, EXIF
// blocks and the TIFF-based raw formats. An IFD is kept as its place in the
// caller's bytes and its entries are looked up there, so a structure costs
// no memory beyond its list of IFDs.
//
// Bounds that keep hostile files cheap: at most 16 IFDs in the main chain,
// 1 to 1,000 entries per IFD, at most 8 sub-IFDs per IFD, sub-IFDs followed
// four levels below a chain IFD, and every IFD offset read at most once.
// Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nuvra::media {

struct TiffEntry {
  uint16_t tag = 0;
  uint16_t typ = 0;
  uint32_t count = 0;
  std::string_view value;  // count × type-size bytes
};

// One IFD: offset of its entry count, the count, and the offset of the next IFD.
struct TiffIFD {
  uint32_t offset = 0;
  uint16_t count = 0;
  uint32_t next = 0;
};

// Size in bytes of one value of a TIFF field type; 0 for unknown types.
unsigned TiffTypeSize(uint16_t typ);

class TiffFile {
 public:
  std::string_view b;
  bool little_endian = false;
  std::vector<TiffIFD> ifds;  // IFD0, its sub-IFDs depth first, IFD1, ...
  std::optional<TiffIFD> exif;
  std::optional<TiffIFD> gps;

  // The entry of tag (the later one when an IFD holds it twice); entries of
  // size 0 or with a value outside the bytes do not count.
  std::optional<TiffEntry> Find(const TiffIFD& ifd, uint16_t tag) const;
  // The i-th value as an unsigned number; 0 when short or of another type.
  uint64_t Uint(const TiffEntry& e, size_t i) const;
  // The i-th RATIONAL or SRATIONAL; NaN when short, of another type or x/0.
  double Rational(const TiffEntry& e, size_t i) const;
  // A BYTE, ASCII or UNDEFINED value up to its first zero byte, as text,
  // without trailing blanks; empty for other types.
  std::string String(const TiffIFD& ifd, uint16_t tag) const;

  uint16_t U16(size_t off) const;
  uint32_t U32(size_t off) const;
};

// The structure in b (offsets relative to its start), or nothing when b does
// not begin with a TIFF header.
std::optional<TiffFile> ParseTIFF(std::string_view b);

// The largest ImageWidth × ImageLength over the image IFDs; (0, 0) for none.
std::pair<uint64_t, uint64_t> Dimensions(const TiffFile& t);

}  // namespace nuvra::media
