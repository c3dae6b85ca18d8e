// MPEG audio: ID3v2 and ID3v1 tags, the first frame header (or an ADTS AAC
// header) and the duration from a Xing, Info or VBRI tag or the bitrate.
#include <cmath>

#include "media/audio_info.h"
#include "media/audio_readers.h"
#include "media/bytes.h"
#include "media/text.h"

#include "jsutil/text.h"

namespace nuvra::media {
namespace {

// Each of the 4 bytes contributes its low 7 bits, giving a 28-bit value: 00 00 02 01 gives 2*128+1
// = 257.
uint32_t Synchsafe(std::string_view d, size_t off) {
  return (uint32_t{U8(d, off) & 0x7Fu} << 21) | (uint32_t{U8(d, off + 1) & 0x7Fu} << 14) |
         (uint32_t{U8(d, off + 2) & 0x7Fu} << 7) | (U8(d, off + 3) & 0x7Fu);
}

// The four-character IDs and the three-character IDs of version 2.2 map to the same fields. Any
// other frame gives null and is skipped.
std::string* FrameField(std::string_view id, AudioInfo& info) {
  if (id == "TIT2" || id == "TT2") return &info.title;
  if (id == "TALB" || id == "TAL") return &info.album;
  if (id == "TPE1" || id == "TP1") return &info.artist;
  return nullptr;
}

// Pieces that are blank after trimming are dropped and the rest are joined with '/': "A", "", "B"
// gives "A/B".
void AddPiece(std::string_view piece, std::string& out) {
  piece = TrimSpace(piece);
  if (piece.empty()) return;
  if (!out.empty()) out += '/';
  out += piece;
}

// UTF-16 pieces separated by zero units; a byte-order mark at the start of a
// piece sets the order from there on.
std::string Utf16Pieces(std::string_view s, bool big_endian) {
  std::string out, piece;
  size_t pos = 0;
  // A byte-order mark is looked for only at the start of a piece; when found, its two bytes are
  // consumed.
  auto take_bom = [&] {
    if (s.size() - pos >= 2) {
      if (U8(s, pos) == 0xFF && U8(s, pos + 1) == 0xFE) {
        big_endian = false;
        pos += 2;
      } else if (U8(s, pos) == 0xFE && U8(s, pos + 1) == 0xFF) {
        big_endian = true;
        pos += 2;
      }
    }
  };
  take_bom();
  char16_t high = 0;  // a high surrogate waiting for its pair
  auto flush_high = [&] {
    if (high) jsutil::AppendUTF8(piece, 0xFFFD);
    high = 0;
  };
  while (s.size() - pos >= 2) {
    const char16_t u = big_endian ? U16BE(s, pos) : U16LE(s, pos);
    pos += 2;
    if (u == 0) {
      flush_high();
      AddPiece(piece, out);
      piece.clear();
      take_bom();
      continue;
    }
    // A pair D83D DE00 combines into 0x1F600. An unpaired high or low surrogate becomes U+FFFD.
    if (u >= 0xD800 && u <= 0xDBFF) {
      flush_high();
      high = u;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      if (high) {
        jsutil::AppendUTF8(piece, 0x10000 + ((char32_t{high} - 0xD800) << 10) + (u - 0xDC00));
        high = 0;
      } else {
        jsutil::AppendUTF8(piece, 0xFFFD);
      }
    } else {
      flush_high();
      jsutil::AppendUTF8(piece, u);
    }
  }
  // A trailing odd byte is ignored by the loop; the last piece is still added.
  flush_high();
  AddPiece(piece, out);
  return out;
}

// Rows are in kbit/s and indexed by the 4-bit bitrate index. Indexes 0 and 15 are 0, so neither
// gives a bitrate duration.
constexpr int kBitrates[5][16] = {
    {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0},  // MPEG-1 Layer I
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0},     // MPEG-1 Layer II
    {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0},      // MPEG-1 Layer III
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, 0},     // MPEG-2/2.5 Layer I
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},          // MPEG-2/2.5 Layers II, III
};

