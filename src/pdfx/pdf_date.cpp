/*
 * Turns a PDF date into a UTC time in milliseconds: a regular expression takes the year and any
 * optional fields, missing ones take defaults, out-of-range ones fall back to them, and the offset
 * is folded into hour and minute before std::chrono carries any overflow.
 */
#include <re2/re2.h>

#include <chrono>

#include "pdfx/pdfx.h"

namespace nuvra::pdfx {

namespace {

// Groups hold only digits, so no sign check is needed; an absent group gives def, such as month 1.
int ToInt(const std::string& digits, int def) {
  if (digits.empty()) return def;
  int v = 0;
  for (char c : digits) v = v * 10 + (c - '0');
  return v;
}

}  // namespace

std::optional<jsutil::Time> ParsePDFDate(std::string_view text) {
  static const RE2 pattern(R"(^D:(\d{4})(\d{2})?(\d{2})?(\d{2})?(\d{2})?(\d{2})?([Z|+|-])?(\d{2})?'?(\d{2})?'?)");
  std::string g[9];
  if (!RE2::PartialMatch(text, pattern, &g[0], &g[1], &g[2], &g[3], &g[4], &g[5], &g[6], &g[7], &g[8])) {
    return std::nullopt;
  }
  int year = ToInt(g[0], 0);
  int month = ToInt(g[1], 1);
  if (month < 1 || month > 12) month = 1;
  int day = ToInt(g[2], 1);
  if (day < 1 || day > 31) day = 1;
  int hour = ToInt(g[3], 0);
  if (hour > 23) hour = 0;
  int minute = ToInt(g[4], 0);
  if (minute >= 60) minute = 0;
  int second = ToInt(g[5], 0);
  if (second >= 60) second = 0;
  int off_hours = ToInt(g[7], 0);
  if (off_hours > 23) off_hours = 0;
  int off_minutes = ToInt(g[8], 0);
  if (off_minutes >= 60) off_minutes = 0;
  // A '+' offset is ahead of UTC and is subtracted: hour 0 at +02'00 becomes -2, two hours before
  // the day starts.
  if (g[6] == "+") {
    hour -= off_hours;
    minute -= off_minutes;
  } else if (g[6] == "-") {
    hour += off_hours;
    minute += off_minutes;
  }
  // Day one of the month plus the day count carries past the month's end,
  // as a normalising calendar does.
  using namespace std::chrono;
  sys_days first = sys_days(std::chrono::year(year) / std::chrono::month(static_cast<unsigned>(month)) / 1);
  auto t = first + days(day - 1) + hours(hour) + minutes(minute) + seconds(second);
  return time_point_cast<milliseconds>(t);
}

}  // namespace nuvra::pdfx
