// A photo's creation instant: the EXIF date parser and the time-zone
// inference from the EXIF offsets or from the GPS clock. Pure functions,
// safe from any thread; local times use the process's time zone (TZ).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "jsutil/date.h"
#include "media/image_info.h"

namespace nuvra::media {

// A zone at a fixed offset east of UTC, without a name.
struct FixedZone {
  int32_t offset_seconds = 0;
  bool operator==(const FixedZone&) const = default;
};

// "Z" is UTC; otherwise "+hh:mm", "+hhmm" (or "-"), surrounding white space
// allowed.
std::optional<FixedZone> ParseZone(std::string_view text);

// An EXIF date ("YYYY:MM:DD hh:mm[:ss][.frac][zone]", "T" allowed for the
// blank) at the start of text, truncated to milliseconds. A zone in the text
// wins; else zone; else, without one, the local time zone. Fields beyond
// their range roll over (the 31st of a 30-day month is the 1st of the next).
std::optional<jsutil::Time> ParseExifDate(std::string_view text, std::optional<FixedZone> zone);

// The zone of the photo's dates: the EXIF capture or digitising offset, else
// the quarter-hour offset between the capture time and the GPS clock (when
// within 30 minutes of one), else none.
std::optional<FixedZone> InferZone(const ImageInfo& info);

}  // namespace nuvra::media