// Indexed by the ADTS 4-bit sampling-frequency index. Indexes 13 to 15 are not listed and leave
// sample_rate unchanged.
constexpr int kAdtsRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000,
                                7350};

}  // namespace

// Encodings 1 and 2 are UTF-16 (big-endian by default only for 2, until a byte-order mark says
// otherwise); 3 is UTF-8; any other value is Latin-1, one byte per character. Pieces are split at
// zero bytes. Running start up to text.size() yields a final empty piece after a trailing zero,
// which AddPiece drops.
std::string Id3Text(std::string_view body) {
  if (body.empty()) return {};
  const uint8_t encoding = U8(body, 0);
  const std::string_view text = body.substr(1);
  if (encoding == 1 || encoding == 2) return Utf16Pieces(text, encoding == 2);
  std::string out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\0', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view piece = text.substr(start, end - start);
    if (encoding == 3) {
      AddPiece(piece, out);
    } else {
      std::string latin;
      for (char c : piece) jsutil::AppendUTF8(latin, static_cast<unsigned char>(c));
      AddPiece(latin, out);
    }
    start = end + 1;
  }
  return out;
}

// Returns where the tag ends (10 header bytes, the synchsafe size, and 10 more when flag 0x10
// announces a footer), clamped to the data. Returns 0 when there is no tag.
size_t ReadID3v2(std::string_view data, AudioInfo& info) {
  if (data.size() < 10 || !data.starts_with("ID3")) return 0;
  const uint8_t major = U8(data, 3);
  const uint8_t flags = U8(data, 5);
  uint64_t end = 10 + uint64_t{Synchsafe(data, 6)} + ((flags & 0x10) ? 10 : 0);
  if (end > data.size()) end = data.size();
  std::string_view body = data.substr(10, end - 10);
  std::string unsynced;
  // Before version 4, unsynchronisation is undone for the whole body by dropping each zero that
  // follows 0xFF.
  if ((flags & 0x80) && major < 4) {
    unsynced.reserve(body.size());
    for (size_t i = 0; i < body.size(); ++i) {
      unsynced += body[i];
      if (U8(body, i) == 0xFF && i + 1 < body.size() && body[i + 1] == '\0') ++i;
    }
    body = unsynced;
  }
  if ((flags & 0x40) && major >= 3 && body.size() >= 4) {
    // A version-4 extended-header size counts its own 4 bytes; a version-3 size does not, hence
    // the +4. A size not smaller than the body is ignored.
    const uint64_t ext = major == 4 ? Synchsafe(body, 0) : uint64_t{U32BE(body, 0)} + 4;
    if (ext < body.size()) body.remove_prefix(ext);
  }
  // Version 2.2 frames have a 3-byte ID and a 3-byte size. Later versions use a 4-byte ID, a
  // 4-byte size (synchsafe only in version 4) and 2 flag bytes.
  const size_t header = major == 2 ? 6 : 10;
  size_t pos = 0;
  while (body.size() - pos >= header) {
    // A zero byte where an ID should start marks padding and ends the frames.
    if (body[pos] == '\0') break;
    const std::string_view id = body.substr(pos, major == 2 ? 3 : 4);
    const uint64_t size = major == 2 ? U24BE(body, pos + 3) : major == 4 ? Synchsafe(body, pos + 4) : U32BE(body, pos + 4);
    // A zero size or one that runs past the body ends the walk.
    if (size == 0 || size > body.size() - pos - header) break;
    std::string* field = FrameField(id, info);
    // The first frame of each kind fills its field; later ones are skipped.
    if (field && field->empty()) *field = Id3Text(body.substr(pos + header, size));
    pos += header + size;
  }
  return static_cast<size_t>(end);
}

