/*
 * Reads video metadata from the top-level "moov" box. ReadMP4VideoFile walks the file's top-level
 * box headers with pread, loads only the movie box into memory and hands it to ReadMP4Video.
 * ReadMP4Video takes duration and creation time from "mvhd". It then walks each "trak", using its
 * "hdlr" handler type and first "stsd" sample entry to fill in the codec, size and frame rate of
 * the first video track and the codec of the first audio track. Tags come from three sources in a
 * fixed order: "ilst" items, then 0xA9-typed "udta" boxes, then Apple "keys" entries. SetIfEmpty
 * lets the first non-empty value win.
 */
#include "media/mp4_video.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "jsutil/text.h"
#include "media/bmff.h"
#include "media/bytes.h"
#include "media/text.h"

namespace nuvra::media {
namespace {

using Row = std::pair<std::string_view, std::string_view>;

// Maps a sample-entry type to a codec name. Types not listed fall back, in ReadMP4Video, to the
// type itself, trimmed and lowercased. "raw " is also in the audio table; the track's handler
// decides which table is used.
constexpr std::array<Row, 40> kVideoCodecs = {{
    {"avc1", "h264"},       {"avc3", "h264"},       {"hvc1", "hevc"},       {"hev1", "hevc"},
    {"dvh1", "hevc"},       {"dvhe", "hevc"},       {"av01", "av1"},        {"vp09", "vp9"},
    {"vp08", "vp8"},        {"mp4v", "mpeg4"},      {"s263", "h263"},       {"h263", "h263"},
    {"apch", "prores"},     {"apcn", "prores"},     {"apcs", "prores"},     {"apco", "prores"},
    {"ap4h", "prores"},     {"ap4x", "prores"},     {"jpeg", "mjpeg"},      {"mjpa", "mjpeg"},
    {"mjpb", "mjpeg"},      {"png ", "png"},        {"dvc ", "dvvideo"},    {"dvcp", "dvvideo"},
    {"dvpp", "dvvideo"},    {"dv5n", "dvvideo"},    {"dv5p", "dvvideo"},    {"dvh5", "dvvideo"},
    {"dvh6", "dvvideo"},    {"mx5p", "mpeg2video"}, {"mx5n", "mpeg2video"}, {"xdv7", "mpeg2video"},
    {"xd5e", "mpeg2video"}, {"hdv2", "mpeg2video"}, {"AVdn", "dnxhd"},      {"AVdh", "dnxhd"},
    {"cvid", "cinepak"},    {"SVQ3", "svq3"},       {"rle ", "qtrle"},      {"raw ", "rawvideo"},
}};

// "mp4a" gives "aac" here, but ReadMP4Video replaces it with EsdsCodec's answer when that is not
// empty.
constexpr std::array<Row, 20> kAudioCodecs = {{
    {"mp4a", "aac"},       {"ac-3", "ac3"},       {"ec-3", "eac3"},     {"Opus", "opus"},
    {"fLaC", "flac"},      {"alac", "alac"},      {"sowt", "pcm_s16le"}, {"twos", "pcm_s16be"},
    {"lpcm", "pcm_s16le"}, {"in24", "pcm_s24be"}, {"in32", "pcm_s32be"}, {"fl32", "pcm_f32be"},
    {"fl64", "pcm_f64be"}, {"ulaw", "pcm_mulaw"}, {"alaw", "pcm_alaw"}, {".mp3", "mp3"},
    {"samr", "amr_nb"},    {"sawb", "amr_wb"},    {"ima4", "adpcm_ima_qt"}, {"raw ", "pcm_u8"},
}};

// Linear search that returns the first matching row's name, or an empty view when the key is
// absent.
template <size_t N>
std::string_view Lookup(const std::array<Row, N>& table, std::string_view key) {
  for (const auto& [k, v] : table) {
    if (k == key) return v;
  }
  return {};
}

// Maps the object-type byte of an esds decoder-config descriptor to a codec name. An unlisted byte
// gives empty, so the caller keeps the name from the table.
std::string_view ObjectTypeCodec(uint8_t oti) {
  switch (oti) {
    case 0x40: case 0x66: case 0x67: case 0x68: return "aac";
    case 0x69: case 0x6B: return "mp3";
    case 0xA5: return "ac3";
    case 0xA6: return "eac3";
    case 0xAD: return "opus";
    default: return {};
  }
}

// Tag text: trailing zero bytes, then surrounding white space, removed.
std::string_view CleanTag(std::string_view text) {
  while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
  // Zeros are stripped before the blanks, so "abc \0" becomes "abc".
  return TrimSpace(text);
}

// A text that is empty after cleaning never claims the field, so a later source can still fill it.
void SetIfEmpty(std::string& field, std::string_view text) {
  text = CleanTag(text);
  if (field.empty() && !text.empty()) field = text;
}

// The payload from byte 8 of an item's first "data" box, when it has more.
std::optional<std::string_view> ItemData(std::string_view item) {
  // The first 8 bytes of the data payload are not text. An item whose data has nothing past them
  // yields no value.
  auto data = FirstBox(item, "data");
  if (!data || data->payload.size() <= 8) return std::nullopt;
  return data->payload.substr(8);
}

void ReadVideoTags(std::string_view moov, VideoInfo& info) {
  if (auto ilst = Path(moov, {"udta", "meta", "ilst"})) {
    BoxWalker walker(*ilst);
    Box item;
    while (walker.Next(item)) {
      auto text = ItemData(item.payload);
      if (!text) continue;
      const std::string_view t = item.typ;
      // "\xA9" "ART" is split into two literals because "\xA9ART" would read the following 'A' as
      // part of the hex escape.
      if (t == "\xA9nam") SetIfEmpty(info.title, *text);
      else if (t == "\xA9" "ART") SetIfEmpty(info.artist, *text);
      else if (t == "desc" || t == "ldes" || t == "\xA9" "des") SetIfEmpty(info.description, *text);
      else if (t == "\xA9" "cmt") SetIfEmpty(info.comment, *text);
    }
  }
  if (auto udta = FirstBox(moov, "udta")) {
    BoxWalker walker(udta->payload);
    Box box;
    while (walker.Next(box)) {
      const std::string_view p = box.payload;
      if (p.size() < 4 || U8(box.typ, 0) != 0xA9) continue;
      const size_t len = U16BE(p, 0);
      // A length that runs past the payload skips that box instead of truncating the text.
      if (4 + len > p.size()) continue;
      const std::string_view text = p.substr(4, len);
      const std::string_view t = box.typ;
      if (t == "\xA9nam") SetIfEmpty(info.title, text);
      else if (t == "\xA9" "ART" || t == "\xA9" "aut") SetIfEmpty(info.artist, text);
      else if (t == "\xA9" "des" || t == "\xA9" "inf") SetIfEmpty(info.description, text);
      else if (t == "\xA9" "cmt") SetIfEmpty(info.comment, text);
    }
  }
  // Third source, read only for fields still empty after the "ilst" and "udta" passes.
  const std::pair<std::string_view, std::string*> keys[] = {
      {"com.apple.quicktime.title", &info.title},
      {"com.apple.quicktime.description", &info.description},
      {"com.apple.quicktime.comment", &info.comment},
      {"com.apple.quicktime.artist", &info.artist},
  };
  for (const auto& [key, field] : keys) {
    if (auto text = AppleKeyData(moov, key)) SetIfEmpty(*field, *text);
  }
}

// Reads exactly n decimal digits at off, so "0412" gives 412. Fails when the digits would run past
// s or a non-digit appears; value may already be partly written on failure.
bool Digits(std::string_view s, size_t off, size_t n, int64_t& value) {
  if (off + n > s.size()) return false;
  value = 0;
  for (size_t i = 0; i < n; ++i) {
    const char c = s[off + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return true;
}

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be between 1 and 12; ParseAppleDate checks the month before calling this.
int64_t DaysIn(int64_t y, int64_t m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

}  // namespace

// Frame rate is the mdhd timescale divided by the most frequent sample delta in "stts" (the entry
// with the largest count; ties keep the first). For example, timescale 30000 and an entry of 1000
// samples with delta 1001 gives 29.97.
double TrackFrameRate(std::string_view trak) {
  auto mdhd = Path(trak, {"mdia", "mdhd"});
  auto stts = Path(trak, {"mdia", "minf", "stbl", "stts"});
  if (!mdhd || !stts || mdhd->size() < 20 || stts->size() < 8) return 0;
  uint64_t scale = 0;
  // In a version-1 mdhd the creation and modification times are 64-bit, so the timescale sits at
  // offset 20 instead of 12.
  if (U8(*mdhd, 0) == 1) {
    scale = mdhd->size() >= 24 ? U32BE(*mdhd, 20) : 0;
  } else {
    scale = U32BE(*mdhd, 12);
  }
  const uint64_t entries = U32BE(*stts, 4);
  uint64_t best_count = 0, delta = 0;
  bool have = false;
  // Entry i occupies bytes 8+8i to 16+8i. The bound stops at the buffer's end even when the
  // declared entry count is larger.
  for (uint64_t i = 0; i < entries && 16 + 8 * i <= stts->size(); ++i) {
    const uint32_t count = U32BE(*stts, 8 + 8 * i);
    const uint32_t d = U32BE(*stts, 12 + 8 * i);
    // A zero delta would divide by zero below, so such entries never become the chosen one.
    if (d == 0) continue;
    if (!have || count > best_count) {
      have = true;
      best_count = count;
      delta = d;
    }
  }
  if (scale == 0 || delta == 0) return 0;
  return static_cast<double>(scale) / static_cast<double>(delta);
}

// The fixed 28 bytes of the audio sample entry are skipped before searching its children for
// "esds". After the 4-byte version and flags come descriptors: a tag byte, then up to four length
// bytes, each with a continuation high bit. The length is not used; the walk steps into the
// descriptor's body.
std::string EsdsCodec(std::string_view entry) {
  if (entry.size() < 28) return {};
  auto esds = FirstBox(entry.substr(28), "esds");
  if (!esds || esds->payload.size() < 4) return {};
  const std::string_view d = esds->payload.substr(4);
  size_t pos = 0;
  while (pos < d.size()) {
    const uint8_t tag = U8(d, pos++);
    for (int i = 0; i < 4 && pos < d.size(); ++i) {
      if ((U8(d, pos++) & 0x80) == 0) break;
    }
    // Tag 3: skip a 2-byte field and the flags byte, then the optional parts the flags announce (2
    // bytes, a length-prefixed string, 2 bytes). The next descriptor follows, and its first body
    // byte is read when its tag is 4.
    if (tag == 3) {
      // pos may already have passed the end after the length bytes; the min keeps the subtraction
      // from wrapping.
      if (d.size() - std::min(pos, d.size()) < 3) return {};
      const uint8_t flags = U8(d, pos + 2);
      pos += 3;
      if (flags & 0x80) pos += 2;
      if (flags & 0x40) {
        if (pos >= d.size()) return {};
        pos += 1 + size_t{U8(d, pos)};
      }
      if (flags & 0x20) pos += 2;
      continue;
    }
    if (tag == 4 && pos < d.size()) return std::string(ObjectTypeCodec(U8(d, pos)));
    // Any tag other than 3 or 4 ends the search with no answer.
    return {};
  }
  return {};
}

// Reads the "meta" box directly under moov. Its "keys" box lists entries numbered from 1 (32-bit
// size, 4 more header bytes, then the name). The matching "ilst" item is the one whose type, read
// as a big-endian 32-bit number, equals that entry number. For example, the third key is looked up
// as item type 00 00 00 03.
std::optional<std::string_view> AppleKeyData(std::string_view moov, std::string_view key) {
  auto meta = FirstBox(moov, "meta");
  if (!meta) return std::nullopt;
  auto payload = MetaPayload(meta->payload);
  if (!payload) return std::nullopt;
  auto keys = FirstBox(*payload, "keys");
  auto ilst = FirstBox(*payload, "ilst");
  if (!keys || !ilst || keys->payload.size() < 8) return std::nullopt;
  const std::string_view k = keys->payload;
  const uint64_t count = U32BE(k, 4);
  uint64_t found = 0;
  size_t pos = 8;
  for (uint64_t number = 1; number <= count; ++number) {
    // A truncated or badly sized entry ends the scan, so keys after it are never found.
    if (k.size() - pos < 8) break;
    const uint32_t size = U32BE(k, pos);
    if (size < 8 || size > k.size() - pos) break;
    // When a key name appears more than once, the last entry with it wins.
    if (k.substr(pos + 8, size - 8) == key) found = number;
    pos += size;
  }
  if (found == 0) return std::nullopt;
  BoxWalker walker(ilst->payload);
  Box item;
  while (walker.Next(item)) {
    if (U32BE(item.typ, 0) != found) continue;
    if (auto data = ItemData(item.payload)) return data;
  }
  return std::nullopt;
}

// Accepts exactly YYYY-MM-DDThh:mm:ss, an optional fraction, then a zone. Text with no zone at all
// is rejected. Only the first three fraction digits count, scaled to milliseconds: ".5" gives 500
// and ".123456" gives 123.
std::optional<jsutil::Time> ParseAppleDate(std::string_view s) {
  int64_t year, month, day, hour, minute, second;
  if (!Digits(s, 0, 4, year) || !At(s, 4, "-") || !Digits(s, 5, 2, month) || !At(s, 7, "-") ||
      !Digits(s, 8, 2, day) || !At(s, 10, "T") || !Digits(s, 11, 2, hour) || !At(s, 13, ":") ||
      !Digits(s, 14, 2, minute) || !At(s, 16, ":") || !Digits(s, 17, 2, second)) {
    return std::nullopt;
  }
  if (month < 1 || month > 12 || day < 1 || day > DaysIn(year, month) || hour > 23 || minute > 59 || second > 59) {
    return std::nullopt;
  }
  size_t pos = 19;
  int64_t millis = 0;
  // A separator must be followed by a digit. Otherwise it is left for the zone check, which then
  // fails.
  if (pos + 1 < s.size() && (s[pos] == '.' || s[pos] == ',') && s[pos + 1] >= '0' && s[pos + 1] <= '9') {
    ++pos;
    int digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (digits < 3) millis = millis * 10 + (s[pos] - '0');
      ++digits;
      ++pos;
    }
    for (; digits < 3; ++digits) millis *= 10;
  }
  int64_t offset = 0;
  const std::string_view zone = s.substr(pos);
  if (zone == "Z") {
    offset = 0;
  } else if (zone.size() == 5 || zone.size() == 6) {
    int64_t hh, mm;
    const size_t mm_at = zone.size() == 6 ? 4 : 3;
    // The offset hour may be up to 24 and the minutes up to 60.
    if ((zone[0] != '+' && zone[0] != '-') || !Digits(zone, 1, 2, hh) || (zone.size() == 6 && zone[3] != ':') ||
        !Digits(zone, mm_at, 2, mm) || hh > 24 || mm > 60) {
      return std::nullopt;
    }
    offset = (zone[0] == '-' ? -1 : 1) * (hh * 3600 + mm * 60);
  } else {
    return std::nullopt;
  }
  // Subtracting the offset turns local time into UTC: 10:00:00+02:00 becomes 08:00:00 UTC.
  const int64_t secs = DaysFromCivil(year, static_cast<unsigned>(month), day) * 86400 + hour * 3600 + minute * 60 +
                       second - offset;
  return jsutil::Time(std::chrono::milliseconds(secs * 1000 + millis));
}

std::optional<jsutil::Time> AppleCreationDate(std::string_view moov) {
  auto text = AppleKeyData(moov, "com.apple.quicktime.creationdate");
  if (!text) return std::nullopt;
  return ParseAppleDate(*text);
}

// Duration starts as NaN, so a movie with no "mvhd" reports it as unknown.
std::optional<VideoInfo> ReadMP4Video(std::string_view data) {
  if (data.size() < 12) return std::nullopt;
  auto moov_box = FirstBox(data, "moov");
  if (!moov_box) return std::nullopt;
  const std::string_view moov = moov_box->payload;
  VideoInfo info;
  info.duration = std::nan("");
  if (auto mvhd = FirstBox(moov, "mvhd")) {
    const MovieHeader header = Mvhd(mvhd->payload);
    info.duration = header.duration;
    info.creation_time = header.creation;
  }
  BoxWalker walker(moov);
  Box trak;
  while (walker.Next(trak)) {
    if (trak.typ != "trak") continue;
    auto hdlr = Path(trak.payload, {"mdia", "hdlr"});
    if (!hdlr || hdlr->size() < 12) continue;
    const std::string_view handler = hdlr->substr(8, 4);
    auto stsd = Path(trak.payload, {"mdia", "minf", "stbl", "stsd"});
    if (!stsd || stsd->size() < 8) continue;
    Box entry;
    // The stsd payload starts with 8 bytes (version, flags, entry count); only the first sample
    // entry is read.
    if (!BoxWalker(stsd->substr(8)).Next(entry)) continue;
    // The empty checks keep only the first video track and the first audio track.
    if (handler == "vide" && info.video_codec.empty()) {
      const std::string_view name = Lookup(kVideoCodecs, entry.typ);
      // An unlisted type such as "XYZ1" becomes "xyz1".
      info.video_codec = name.empty() ? jsutil::ASCIILower(TrimSpace(entry.typ)) : std::string(name);
      // In a visual sample entry, width and height are the 16-bit values at offsets 24 and 26.
      if (entry.payload.size() >= 28) {
        info.width = U16BE(entry.payload, 24);
        info.height = U16BE(entry.payload, 26);
      }
      info.frame_rate = TrackFrameRate(trak.payload);
    } else if (handler == "soun" && info.audio_codec.empty()) {
      info.audio_codec = Lookup(kAudioCodecs, entry.typ);
      if (entry.typ == "mp4a") {
        std::string refined = EsdsCodec(entry.payload);
        if (!refined.empty()) info.audio_codec = std::move(refined);
      }
      if (info.audio_codec.empty()) info.audio_codec = jsutil::ASCIILower(TrimSpace(entry.typ));
    }
  }
  // The mvhd creation time is preferred; the Apple creation-date key is used only when mvhd gave
  // none.
  if (!info.creation_time) info.creation_time = AppleCreationDate(moov);
  ReadVideoTags(moov, info);
  return info;
}

// Closer closes the descriptor on every return path. read_at repeats pread until n bytes arrive
// and fails on an error or at end of file.
std::optional<VideoInfo> ReadMP4VideoFile(const std::string& path) {
  constexpr uint64_t kMaxMovieBox = uint64_t{256} << 20;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size < 0) return std::nullopt;
  const uint64_t file_size = static_cast<uint64_t>(st.st_size);

  auto read_at = [fd](char* buf, size_t n, uint64_t off) {
    size_t got = 0;
    while (got < n) {
      const ssize_t r = ::pread(fd, buf + got, n - got, static_cast<off_t>(off + got));
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  };

  uint64_t off = 0;
  // A size of 1 means a 64-bit size in the next 8 bytes; 0 means the box runs to the end of the
  // file. When the size is not 1, only the first 8 header bytes are used.
  while (file_size - off >= 8) {
    char header[16];
    if (!read_at(header, 8, off)) return std::nullopt;
    const std::string_view h(header, 16);
    uint64_t size = U32BE(h, 0);
    uint64_t header_size = 8;
    if (size == 1) {
      if (!read_at(header + 8, 8, off + 8)) return std::nullopt;
      size = U64BE(h, 8);
      header_size = 16;
    } else if (size == 0) {
      size = file_size - off;
    }
    // A size below the header length or past the file's end stops the search. A damaged box before
    // "moov" therefore gives nothing.
    if (size < header_size || size > file_size - off) return std::nullopt;
    if (h.substr(4, 4) == "moov") {
      // The cap is 256 << 20 bytes, 256 MiB; a larger movie box is refused rather than read.
      if (size > kMaxMovieBox) return std::nullopt;
      std::string box(static_cast<size_t>(size), '\0');
      if (!read_at(box.data(), box.size(), off)) return std::nullopt;
      return ReadMP4Video(box);
    }
    off += size;
  }
  return std::nullopt;
}

}  // namespace nuvra::media
