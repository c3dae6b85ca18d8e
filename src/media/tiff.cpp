/*
 * Turns a TIFF header and the IFDs it reaches into a TiffFile that records IFD positions in the
 * caller's bytes. Find, Uint, Rational and String decode entries on demand in the file's byte
 * order. ParseTIFF walks the main chain, and Parser::Add follows the EXIF, GPS and sub-IFD
 * pointers. A shared visited set reads each offset once, so cycles end. Dimensions then picks the
 * largest image among the collected IFDs.
 */
#include "media/tiff.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "media/bytes.h"
#include "media/text.h"

namespace nuvra::media {

unsigned TiffTypeSize(uint16_t typ) {
  // Indexed by field type; index 0 and types above 13 give 0, which Find treats as an empty entry
  // and skips.
  static constexpr unsigned kSizes[] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4};
  return typ < std::size(kSizes) ? kSizes[typ] : 0;
}

uint16_t TiffFile::U16(size_t off) const { return little_endian ? U16LE(b, off) : U16BE(b, off); }
uint32_t TiffFile::U32(size_t off) const { return little_endian ? U32LE(b, off) : U32BE(b, off); }

std::optional<TiffEntry> TiffFile::Find(const TiffIFD& ifd, uint16_t tag) const {
  // Later entries win, so search from the back for the first one that counts.
  for (size_t i = ifd.count; i-- > 0;) {
    // Entries follow the 2-byte count, 12 bytes each: tag, type, count, then a 4-byte value or
    // offset. Read has already checked that they lie within the bytes.
    const size_t at = size_t{ifd.offset} + 2 + 12 * i;
    if (U16(at) != tag) continue;
    TiffEntry e;
    e.tag = tag;
    e.typ = U16(at + 2);
    e.count = U32(at + 4);
    const uint64_t size = uint64_t{e.count} * TiffTypeSize(e.typ);
    if (size == 0) continue;
    // Values of up to 4 bytes sit inline. For example, two SHORTs (4 bytes) are inline, while one
    // RATIONAL (8 bytes) lies at an offset.
    if (size <= 4) {
      e.value = b.substr(at + 8, size);
    } else {
      const uint64_t v = U32(at + 8);
      // Written so that v + size cannot overflow. An out-of-range value skips this entry, so an
      // earlier duplicate may count.
      if (v > b.size() || size > b.size() - v) continue;
      e.value = b.substr(v, size);
    }
    return e;
  }
  return std::nullopt;
}

uint64_t TiffFile::Uint(const TiffEntry& e, size_t i) const {
  const unsigned size = TiffTypeSize(e.typ);
  // Type 2, the rationals and types 11 and 12 pass this check but reach the default 0.
  if (size == 0 || e.value.size() < size * (i + 1)) return 0;
  switch (e.typ) {
    // Signed types come back as their unsigned bits: an SSHORT of -1 gives 65535.
    case 1: case 6: case 7: return U8(e.value, i);
    case 3: case 8: return little_endian ? U16LE(e.value, 2 * i) : U16BE(e.value, 2 * i);
    case 4: case 9: case 13: return little_endian ? U32LE(e.value, 4 * i) : U32BE(e.value, 4 * i);
    default: return 0;
  }
}

double TiffFile::Rational(const TiffEntry& e, size_t i) const {
  if ((e.typ != 5 && e.typ != 10) || e.value.size() < 8 * (i + 1)) return std::nan("");
  const uint32_t num = little_endian ? U32LE(e.value, 8 * i) : U32BE(e.value, 8 * i);
  const uint32_t den = little_endian ? U32LE(e.value, 8 * i + 4) : U32BE(e.value, 8 * i + 4);
  if (den == 0) return std::nan("");
  if (e.typ == 5) return static_cast<double>(num) / static_cast<double>(den);
  // Both halves are taken as signed, so 0xFFFFFFFF / 2 gives -0.5.
  return static_cast<double>(static_cast<int32_t>(num)) / static_cast<double>(static_cast<int32_t>(den));
}

std::string TiffFile::String(const TiffIFD& ifd, uint16_t tag) const {
  auto e = Find(ifd, tag);
  if (!e || (e->typ != 1 && e->typ != 2 && e->typ != 7)) return {};
  std::string_view v = e->value;
  if (const size_t zero = v.find('\0'); zero != std::string_view::npos) v = v.substr(0, zero);
  // The UTF-8 test runs after the cut at the zero byte, so bytes after the terminator cannot force
  // Latin-1.
  return std::string(TrimTrailingBlanks(Latin1OrUTF8(v)));
}