// Fields are 30 bytes each at offsets 3, 33 and 63 of the last 128 bytes, cut at the first zero.
// Only empty fields are filled, so values from ID3v2, read first by ReadMPEG, win.
bool ReadID3v1(std::string_view data, AudioInfo& info) {
  if (data.size() < 128) return false;
  const std::string_view tag = data.substr(data.size() - 128);
  if (!tag.starts_with("TAG")) return false;
  auto field = [&](size_t off, std::string& out) {
    if (!out.empty()) return;
    std::string_view v = tag.substr(off, 30);
    if (const size_t zero = v.find('\0'); zero != std::string_view::npos) v = v.substr(0, zero);
    out = TrimTrailingBlanks(Latin1OrUTF8(v));
  };
  field(3, info.title);
  field(33, info.artist);
  field(63, info.album);
  return true;
}

// Scans from the end of the ID3v2 tag for a frame sync, at most 64 KiB ahead and never into ID3v1.
// The first header that passes the checks decides the result.
void ReadMPEG(std::string_view d, AudioInfo& info) {
  const size_t tag_end = ReadID3v2(d, info);
  const size_t audio_end = ReadID3v1(d, info) ? d.size() - 128 : d.size();
  const uint64_t window_end = uint64_t{tag_end} + 65536;
  for (size_t off = tag_end; off + 4 <= audio_end && off < window_end; ++off) {
    if (U8(d, off) != 0xFF || (U8(d, off + 1) & 0xE0) != 0xE0) continue;
    const uint32_t h = U32BE(d, off);
    const unsigned version = (h >> 19) & 3, layer = (h >> 17) & 3, bitrate_index = (h >> 12) & 15,
                   rate_index = (h >> 10) & 3, mode = (h >> 6) & 3;
    // Layer bits of 0 plus the masked second byte identify an ADTS header. Only its sample rate is
    // taken; duration stays unset.
    if (layer == 0 && (version == 3 || version == 2) && (U8(d, off + 1) & 0xF6) == 0xF0) {
      const unsigned index = (U8(d, off + 2) >> 2) & 15;
      if (index < std::size(kAdtsRates)) info.sample_rate = kAdtsRates[index];
      return;
    }
    // Reserved version, layer, bitrate and rate values are skipped, so the scan moves on one byte.
    if (layer == 0 || version == 1 || bitrate_index == 15 || rate_index == 3) continue;
    static constexpr int kRates[4][3] = {{11025, 12000, 8000}, {0, 0, 0}, {22050, 24000, 16000}, {44100, 48000, 32000}};
    info.sample_rate = kRates[version][rate_index];
    const bool mpeg1 = version == 3;
    // The layer bits run in reverse: 3 is Layer I, 2 is Layer II and 1 is Layer III. Samples per
    // frame are 384, 1152, and 1152 or 576 for Layer III outside MPEG-1.
    const int table = mpeg1 ? (layer == 3 ? 0 : layer == 2 ? 1 : 2) : (layer == 3 ? 3 : 4);
    const int bitrate = kBitrates[table][bitrate_index];
    const int samples = layer == 3 ? 384 : layer == 2 ? 1152 : (mpeg1 ? 1152 : 576);
    // The side-information size, after the 4-byte header, is where a Xing or Info tag starts; mode
    // 3 is the single-channel case.
    const size_t side = mpeg1 ? (mode == 3 ? 17 : 32) : (mode == 3 ? 9 : 17);
    uint64_t frames = 0;
    if (audio_end >= off + side + 16 && (At(d, off + 4 + side, "Xing") || At(d, off + 4 + side, "Info"))) {
      // Bit 0 of the Xing flags says a frame count follows at the next word.
      if (U32BE(d, off + 8 + side) & 1) frames = U32BE(d, off + 12 + side);
    } else if (audio_end >= off + 54 && At(d, off + 36, "VBRI")) {
      frames = U32BE(d, off + 50);
    }
    if (frames != 0) {
      // For example, 1000 frames * 1152 / 44100 gives about 26.12 s. Without a count, 1,280,000
      // audio bytes at 128 kbit/s gives 8*1280000/128000 = 80 s.
      info.duration = static_cast<double>(frames) * samples / info.sample_rate;
    } else if (bitrate > 0) {
      info.duration = 8.0 * static_cast<double>(audio_end - off) / (bitrate * 1000.0);
    }
    return;
  }
}

}  // namespace nuvra::media
