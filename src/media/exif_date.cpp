/*
 * Parses EXIF-style date strings and UTC offsets with RE2 patterns. Matched parts become an
 * instant by direct day arithmetic when a zone is known, or through mktime in the process's local
 * zone otherwise. InferZone takes the zone from the EXIF offset tags, or from the gap between the
 * capture time and the GPS clock, which is read as UTC. MatchExifDate is shared so both paths read
 * the same fields.
 */
#include "media/exif_date.h"

#include <cmath>
#include <ctime>

#include <re2/re2.h>

#include "media/text.h"

namespace nuvra::media {
namespace {

const RE2& ExifDatePattern() {
  // Anchored only at the start, since it is used with PartialMatch, so any text after the match is
  // ignored.
  static const RE2 re(R"(^(\d{4}):(\d{2}):(\d{2})[ T](\d{2}):(\d{2})(?::(\d{2}))?(?:\.(\d+))?\s*(Z|[+-]\d{2}:?\d{2})?)");
  return re;
}

const RE2& ZonePattern() {
  static const RE2 re(R"(^([+-])(\d{2}):?(\d{2})$)");
  return re;
}

// Only digit runs reach this function, as the patterns ensure. An empty group, such as absent
// seconds, gives 0.
int64_t Num(re2::StringPiece s) {
  int64_t v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

struct ExifDateParts {
  int64_t year, month, day, hour, minute, second, millis;
  re2::StringPiece zone;
};

std::optional<ExifDateParts> MatchExifDate(std::string_view text) {
  re2::StringPiece g[8];
  if (!RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), ExifDatePattern(), &g[0], &g[1], &g[2], &g[3],
                         &g[4], &g[5], &g[6], &g[7])) {
    return std::nullopt;
  }
  ExifDateParts p{Num(g[0]), Num(g[1]), Num(g[2]), Num(g[3]), Num(g[4]), Num(g[5]), 0, g[7]};
  // Month and day are range-checked here, but hour, minute and second are not; out-of-range values
  // roll over in the conversion.
  if (p.year == 0 || p.month < 1 || p.month > 12 || p.day < 1 || p.day > 31) return std::nullopt;
  // Keeps the first three fraction digits and pads with zeros: ".5" gives 500 and ".12345" gives
  // 123.
  for (size_t i = 0; i < 3; ++i) p.millis = p.millis * 10 + (i < g[6].size() ? g[6][i] - '0' : 0);
  return p;
}

// With a zone, the wall time is computed as if it were UTC and then the offset is subtracted:
// 12:00 at +02:00 gives 10:00 UTC. tm_isdst -1 lets mktime decide whether daylight saving applies.
jsutil::Time At(const ExifDateParts& p, const std::optional<FixedZone>& zone) {
  int64_t secs;
  if (zone) {
    secs = DaysFromCivil(p.year, static_cast<unsigned>(p.month), p.day) * 86400 + p.hour * 3600 + p.minute * 60 +
           p.second - zone->offset_seconds;
  } else {
    std::tm tm{};
    tm.tm_year = static_cast<int>(p.year - 1900);
    tm.tm_mon = static_cast<int>(p.month - 1);
    tm.tm_mday = static_cast<int>(p.day);
    tm.tm_hour = static_cast<int>(p.hour);
    tm.tm_min = static_cast<int>(p.minute);
    tm.tm_sec = static_cast<int>(p.second);
    tm.tm_isdst = -1;
    secs = static_cast<int64_t>(std::mktime(&tm));
  }
  return jsutil::Time(std::chrono::milliseconds(secs * 1000 + p.millis));
}

}  // namespace

std::optional<FixedZone> ParseZone(std::string_view text) {
  // "Z" is tested before trimming, so " Z" does not match. "-0530" gives -19800 seconds.
  if (text == "Z") return FixedZone{0};
  text = TrimSpace(text);
  re2::StringPiece sign, hh, mm;
  if (!RE2::FullMatch(re2::StringPiece(text.data(), text.size()), ZonePattern(), &sign, &hh, &mm)) {
    return std::nullopt;
  }
  const int64_t offset = Num(hh) * 3600 + Num(mm) * 60;
  return FixedZone{static_cast<int32_t>(sign == "-" ? -offset : offset)};
}

std::optional<jsutil::Time> ParseExifDate(std::string_view text, std::optional<FixedZone> zone) {
  auto parts = MatchExifDate(text);
  if (!parts) return std::nullopt;
  // A zone in the text that fails to parse leaves the caller's zone in effect.
  if (!parts->zone.empty()) {
    if (auto own = ParseZone(std::string_view(parts->zone.data(), parts->zone.size()))) zone = own;
  }
  return At(*parts, zone);
}

// Only the first date without its own zone is compared, and the function returns after it either
// way. For example, a capture time of 14:07 against a GPS time of 12:00 is 127 minutes, the
// nearest quarter hour is 120, and the result is +7200 seconds. Ties keep the lower candidate
// because the comparison is strict.
std::optional<FixedZone> InferZone(const ImageInfo& info) {
  for (const std::string* offset : {&info.offset_time_original, &info.offset_time_digitized}) {
    if (auto zone = ParseZone(*offset)) return zone;
  }
  if (info.gps_date_time.empty()) return std::nullopt;
  const auto gps = ParseExifDate(info.gps_date_time, FixedZone{0});
  if (!gps) return std::nullopt;
  for (const std::string* date : {&info.date_time_original, &info.create_date}) {
    auto parts = MatchExifDate(*date);
    if (!parts || !parts->zone.empty()) continue;
    const double minutes = static_cast<double>((At(*parts, FixedZone{0}) - *gps).count()) / 60000.0;
    int best = -840;
    for (int candidate = -840; candidate <= 840; candidate += 15) {
      if (std::fabs(minutes - candidate) < std::fabs(minutes - best)) best = candidate;
    }
    // Inside the ±840-minute range the nearest quarter hour is at most 7.5 minutes away, so this
    // test rejects only gaps beyond about ±14.5 hours. A gap of 900 minutes picks 840, misses by
    // 60, and gives none.
    if (std::fabs(minutes - best) > 30) return std::nullopt;
    return FixedZone{best * 60};
  }
  return std::nullopt;
}

}  // namespace nuvra::media
