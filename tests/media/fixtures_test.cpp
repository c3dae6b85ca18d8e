// The readers against the files of tests/fixtures/media, made by
// make_fixtures.sh with ffmpeg, ImageMagick, exiftool, heif-enc, avifenc and
// sox: every value agrees with what exiftool or ffprobe reported for the
// file when it was made (recorded beside it), except where this system's
// rules read a value otherwise, which each case says.
#include <gtest/gtest.h>

#include <cmath>

#include "jsonobj/parse.h"
#include "jsutil/date.h"
#include "media/audio_info.h"
#include "media/exif_date.h"
#include "media/image_info.h"
#include "media/mp4_video.h"
#include "testutil/testutil.h"

namespace nuvra::media {
namespace {

const std::string kDir = std::string(NUVRA_SOURCE_DIR) + "/tests/fixtures/media/";

std::string Bytes(const std::string& name) { return testutil::ReadFile(kDir + name); }

jsonobj::Value Record(const std::string& name) {
  auto v = jsonobj::ParseValue(testutil::ReadFile(kDir + name));
  EXPECT_TRUE(v.has_value()) << name;
  return v ? *v : jsonobj::Value();
}

// The exiftool record of a picture (an array of one object).
jsonobj::Value Exiftool(const std::string& file) {
  jsonobj::Value v = Record(file + ".exiftool.json");
  return v.items().empty() ? jsonobj::Value() : v.items()[0];
}

std::string Text(const jsonobj::Value& v, std::string_view key) {
  const jsonobj::Value* m = v.Find(key);
  return m ? m->string_value() : std::string();
}

double Number(const jsonobj::Value& v, std::string_view key) {
  const jsonobj::Value* m = v.Find(key);
  if (!m) return std::nan("");
  return m->is_number() ? m->number() : std::stod(m->string_value());
}

std::string ISO(const std::optional<jsutil::Time>& t) { return t ? jsutil::ISO(*t) : std::string(); }

class PictureFixture : public ::testing::TestWithParam<const char*> {};

TEST_P(PictureFixture, AgreesWithExiftool) {
  const std::string file = GetParam();
  const jsonobj::Value want = Exiftool(file);
  auto got = ReadImageInfo(Bytes(file));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->width, Number(want, "ImageWidth"));
  EXPECT_EQ(got->height, Number(want, "ImageHeight"));
  EXPECT_EQ(got->make, Text(want, "Make"));
  EXPECT_EQ(got->model, Text(want, "Model"));
  EXPECT_EQ(got->lens_model, Text(want, "LensModel"));
  EXPECT_EQ(got->artist, Text(want, "Artist"));
  EXPECT_EQ(got->copyright, Text(want, "Copyright"));
  EXPECT_EQ(got->offset_time_original, Text(want, "OffsetTimeOriginal"));
  EXPECT_EQ(got->color_space, Text(want, "ColorSpace"));
  // An XMP date keeps its "T" separator here; exiftool shows a blank.
  std::string original = got->date_time_original;
  if (original.size() > 10 && original[10] == 'T') original[10] = ' ';
  EXPECT_EQ(original, Text(want, "DateTimeOriginal"));
  // A date without a time of day (an XMP form) is no creation date here.
  const std::string create = Text(want, "CreateDate");
  EXPECT_EQ(got->create_date, create.size() == 10 ? "" : create);
  // exiftool appends "Z" to the GPS date and time.
  std::string gps_time = Text(want, "GPSDateTime");
  if (gps_time.ends_with('Z')) gps_time.pop_back();
  EXPECT_EQ(got->gps_date_time, gps_time);
  if (want.Find("GPSLatitude")) {
    ASSERT_TRUE(got->gps_latitude && got->gps_longitude);
    EXPECT_NEAR(*got->gps_latitude, Number(want, "GPSLatitude"), 1e-6);
    EXPECT_NEAR(*got->gps_longitude, Number(want, "GPSLongitude"), 1e-6);
  } else {
    EXPECT_FALSE(got->gps_latitude);
    EXPECT_FALSE(got->gps_longitude);
  }
}

INSTANTIATE_TEST_SUITE_P(Media, PictureFixture,
                         ::testing::Values("photo.jpg", "gpszone.jpg", "xmp.jpg", "photo.png", "photo.webp",
                                           "photo.tif", "photo.gif", "photo.heic", "photo.avif"));

TEST(PictureFixtures, CreationInstantFromOffsetOrGpsClock) {
  struct Case {
    const char* file;
    const char* instant;
  };
  const Case cases[] = {
      {"photo.jpg", "2021-05-01T04:00:07.000Z"},    // OffsetTimeOriginal +10:00
      {"photo.tif", "2021-05-01T19:00:07.000Z"},    // OffsetTimeOriginal -05:00
      {"gpszone.jpg", "2021-05-01T12:00:07.000Z"},  // 14:00:07 local against the GPS clock's 12:00:00 UTC
      {"xmp.jpg", "2021-05-01T08:00:00.000Z"},      // the XMP date's own zone
  };
  for (const Case& c : cases) {
    auto info = ReadImageInfo(Bytes(c.file));
    ASSERT_TRUE(info.has_value()) << c.file;
    EXPECT_EQ(ISO(ParseExifDate(info->date_time_original, InferZone(*info))), c.instant) << c.file;
  }
}

// The first stream of a kind in an ffprobe record.
const jsonobj::Value* Stream(const jsonobj::Value& probe, std::string_view kind) {
  const jsonobj::Value* streams = probe.Find("streams");
  if (!streams) return nullptr;
  for (const auto& s : streams->items()) {
    if (Text(s, "codec_type") == kind) return &s;
  }
  return nullptr;
}

std::string Tag(const jsonobj::Value& probe, std::string_view key) {
  const jsonobj::Value* format = probe.Find("format");
  const jsonobj::Value* tags = format ? format->Find("tags") : nullptr;
  return tags ? Text(*tags, key) : std::string();
}

double FrameRate(const std::string& text) {
  const size_t slash = text.find('/');
  return std::stod(text.substr(0, slash)) / std::stod(text.substr(slash + 1));
}

class VideoFixture : public ::testing::TestWithParam<const char*> {};

TEST_P(VideoFixture, AgreesWithFfprobeFromMemoryAndFromPath) {
  const std::string file = GetParam();
  const jsonobj::Value probe = Record(file + ".ffprobe.json");
  auto from_memory = ReadMP4Video(Bytes(file));
  auto from_path = ReadMP4VideoFile(kDir + file);
  ASSERT_TRUE(from_memory && from_path);
  for (const VideoInfo* v : {&*from_memory, &*from_path}) {
    EXPECT_NEAR(v->duration, Number(*probe.Find("format"), "duration"), 1e-3);
    const jsonobj::Value* video = Stream(probe, "video");
    ASSERT_TRUE(video);
    EXPECT_EQ(v->video_codec, Text(*video, "codec_name"));
    EXPECT_EQ(v->width, Number(*video, "width"));
    EXPECT_EQ(v->height, Number(*video, "height"));
    EXPECT_NEAR(v->frame_rate, FrameRate(Text(*video, "r_frame_rate")), 1e-9);
    const jsonobj::Value* audio = Stream(probe, "audio");
    EXPECT_EQ(v->audio_codec, audio ? Text(*audio, "codec_name") : "");
    const std::string title = Tag(probe, "title") + Tag(probe, "com.apple.quicktime.title");
    const std::string artist = Tag(probe, "artist") + Tag(probe, "com.apple.quicktime.artist");
    EXPECT_EQ(v->title, title);
    EXPECT_EQ(v->artist, artist);
    EXPECT_EQ(v->comment, Tag(probe, "comment"));
    std::string created = Tag(probe, "creation_time");
    if (!created.empty()) created = created.substr(0, 19) + ".000Z";
    if (file == "keys.mov") created = "2023-05-06T05:08:09.000Z";  // the Apple date at +0200
    EXPECT_EQ(ISO(v->creation_time), created);
  }
  // ffmpeg writes the comment of a QuickTime movie into ©inf as well, which
  // is a description here.
  const char* description = file == "video.mp4" ? "Boats leaving" : file == "video.mov" ? "cold" : "";
  EXPECT_EQ(from_memory->description, description);
}

INSTANTIATE_TEST_SUITE_P(Media, VideoFixture, ::testing::Values("video.mp4", "video.mov", "keys.mov"));

class AudioFixture : public ::testing::TestWithParam<const char*> {};

TEST_P(AudioFixture, AgreesWithFfprobe) {
  const std::string file = GetParam();
  const jsonobj::Value probe = Record(file + ".ffprobe.json");
  const AudioInfo got = ReadAudioInfo(Bytes(file));
  const jsonobj::Value* audio = Stream(probe, "audio");
  ASSERT_TRUE(audio);
  EXPECT_NEAR(got.duration, Number(*probe.Find("format"), "duration"), 1e-3);
  // M4A takes no sample rate from its movie; the channel count comes only
  // from Ogg identification headers and M4A sample entries.
  const bool m4a = file.ends_with(".m4a");
  EXPECT_EQ(got.sample_rate, m4a ? 0 : Number(*audio, "sample_rate"));
  const bool channels = m4a || file.ends_with(".ogg") || file.ends_with(".opus");
  EXPECT_EQ(got.audio_channels, channels ? Number(*audio, "channels") : 0);
  // Ogg tags live on the stream, the others on the format.
  auto tag = [&](std::string_view key) {
    const jsonobj::Value* tags = audio->Find("tags");
    const std::string v = tags ? Text(*tags, key) : std::string();
    return v.empty() ? Tag(probe, key) : v;
  };
  EXPECT_EQ(got.title, tag("title"));
  EXPECT_EQ(got.artist, tag("artist"));
  // WAV INFO carries no album here (IPRD is not read).
  EXPECT_EQ(got.album, file.ends_with(".wav") ? "" : tag("album"));
  std::string created = Tag(probe, "creation_time");
  EXPECT_EQ(ISO(got.create_date), created.empty() ? "" : created.substr(0, 19) + ".000Z");
}

INSTANTIATE_TEST_SUITE_P(Media, AudioFixture,
                         ::testing::Values("cbr.mp3", "vbr.mp3", "tone.flac", "tone.ogg", "tone.opus", "tone.wav",
                                           "tone.aiff", "tone.au", "tone.m4a"));

}  // namespace
}  // namespace nuvra::media
