// The ISO base media file format layer (MP4, QuickTime, M4A, HEIF, AVIF):
// the box walker, nested box lookup, the sticky big-endian field reader, the
// HEIF item reader and the movie-header decoder.
//
// Everything works on the caller's bytes: boxes and payloads are views into
// them, valid while the caller keeps them unchanged. Nothing here fails with
// an error or reads outside the buffer: damaged or truncated input gives
// fewer boxes, zero values or nothing. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jsutil/date.h"

namespace nuvra::media {

// One box: its 4-byte type as stored, the bytes after its header (cut at the
// end of the data), and the offset of its header in the walked data.
struct Box {
  std::string_view typ;
  std::string_view payload;
  size_t start = 0;
};

// Walks the boxes that follow one another in data. The walk ends quietly at
// the first malformed header; a box cut short by the end of data is the last.
class BoxWalker {
 public:
  explicit BoxWalker(std::string_view data) : data_(data) {}
  // Fills box with the next box; false at the end of the walk.
  bool Next(Box& box);

 private:
  std::string_view data_;
  size_t off_ = 0;
  bool done_ = false;
};

// Every box of data, in order.
std::vector<Box> Boxes(std::string_view data);

// The first box of type typ among the boxes of data.
std::optional<Box> FirstBox(std::string_view data, std::string_view typ);

// The payload reached by following the box types level by level. A "meta"
// box drops its version and flags unless it is a QuickTime one (no version,
// "hdlr", "keys" or "ilst" at bytes 4 to 7).
std::optional<std::string_view> Path(std::string_view data, std::initializer_list<std::string_view> names);

// A meta box's payload as Path uses it; nothing when it is too short.
std::optional<std::string_view> MetaPayload(std::string_view payload);

// The sticky big-endian reader: once a read runs past the end (or asks for a
// width other than 0, 1, 2, 4, 8) it stays failed and every read gives 0.
class Rd {
 public:
  explicit Rd(std::string_view b) : b_(b) {}
  uint64_t U(unsigned n);
  void Skip(size_t n);  // like a read of n bytes whose value is dropped
  bool failed() const { return failed_; }

 private:
  std::string_view b_;
  size_t pos_ = 0;
  bool failed_ = false;
};

// The primary item's size from its "ispe" property and the TIFF bytes of
// the Exif item, from a HEIF meta payload (after its version and flags).
struct HeifItemsResult {
  uint32_t width = 0;
  uint32_t height = 0;
  std::optional<std::string> exif;
};
HeifItemsResult HeifItems(std::string_view file, std::string_view meta);

// The bytes of one item as the "iloc" box places them, or nothing.
std::optional<std::string> IlocData(std::string_view file, std::string_view meta, uint64_t item_id);

// The movie header's creation time (none for 0 or unreadable) and duration
// in seconds (NaN when unknown).
struct MovieHeader {
  std::optional<jsutil::Time> creation;
  double duration = 0;
};
MovieHeader Mvhd(std::string_view payload);

}  // namespace nuvra::media
