// The metadata reader of MP4 and QuickTime video: duration, size, codecs,
// frame rate, creation time and the title, description, comment and artist
// tags, from the movie box.
//
// Never fails with an error and never reads outside the buffer; damaged
// input gives fewer fields. Pure functions, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "jsutil/date.h"

namespace nuvra::media {

struct VideoInfo {
  double duration = 0;  // seconds; NaN when unknown
  int64_t width = 0;
  int64_t height = 0;
  std::string video_codec;  // of the first video track; empty when none read
  double frame_rate = 0;    // 0 when unknown
  std::string audio_codec;  // of the first audio track; empty when none read
  std::optional<jsutil::Time> creation_time;
  std::string title;
  std::string description;
  std::string comment;
  std::string artist;
};

// The video metadata of a whole file in memory; nothing when data is shorter
// than 12 bytes or has no top-level "moov" box.
std::optional<VideoInfo> ReadMP4Video(std::string_view data);

// The same for a local file, reading only box headers and the movie box (at
// most 256 MiB); nothing when the file cannot be read, the box chain before
// the movie box is damaged, or there is no movie box.
std::optional<VideoInfo> ReadMP4VideoFile(const std::string& path);

// Inner steps, exposed for their tests.
double TrackFrameRate(std::string_view trak);
std::string EsdsCodec(std::string_view sample_entry);
std::optional<std::string_view> AppleKeyData(std::string_view moov, std::string_view key);
std::optional<jsutil::Time> AppleCreationDate(std::string_view moov);
// The Apple creation-date text forms: date "T" time, optional fraction, and
// "Z", +hhmm or +hh:mm.
std::optional<jsutil::Time> ParseAppleDate(std::string_view text);

}  // namespace nuvra::media
