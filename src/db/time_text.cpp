#include "db/time_text.h"

#include <fmt/format.h>

#include "jsutil/date.h"
#include "jsutil/text.h"

namespace nuvra::db {

namespace {

using namespace std::chrono;

// A left-to-right reader over the trimmed text.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  bool AtEnd() const { return i_ == s_.size(); }
  bool Peek(char c) const { return i_ < s_.size() && s_[i_] == c; }
  bool Take(char c) {
    if (!Peek(c)) return false;
    ++i_;
    return true;
  }
  // Exactly n decimal digits.
  bool Digits(int n, int* out) {
    if (s_.size() - i_ < static_cast<size_t>(n)) return false;
    int v = 0;
    for (int k = 0; k < n; ++k) {
      char c = s_[i_ + static_cast<size_t>(k)];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    i_ += static_cast<size_t>(n);
    *out = v;
    return true;
  }
  // A run of 1 to 9 digits read as microseconds (cut, not rounded).
  bool Fraction(int64_t* micros) {
    size_t start = i_;
    int64_t v = 0;
    int used = 0;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') {
      if (used < 6) {
        v = v * 10 + (s_[i_] - '0');
        ++used;
      }
      ++i_;
    }
    size_t n = i_ - start;
    if (n < 1 || n > 9) return false;
    for (; used < 6; ++used) v *= 10;
    *micros = v;
    return true;
  }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

struct Fields {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int64_t micros = 0;
  int offset_minutes = 0;  // east of UTC
};

bool ParseDate(Reader& r, Fields& f) {
  if (!(r.Digits(4, &f.year) && r.Take('-') && r.Digits(2, &f.month) && r.Take('-') && r.Digits(2, &f.day))) {
    return false;
  }
  if (f.month < 1 || f.month > 12) return false;
  year_month_day ymd{year{f.year}, month{static_cast<unsigned>(f.month)}, day{static_cast<unsigned>(f.day)}};
  return f.day >= 1 && ymd.ok();
}

bool ParseZone(Reader& r, Fields& f) {
  if (r.Take('Z')) return true;
  int sign = r.Take('+') ? 1 : (r.Take('-') ? -1 : 0);
  int h = 0, m = 0;
  if (sign == 0 || !(r.Digits(2, &h) && r.Take(':') && r.Digits(2, &m))) return false;
  if (h > 23 || m > 59) return false;
  f.offset_minutes = sign * (h * 60 + m);
  return true;
}

// The nine accepted forms share one grammar: a date, then optionally a blank
// or "T" with hours and minutes, then optionally seconds with a fraction,
// then (only after "T" and seconds) optionally a zone.
bool ParseFields(std::string_view text, Fields& f) {
  Reader r(text);
  if (!ParseDate(r, f)) return false;
  if (r.AtEnd()) return true;
  bool with_t = r.Peek('T');
  if (!r.Take(' ') && !r.Take('T')) return false;
  if (!(r.Digits(2, &f.hour) && r.Take(':') && r.Digits(2, &f.minute))) return false;
  if (f.hour > 23 || f.minute > 59) return false;
  if (r.AtEnd()) return true;
  if (!(r.Take(':') && r.Digits(2, &f.second)) || f.second > 59) return false;
  if (r.Take('.') && !r.Fraction(&f.micros)) return false;
  if (r.AtEnd()) return true;
  return with_t && ParseZone(r, f) && r.AtEnd();
}

std::string FormatWith(Instant t, char separator, std::string_view suffix) {
  auto ms = floor<milliseconds>(t);
  auto days = floor<std::chrono::days>(ms);
  year_month_day ymd{days};
  hh_mm_ss<milliseconds> hms{ms - days};
  return fmt::format("{:04}-{:02}-{:02}{}{:02}:{:02}:{:02}.{:03}{}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), separator,
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count(), hms.subseconds().count(),
                     suffix);
}

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when invalid.
size_t DecodeRune(std::string_view s, size_t i, char32_t* out) {
  auto b = static_cast<unsigned char>(s[i]);
  size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (size_t k = 1; k < n; ++k) {
    auto cb = static_cast<unsigned char>(s[i + k]);
    if ((cb & 0xC0) != 0x80) return 0;
    c = (c << 6) | (cb & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (c < kMin[n] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  *out = c;
  return n;
}

}  // namespace

Result<Instant> ParseTime(std::string_view text) {
  Fields f;
  if (!ParseFields(jsutil::TrimASCIISpace(text), f)) return Fail(fmt::format("unrecognized time {}", QuoteText(text)));
  sys_days date{year{f.year} / month{static_cast<unsigned>(f.month)} / day{static_cast<unsigned>(f.day)}};
  Instant t = time_point_cast<microseconds>(date) + hours{f.hour} + minutes{f.minute} + seconds{f.second} +
              microseconds{f.micros} - minutes{f.offset_minutes};
  return t;
}

std::string FormatStore(Instant t) { return FormatWith(t, ' ', ""); }

std::string FormatISO(Instant t) {
  auto ms = floor<milliseconds>(t);
  year y = year_month_day{floor<days>(ms)}.year();
  if (y >= year{0} && y <= year{9999}) return FormatWith(t, 'T', "Z");
  return jsutil::ISO(jsutil::Time{ms});
}

std::string QuoteText(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    char c = text[i];
    switch (c) {
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '\a': out += "\\a"; ++i; continue;
      case '\b': out += "\\b"; ++i; continue;
      case '\f': out += "\\f"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      case '\v': out += "\\v"; ++i; continue;
      default: break;
    }
    char32_t rune = 0;
    size_t n = DecodeRune(text, i, &rune);
    if (n == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
      ++i;
    } else if (rune < 0x20 || rune == 0x7F) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(rune));
      i += n;
    } else if ((rune >= 0x80 && rune <= 0x9F) || rune == 0x2028 || rune == 0x2029 || rune == 0xFEFF) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(rune));
      i += n;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  out += '"';
  return out;
}

}  // namespace nuvra::db