namespace {

constexpr size_t kMaxChain = 16;
constexpr uint16_t kMaxEntries = 1000;
constexpr size_t kMaxSubIFDs = 8;
constexpr int kMaxFollowDepth = 3;

class Parser {
 public:
  explicit Parser(TiffFile& t) : t_(t) {}

  std::optional<TiffIFD> Read(uint64_t offset) {
    const std::string_view b = t_.b;
    // An offset is marked visited even when the IFD then fails, and an offset seen in any chain is
    // never read again.
    if (offset > b.size() || b.size() - offset < 2 || !visited_.insert(offset).second) return std::nullopt;
    TiffIFD ifd;
    ifd.offset = static_cast<uint32_t>(offset);
    const uint16_t count = t_.U16(offset);
    // Subtracting 2 is safe because at least 2 bytes were checked to remain.
    if (count < 1 || count > kMaxEntries || b.size() - offset - 2 < 12 * size_t{count}) return std::nullopt;
    ifd.count = count;
    const size_t after = offset + 2 + 12 * size_t{count};
    // A next pointer cut off by the end of the bytes reads as 0, which ends the chain.
    ifd.next = b.size() - after >= 4 ? t_.U32(after) : 0;
    return ifd;
  }

  void Add(const TiffIFD& ifd, int depth) {
    t_.ifds.push_back(ifd);
    // Chain IFDs have depth 0, so sub-IFDs down to depth 4 are stored, but the pointers of a
    // depth-4 IFD are not followed.
    if (depth > kMaxFollowDepth) return;
    // Only the first EXIF and GPS pointers found in add order are kept. Those IFDs go neither into
    // ifds nor through Add.
    if (!t_.exif) {
      if (auto e = t_.Find(ifd, 34665)) t_.exif = Read(t_.Uint(*e, 0));
    }
    if (!t_.gps) {
      if (auto e = t_.Find(ifd, 34853)) t_.gps = Read(t_.Uint(*e, 0));
    }
    if (auto e = t_.Find(ifd, 330)) {
      const size_t n = std::min<size_t>(kMaxSubIFDs, e->count);
      for (size_t i = 0; i < n; ++i) {
        if (auto sub = Read(t_.Uint(*e, i))) Add(*sub, depth + 1);
      }
    }
  }

 private:
  TiffFile& t_;
  std::unordered_set<uint64_t> visited_;
};

}  // namespace

std::optional<TiffFile> ParseTIFF(std::string_view b) {
  if (b.size() < 8) return std::nullopt;
  TiffFile t;
  t.b = b;
  if (b.starts_with("II")) {
    t.little_endian = true;
  } else if (!b.starts_with("MM")) {
    return std::nullopt;
  }
  const uint16_t magic = t.U16(2);
  // Besides 42, three other header values are accepted.
  if (magic != 42 && magic != 0x55 && magic != 0x4F52 && magic != 0x5352) return std::nullopt;
  Parser parser(t);
  uint64_t offset = t.U32(4);
  // At most kMaxChain IFDs, and the chain stops at the first IFD that fails to read.
  for (size_t k = 0; k < kMaxChain && offset != 0; ++k) {
    auto ifd = parser.Read(offset);
    if (!ifd) break;
    parser.Add(*ifd, 0);
    offset = ifd->next;
  }
  return t;
}

std::pair<uint64_t, uint64_t> Dimensions(const TiffFile& t) {
  std::pair<uint64_t, uint64_t> best{0, 0};
  bool have = false;
  for (const TiffIFD& ifd : t.ifds) {
    auto w = t.Find(ifd, 256);
    auto h = t.Find(ifd, 257);
    if (!w || !h) continue;
    const uint64_t width = t.Uint(*w, 0), height = t.Uint(*h, 0);
    // Both values come from at most 32-bit fields, so the product fits in 64 bits. Ties keep the
    // earlier IFD, and the first complete pair is taken even when it is 0 × 0.
    if (!have || width * height > best.first * best.second) {
      best = {width, height};
      have = true;
    }
  }
  return best;
}

}  // namespace nuvra::media
