/*
 * Reads ISO base media boxes straight from the caller's buffer. BoxWalker steps through sibling
 * boxes, Boxes and FirstBox search one level with it, and Path goes down level by level, using
 * MetaPayload to strip a meta box's version and flags. Rd is a sticky reader, so the HEIF table
 * readers get zeros instead of reading past a truncated payload. HeifItems combines the pitm,
 * iinf, ipma/ipco and iloc boxes to find the primary item's size and the Exif item's TIFF bytes.
 * Mvhd turns a movie header's timescale and 1904-based seconds into a duration and an instant.
 */
#include "media/bmff.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "media/bytes.h"

namespace nuvra::media {

bool BoxWalker::Next(Box& box) {
  // off_ never passes data_.size() because each box end is clamped, so this subtraction cannot
  // wrap. Fewer than 8 bytes cannot hold a size and a type.
  if (done_ || data_.size() - off_ < 8) return false;
  const size_t remaining = data_.size() - off_;
  const uint32_t size32 = U32BE(data_, off_);
  uint64_t size = size32;
  size_t header = 8;
  // A size of 0 means the box runs to the end of the data. A size of 1 means a 64-bit size follows
  // the type, so the header is 16 bytes.
  if (size32 == 0) {
    size = remaining;
  } else if (size32 == 1) {
    if (remaining < 16) {
      done_ = true;
      return false;
    }
    size = U64BE(data_, off_ + 8);
    header = 16;
  }
  // A 64-bit size of 2^63 or more is as malformed as one below the header.
  if (size < header || size >= (uint64_t{1} << 63)) {
    done_ = true;
    return false;
  }
  // A box that claims more than remains is cut at the end of the data and becomes the last one.
  // For example, with 20 bytes remaining and a size of 100, end is data_.size() and the next call
  // stops at the length check.
  const size_t end = size > remaining ? data_.size() : off_ + static_cast<size_t>(size);
  // The type always sits at bytes 4 to 7, even when a 64-bit size follows it.
  box.typ = data_.substr(off_ + 4, 4);
  box.payload = data_.substr(off_ + header, end - off_ - header);
  box.start = off_;
  off_ = end;
  return true;
}

// Stops at the first malformed header, so the vector holds only the boxes before it.
std::vector<Box> Boxes(std::string_view data) {
  std::vector<Box> out;
  BoxWalker walker(data);
  Box box;
  while (walker.Next(box)) out.push_back(box);
  return out;
}

// Searches one level only. Boxes nested inside the payloads are not looked at.
std::optional<Box> FirstBox(std::string_view data, std::string_view typ) {
  BoxWalker walker(data);
  Box box;
  while (walker.Next(box)) {
    if (box.typ == typ) return box;
  }
  return std::nullopt;
}

// Tells the two meta layouts apart by whether bytes 4 to 7 spell a child type. QuickTime payloads
// start directly with a child box header (size, then type). ISO payloads start with 4 bytes of
// version and flags, so their bytes 4 to 7 are a child's size and the first 4 bytes are dropped.
std::optional<std::string_view> MetaPayload(std::string_view payload) {
  if (payload.size() >= 8) {
    const std::string_view kind = payload.substr(4, 4);
    if (kind == "hdlr" || kind == "keys" || kind == "ilst") return payload;  // QuickTime: no version and flags
  }
  if (payload.size() < 4) return std::nullopt;
  return payload.substr(4);
}

// Each name is looked up only in the payload found for the previous name. For example, {"moov",
// "meta"} finds moov among the top-level boxes, then meta inside moov, then applies MetaPayload.
// An empty list returns data unchanged.
std::optional<std::string_view> Path(std::string_view data, std::initializer_list<std::string_view> names) {
  std::string_view cur = data;
  for (std::string_view name : names) {
    auto box = FirstBox(cur, name);
    if (!box) return std::nullopt;
    cur = box->payload;
    if (name == "meta") {
      auto adjusted = MetaPayload(cur);
      if (!adjusted) return std::nullopt;
      cur = *adjusted;
    }
  }
  return cur;
}

// A width of 0 reads nothing and returns 0 without failing; iloc uses such zero-width fields. The
// result is big-endian: bytes 01 02 give 0x0102.
uint64_t Rd::U(unsigned n) {
  if (n == 0) return 0;
  // pos_ moves only after this check passes, so b_.size() - pos_ cannot wrap.
  if ((n != 1 && n != 2 && n != 4 && n != 8) || failed_ || b_.size() - pos_ < n) {
    failed_ = true;
    return 0;
  }
  uint64_t v = 0;
  for (unsigned i = 0; i < n; ++i) v = (v << 8) | U8(b_, pos_ + i);
  pos_ += n;
  return v;
}

// Skip(0) fails only if the reader has already failed.
void Rd::Skip(size_t n) {
  if (failed_ || b_.size() - pos_ < n) {
    failed_ = true;
    return;
  }
  pos_ += n;
}

namespace {

// The primary item id from "pitm", 0 when there is none.
uint64_t PrimaryItem(std::string_view meta) {
  auto pitm = FirstBox(meta, "pitm");
  if (!pitm || pitm->payload.size() < 6) return 0;
  const std::string_view p = pitm->payload;
  if (U8(p, 0) == 0) return U16BE(p, 4);
  return p.size() >= 8 ? U32BE(p, 4) : 0;
}

// The id of the last "infe" entry of type "Exif".
std::optional<uint64_t> ExifItem(std::string_view meta) {
  auto iinf = FirstBox(meta, "iinf");
  if (!iinf) return std::nullopt;
  const std::string_view p = iinf->payload;
  if (p.empty()) return std::nullopt;
  const uint8_t version = U8(p, 0);
  const size_t header = version == 0 ? 6 : 8;
  if (p.size() < header) return std::nullopt;
  uint64_t entries = version == 0 ? U16BE(p, 4) : U32BE(p, 4);
  std::optional<uint64_t> exif;
  BoxWalker walker(p.substr(header));
  Box box;
  while (entries > 0 && walker.Next(box)) {
    if (box.typ != "infe") continue;
    --entries;
    Rd r(box.payload);
    const uint64_t v = r.U(1);
    r.Skip(3);
    if (v < 2) continue;
    const uint64_t id = r.U(v == 2 ? 2 : 4);
    r.U(2);  // protection index
    r.Skip(4);
    // In version 2 the id is 2 bytes, so the type starts at byte 8. In version 3 the id is 4
    // bytes, so it starts at byte 10.
    if (!r.failed() && box.payload.size() >= (v == 2 ? 12u : 14u)) {
      const std::string_view type = box.payload.substr(v == 2 ? 8 : 10, 4);
      if (type == "Exif") exif = id;
    }
  }
  return exif;
}

}  // namespace

// The ipma version chooses 16- or 32-bit item ids. Bit 0 of its flags chooses 2-byte associations
// (15-bit index) over 1-byte ones (7-bit index); the top bit, which marks an essential property,
// is masked off. Indexes are 1-based into the ipco children, so byte 0x83 selects props[2], and
// index 0 selects nothing. An ispe payload is 4 bytes of version and flags, then width and height;
// a later ispe for the primary item overwrites an earlier one.
HeifItemsResult HeifItems(std::string_view file, std::string_view meta) {
  HeifItemsResult out;
  const uint64_t primary = PrimaryItem(meta);
  const std::optional<uint64_t> exif_item = ExifItem(meta);

  if (auto iprp = FirstBox(meta, "iprp")) {
    auto ipco = FirstBox(iprp->payload, "ipco");
    auto ipma = FirstBox(iprp->payload, "ipma");
    if (ipco && ipma) {
      const std::vector<Box> props = Boxes(ipco->payload);
      Rd r(ipma->payload);
      const uint64_t version = r.U(1);
      const uint64_t flags = (r.U(1) << 16) | r.U(2);
      const uint64_t count = r.U(4);
      for (uint64_t i = 0; i < count && !r.failed(); ++i) {
        const uint64_t id = r.U(version == 0 ? 2 : 4);
        const uint64_t n = r.U(1);
        for (uint64_t a = 0; a < n; ++a) {
          const uint64_t prop = (flags & 1) ? (r.U(2) & 0x7FFF) : (r.U(1) & 0x7F);
          if (r.failed() || id != primary || prop < 1 || prop > props.size()) continue;
          const Box& p = props[prop - 1];
          if (p.typ == "ispe" && p.payload.size() >= 12) {
            out.width = U32BE(p.payload, 4);
            out.height = U32BE(p.payload, 8);
          }
        }
      }
    }
  }

  // The Exif item starts with a 4-byte offset to the TIFF header. With an offset of 6, the TIFF
  // bytes start at byte 10. The check is strict, so at least one byte remains. Because the offset
  // is only 32 bits, 4 + offset cannot overflow.
  if (exif_item) {
    auto data = IlocData(file, meta, *exif_item);
    if (data && data->size() > 4) {
      const uint64_t offset = U32BE(*data, 0);
      if (4 + offset < data->size()) out.exif = data->substr(4 + offset);
    }
  }
  return out;
}

// The header byte after version and flags holds the offset and length widths (high and low
// nibble). The next byte holds the base-offset width and, from version 1, the index width. Widths
// other than 0, 1, 2, 4 or 8 make Rd fail, which ends the loop. Only the first entry whose id
// matches is assembled.
std::optional<std::string> IlocData(std::string_view file, std::string_view meta, uint64_t item_id) {
  auto iloc = FirstBox(meta, "iloc");
  if (!iloc) return std::nullopt;
  Rd r(iloc->payload);
  const uint64_t version = r.U(1);
  r.Skip(3);
  const uint64_t sizes = r.U(1);
  const uint64_t sizes2 = r.U(1);
  const unsigned offset_size = static_cast<unsigned>(sizes >> 4);
  const unsigned length_size = static_cast<unsigned>(sizes & 15);
  const unsigned base_size = static_cast<unsigned>(sizes2 >> 4);
  const unsigned index_size = version == 0 ? 0 : static_cast<unsigned>(sizes2 & 15);
  const uint64_t count = r.U(version >= 2 ? 4 : 2);
  const bool extents_read_bytes = offset_size + length_size + index_size > 0;

  for (uint64_t i = 0; i < count && !r.failed(); ++i) {
    const uint64_t id = r.U(version >= 2 ? 4 : 2);
    const uint64_t method = (version == 1 || version == 2) ? (r.U(2) & 15) : 0;
    r.U(2);  // data reference index
    const uint64_t base = r.U(base_size);
    const uint64_t extents = r.U(2);
    if (id != item_id) {
      // Extents of zero width read nothing; walking them would only spin.
      if (extents_read_bytes) {
        for (uint64_t e = 0; e < extents && !r.failed(); ++e) {
          r.U(index_size);
          r.U(offset_size);
          r.U(length_size);
        }
      }
      continue;
    }
    // Construction method 1 takes offsets inside the meta box's idat payload. A missing idat
    // leaves an empty source. Every other method takes offsets into the whole file.
    std::string_view source = file;
    if (method == 1) {
      auto idat = FirstBox(meta, "idat");
      source = idat ? idat->payload : std::string_view{};
    }
    std::string out;
    for (uint64_t e = 0; e < extents; ++e) {
      r.U(index_size);
      const uint64_t off = r.U(offset_size);
      const uint64_t len = r.U(length_size);
      if (r.failed()) return std::nullopt;  // a cut-off table places nothing
      // Rejects a base + off that would wrap past 2^64.
      if (off > std::numeric_limits<uint64_t>::max() - base) return std::nullopt;
      const uint64_t start = base + off;
      if (start > source.size()) return std::nullopt;
      // A length of 0, or one that runs past the source, means "to the end of the source". For
      // example, with a 1000-byte source, base 100, off 50 and len 0, the extent covers bytes 150
      // to 1000.
      const uint64_t end = (len != 0 && len <= source.size() - start) ? start + len : source.size();
      // No item is larger than the file that holds it: repeated extents that
      // claim more describe nothing real.
      const size_t limit = std::max(file.size(), source.size());
      // out.size() never exceeds limit, so this subtraction cannot wrap. For a 1000-byte file, a
      // first extent of 1000 bytes leaves room 0, and a second one fails.
      if (end - start > limit - out.size()) return std::nullopt;
      out.append(source.substr(start, end - start));
    }
    return out;
  }
  return std::nullopt;
}

// Version 1 stores creation, modification and duration as 64-bit fields; other versions use 32
// bits. The modification time is read and dropped. With a scale of 600 and a duration of 1800, the
// result is 3.0 seconds. A creation value of 0 means unset.
MovieHeader Mvhd(std::string_view payload) {
  // Seconds from 1904-01-01 (the movie-header epoch) to 1970-01-01.
  constexpr int64_t kEpoch1904 = -2082844800;
  // Creation times past the year 9999 cannot be real; they stay unknown.
  constexpr uint64_t kMaxSeconds = 253402300799 - kEpoch1904;
  Rd r(payload);
  const uint64_t version = r.U(1);
  r.Skip(3);
  uint64_t created = 0, scale = 0, duration = 0;
  if (version == 1) {
    created = r.U(8);
    r.U(8);
    scale = r.U(4);
    duration = r.U(8);
  } else {
    created = r.U(4);
    r.U(4);
    scale = r.U(4);
    duration = r.U(4);
  }
  MovieHeader out;
  if (r.failed()) {
    out.duration = std::nan("");
    return out;
  }
  out.duration = scale == 0 ? std::nan("") : static_cast<double>(duration) / static_cast<double>(scale);
  if (created != 0 && created <= kMaxSeconds) {
    out.creation = jsutil::Time(std::chrono::seconds(kEpoch1904 + static_cast<int64_t>(created)));
  }
  return out;
}

}  // namespace nuvra::media
