// The audio metadata reader: title, album, artist, duration, sample rate,
// channel count and (for M4A) creation date of FLAC, Ogg (Vorbis, Opus,
// FLAC), WAV, AIFF/AIFC, AU, M4A and MPEG audio (with ID3v2, ID3v1 and ADTS
// AAC), recognised by their first bytes.
//
// Never fails and never reads outside the buffer, which the caller owns:
// what cannot be read stays empty, 0, or NaN for the duration. Pure
// functions, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "jsutil/date.h"

namespace nuvra::media {

struct AudioInfo {
  std::string title;
  std::string album;
  std::string artist;
  double duration = 0;      // seconds; NaN when unknown
  int64_t sample_rate = 0;  // 0 when unknown
  int64_t audio_channels = 0;
  std::optional<jsutil::Time> create_date;  // M4A movie header only
};

AudioInfo ReadAudioInfo(std::string_view data);

// Inner steps, exposed for their tests. Each fills fields of info in place.
size_t ReadID3v2(std::string_view data, AudioInfo& info);  // the tag's end, 0 without a tag
bool ReadID3v1(std::string_view data, AudioInfo& info);
std::string Id3Text(std::string_view body);
void ReadVorbisComments(std::string_view block, AudioInfo& info);
double Extended80(std::string_view ten_bytes);

}  // namespace nuvra::media
