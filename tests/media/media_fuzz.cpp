/*
 * Fuzz steps that feed arbitrary bytes to the readers and test what comes back. Check prints the
 * broken invariant to stderr and aborts, so the fuzzer records a crash. Inside and DurationOk are
 * the shared tests: views must point into the input, and durations must be NaN or non-negative.
 */
#include "media_fuzz.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "media/audio_info.h"
#include "media/bmff.h"
#include "media/exif_date.h"
#include "media/image_info.h"
#include "media/mp4_video.h"
#include "media/text.h"
#include "media/xmp.h"

namespace nuvra::media::testing {
namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "media fuzz invariant broken: %s\n", what);
    std::abort();
  }
}

// An empty view passes whatever its data pointer is, so an empty result never fails the bounds
// test.
bool Inside(std::string_view part, std::string_view whole) {
  return part.empty() || (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

bool DurationOk(double d) { return std::isnan(d) || d >= 0; }

}  // namespace

void FuzzBoxes(std::string_view bytes) {
  for (const Box& b : Boxes(bytes)) {
    Check(Inside(b.payload, bytes) && b.typ.size() == 4, "box outside the data");
  }
  if (auto p = Path(bytes, {"moov", "trak", "mdia", "minf", "stbl", "stsd"})) Check(Inside(*p, bytes), "path outside");
  // The size check keeps substr(4) in range; the four skipped bytes are the full box's version and
  // flags.
  if (auto meta = FirstBox(bytes, "meta"); meta && meta->payload.size() >= 4) {
    const HeifItemsResult r = HeifItems(bytes, meta->payload.substr(4));
    Check(!r.exif || r.exif->size() <= bytes.size(), "Exif item larger than the file");
  }
  if (auto v = ReadMP4Video(bytes)) {
    Check(DurationOk(v->duration), "negative video duration");
    Check(v->frame_rate >= 0, "negative frame rate");
  }
}

void FuzzImage(std::string_view bytes) {
  auto info = ReadImageInfo(bytes);
  if (info) {
    for (const std::string* s : {&info->make, &info->model, &info->lens_model, &info->artist, &info->copyright,
                                 &info->date_time_original, &info->create_date, &info->gps_date_time}) {
      // Text passes when it is valid UTF-8 or when it holds the bytes of the U+FFFD replacement
      // character.
      Check(IsValidUTF8(*s) || s->find("\xEF\xBF\xBD") != std::string::npos, "picture text not UTF-8");
    }
    Check(info->gps_latitude.has_value() == info->gps_longitude.has_value(), "half a GPS position");
    // The parsed dates are discarded: these calls only have to return without crashing.
    const auto zone = InferZone(*info);
    ParseExifDate(info->date_time_original, zone);
    ParseExifDate(info->create_date, std::nullopt);
  } else {
    // A matched format always yields a record, so any other error message counts as a broken
    // invariant.
    Check(info.error().message() == "unrecognized image format", "unexpected picture error");
  }
  const std::string_view preview = EmbeddedJPEG(bytes);
  Check(Inside(preview, bytes), "preview outside the data");
  // The fields are dropped; the whole input goes through XmpFields only to catch crashes.
  XmpFields(bytes);
}

void FuzzAudio(std::string_view bytes) {
  const AudioInfo info = ReadAudioInfo(bytes);
  Check(DurationOk(info.duration), "negative audio duration");
  // An AIFF rate may be negative (an 80-bit float with its sign set); it is
  // carried as read and never used as a divisor.
  Check(info.audio_channels >= 0, "negative channel count");
}

}  // namespace nuvra::media::testing
