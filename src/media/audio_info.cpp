#include "media/audio_info.h"

#include <cmath>
#include <vector>

#include "media/audio_readers.h"
#include "media/bmff.h"
#include "media/bytes.h"
#include "media/text.h"

namespace nuvra::media {
namespace {

std::string AsciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

int64_t WholePart(double v) {
  if (!(v > -9.2e18 && v < 9.2e18)) return 0;
  return static_cast<int64_t>(v);
}

}  // namespace

void ReadVorbisComments(std::string_view b, AudioInfo& info) {
  if (b.size() < 8) return;
  const uint64_t vendor = U32LE(b, 0);
  if (vendor > b.size() - 8) return;
  const uint64_t count = U32LE(b, 4 + vendor);
  size_t pos = 8 + vendor;
  for (uint64_t i = 0; i < count; ++i) {
    if (b.size() - pos < 4) return;
    const uint64_t len = U32LE(b, pos);
    if (len > b.size() - pos - 4) return;
    const std::string_view comment = b.substr(pos + 4, len);
    pos += 4 + len;
    const size_t eq = comment.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string name = AsciiUpper(comment.substr(0, eq));
    const std::string_view value = comment.substr(eq + 1);
    std::string* field = name == "TITLE" ? &info.title : name == "ALBUM" ? &info.album : name == "ARTIST" ? &info.artist : nullptr;
    if (field && field->empty()) *field = value;
  }
}

double Extended80(std::string_view b) {
  const bool negative = U8(b, 0) & 0x80;
  const int exponent = U16BE(b, 0) & 0x7FFF;
  const uint64_t mantissa = U64BE(b, 2);
  if (exponent == 0 && mantissa == 0) return 0;
  const double v = std::ldexp(static_cast<double>(mantissa), exponent - 16446);
  return negative ? -v : v;
}

void ReadFLAC(std::string_view d, AudioInfo& info) {
  uint64_t pos = 4;
  while (pos + 4 <= d.size()) {
    const uint8_t header = U8(d, pos);
    const uint64_t len = U24BE(d, pos + 1);
    const std::string_view block = d.substr(pos + 4, std::min<uint64_t>(len, d.size() - pos - 4));
    const unsigned type = header & 0x7F;
    if (type == 0 && block.size() >= 18) {
      const uint32_t rate = (uint32_t{U8(block, 10)} << 12) | (uint32_t{U8(block, 11)} << 4) | (U8(block, 12) >> 4);
      info.sample_rate = rate;
      if (rate != 0) {
        const uint64_t total = (uint64_t{U8(block, 13) & 0x0Fu} << 32) | U32BE(block, 14);
        if (total != 0) info.duration = static_cast<double>(total) / rate;
      }
    } else if (type == 4) {
      ReadVorbisComments(block, info);
    }
    if (header & 0x80) return;
    pos += 4 + len;
  }
}

void ReadOgg(std::string_view d, AudioInfo& info) {
  std::vector<std::string> packets;
  std::string current;
  size_t pos = 0;
  while (true) {
    if (d.size() - pos < 27 || !At(d, pos, "OggS")) {
      if (packets.empty()) return;
      break;
    }
    if (packets.size() >= 2) break;
    const size_t segments = U8(d, pos + 26);
    if (d.size() - pos - 27 < segments) return;
    size_t p = pos + 27 + segments;
    for (size_t i = 0; i < segments; ++i) {
      const size_t len = U8(d, pos + 27 + i);
      if (d.size() - p < len) return;
      current.append(d.substr(p, len));
      p += len;
      if (len != 255) packets.push_back(std::move(current)), current.clear();
    }
    pos = p;
  }
  const std::string& first = packets[0];
  const std::string* second = packets.size() > 1 ? &packets[1] : nullptr;
  bool granule_duration = false;
  if (first.size() >= 16 && first.compare(1, 6, "vorbis") == 0) {
    info.audio_channels = U8(first, 11);
    info.sample_rate = U32LE(first, 12);
    if (second && second->size() >= 8 && second->compare(1, 6, "vorbis") == 0) {
      ReadVorbisComments(std::string_view(*second).substr(7), info);
    }
    granule_duration = true;
  } else if (first.size() >= 19 && first.starts_with("OpusHead")) {
    info.audio_channels = U8(first, 9);
    info.sample_rate = 48000;
    if (second && second->size() >= 9 && second->starts_with("OpusTags")) {
      ReadVorbisComments(std::string_view(*second).substr(8), info);
    }
    granule_duration = true;
  } else if (first.size() >= 14 && first.compare(1, 4, "FLAC") == 0) {
    ReadFLAC("fLaC" + first.substr(13), info);
  }
  if (granule_duration && info.sample_rate != 0) {
    const size_t last = d.rfind("OggS");
    if (last != std::string_view::npos && d.size() - last >= 14) {
      const uint64_t granule = U64LE(d, last + 6);
      if (granule != 0 && granule != ~uint64_t{0}) {
        info.duration = static_cast<double>(granule) / static_cast<double>(info.sample_rate);
      }
    }
  }
}

namespace {

// RIFF and IFF chunks from offset 12: id, size (little- or big-endian), the
// bytes cut at the end of data, and a pad byte after an odd size.
template <class Visit>
void WalkChunks(std::string_view d, size_t from, bool little_endian, Visit visit) {
  uint64_t pos = from;
  while (pos + 8 <= d.size()) {
    const std::string_view id = d.substr(pos, 4);
    const uint64_t size = little_endian ? U32LE(d, pos + 4) : U32BE(d, pos + 4);
    visit(id, size, d.substr(pos + 8, std::min<uint64_t>(size, d.size() - pos - 8)));
    pos += 8 + size + (size & 1);
  }
}

}  // namespace

void ReadWAV(std::string_view d, AudioInfo& info) {
  uint64_t data_size = 0, byte_rate = 0;
  WalkChunks(d, 12, true, [&](std::string_view id, uint64_t size, std::string_view chunk) {
    if (id == "fmt " && chunk.size() >= 12) {
      info.sample_rate = U32LE(chunk, 4);
      byte_rate = U32LE(chunk, 8);
    } else if (id == "data") {
      data_size = size;
    } else if (id == "id3 " || id == "ID3 ") {
      ReadID3v2(chunk, info);
    } else if (id == "LIST" && chunk.size() >= 4 && chunk.starts_with("INFO")) {
      WalkChunks(chunk, 4, true, [&](std::string_view sub, uint64_t, std::string_view bytes) {
        if (const size_t zero = bytes.find('\0'); zero != std::string_view::npos) bytes = bytes.substr(0, zero);
        if (sub == "IART") info.artist = Latin1OrUTF8(bytes);
        if (sub == "INAM") info.title = Latin1OrUTF8(bytes);
      });
    }
  });
  if (data_size != 0 && byte_rate != 0) info.duration = static_cast<double>(data_size) / static_cast<double>(byte_rate);
}

void ReadAIFF(std::string_view d, AudioInfo& info) {
  WalkChunks(d, 12, false, [&](std::string_view id, uint64_t, std::string_view chunk) {
    if (id == "ID3 " || id == "id3 ") {
      ReadID3v2(chunk, info);
    } else if (id == "COMM" && chunk.size() >= 18) {
      const uint32_t frames = U32BE(chunk, 2);
      const double rate = Extended80(chunk.substr(8, 10));
      info.sample_rate = WholePart(rate);
      if (rate > 0) info.duration = frames / rate;
    }
  });
}

void ReadAU(std::string_view d, AudioInfo& info) {
  const uint64_t offset = U32BE(d, 4), encoding = U32BE(d, 12), rate = U32BE(d, 16), channels = U32BE(d, 20);
  uint64_t size = U32BE(d, 8);
  info.sample_rate = static_cast<int64_t>(rate);
  if (size == 0xFFFFFFFF && offset <= d.size()) size = d.size() - offset;
  uint64_t bytes_per_sample = 0;
  switch (encoding) {
    case 1: case 2: case 27: bytes_per_sample = 1; break;
    case 3: bytes_per_sample = 2; break;
    case 4: bytes_per_sample = 3; break;
    case 5: case 6: bytes_per_sample = 4; break;
    case 7: bytes_per_sample = 8; break;
    default: break;
  }
  if (bytes_per_sample != 0 && rate != 0 && channels != 0) {
    info.duration = static_cast<double>(size) / (static_cast<double>(rate) * channels * bytes_per_sample);
  }
}

void ReadM4A(std::string_view d, AudioInfo& info) {
  auto moov_box = FirstBox(d, "moov");
  if (!moov_box) return;
  const std::string_view moov = moov_box->payload;
  if (auto mvhd = FirstBox(moov, "mvhd")) {
    const MovieHeader header = Mvhd(mvhd->payload);
    info.duration = header.duration;
    info.create_date = header.creation;
  }
  BoxWalker tracks(moov);
  Box trak;
  while (tracks.Next(trak)) {
    if (trak.typ != "trak") continue;
    auto hdlr = Path(trak.payload, {"mdia", "hdlr"});
    auto stsd = Path(trak.payload, {"mdia", "minf", "stbl", "stsd"});
    if (!hdlr || hdlr->size() < 12 || hdlr->substr(8, 4) != "soun" || !stsd || stsd->size() < 8) continue;
    Box entry;
    if (BoxWalker(stsd->substr(8)).Next(entry) && entry.payload.size() >= 20) {
      info.audio_channels = U16BE(entry.payload, 16);
    }
    break;
  }
  if (auto ilst = Path(moov, {"udta", "meta", "ilst"})) {
    BoxWalker items(*ilst);
    Box item;
    while (items.Next(item)) {
      std::string* field = item.typ == "\xA9nam"          ? &info.title
                           : item.typ == "\xA9" "ART"     ? &info.artist
                           : item.typ == "\xA9" "alb"     ? &info.album
                                                          : nullptr;
      if (!field) continue;
      auto data = FirstBox(item.payload, "data");
      if (data && data->payload.size() >= 9) *field = data->payload.substr(8);
    }
  }
}

AudioInfo ReadAudioInfo(std::string_view d) {
  AudioInfo info;
  info.duration = std::nan("");
  if (d.size() >= 4 && d.starts_with("fLaC")) {
    ReadFLAC(d, info);
  } else if (d.size() >= 4 && d.starts_with("OggS")) {
    ReadOgg(d, info);
  } else if (d.size() >= 12 && d.starts_with("RIFF") && At(d, 8, "WAVE")) {
    ReadWAV(d, info);
  } else if (d.size() >= 12 && d.starts_with("FORM") && (At(d, 8, "AIFF") || At(d, 8, "AIFC"))) {
    ReadAIFF(d, info);
  } else if (d.size() >= 24 && d.starts_with(".snd")) {
    ReadAU(d, info);
  } else if (d.size() >= 12 && At(d, 4, "ftyp")) {
    ReadM4A(d, info);
  } else {
    ReadMPEG(d, info);
  }
  return info;
}

}  // namespace nuvra::media
