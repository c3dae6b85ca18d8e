/*
 * Works on whole byte strings: the UTF-8 or Latin-1 choice is made once per text, and trimming
 * decodes code points inward from each end. TrimSpace goes forward with DecodeAt and backward with
 * LastSequence, and each side stops at the first non-space or malformed sequence. DaysFromCivil
 * counts days in a year shifted to start in March, so that leap days come last.
 */
#include "media/text.h"

#include "jsutil/text.h"
#include "jsutil/utf8.h"

namespace nuvra::media {

bool IsValidUTF8(std::string_view bytes) {
  // A U+FFFD already in the bytes counts as invalid, so text that was once mis-decoded is read
  // byte by byte as Latin-1.
  return jsutil::IsValidUTF8(bytes) && bytes.find(jsutil::kReplacementUTF8) == std::string_view::npos;
}

std::string Latin1OrUTF8(std::string_view bytes) {
  if (IsValidUTF8(bytes)) return std::string(bytes);
  std::string out;
  // A byte up to 0xFF takes at most two UTF-8 bytes, so twice the input size always suffices.
  out.reserve(bytes.size() * 2);
  for (char c : bytes) jsutil::AppendUTF8(out, static_cast<unsigned char>(c));
  return out;
}

namespace {

bool IsUnicodeSpace(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// The code point that ends at text[end - 1], and its length; 0 length when
// the bytes there are not a well-formed sequence.
size_t LastSequence(std::string_view text, size_t end, char32_t& c) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  if (p[end - 1] < 0x80) {
    c = p[end - 1];
    return 1;
  }
  // Tries starts 2, 3 and 4 bytes back; a start counts only when it is a non-ASCII byte whose
  // sequence ends exactly at end. For C2 A0 (U+00A0) at the end, n = 2 matches.
  for (size_t n = 2; n <= 4 && n <= end; ++n) {
    const unsigned char* s = p + end - n;
    if (*s >= 0x80 && jsutil::MultiByteLength(s, p + end) == n) {
      c = jsutil::DecodeSequence(s, n);
      return n;
    }
  }
  return 0;
}

}  // namespace

std::string_view TrimSpace(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    const jsutil::CodePoint cp = jsutil::DecodeAt(text, begin);
    // A malformed sequence stops the trim just as a non-space does.
    if (!cp.Valid() || !IsUnicodeSpace(cp.value)) break;
    begin += cp.length;
  }
  size_t end = text.size();
  // Stopping at begin keeps the backward scan out of the trimmed prefix, so an all-space text
  // gives an empty view.
  while (end > begin) {
    char32_t c = 0;
    const size_t n = LastSequence(text, end, c);
    if (n == 0 || !IsUnicodeSpace(c)) break;
    end -= n;
  }
  return text.substr(begin, end - begin);
}

std::string_view TrimTrailingBlanks(std::string_view text) {
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

int64_t DaysFromCivil(int64_t y, unsigned m, int64_t d) {
  // Howard Hinnant's days_from_civil for the first of the month, then the day.
  y -= m <= 2;
  // Floor division for negative years: y = -1 gives era (-1 - 399) / 400 = -1, not 0.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01: y = 1969, era 4, yoe 369, doy 306, doe 135080; 4 × 146097 + 135080 = 719468,
  // so the result is 0. Adding d - 1 rolls day 32 of January into February.
  return era * 146097 + doe - 719468 + (d - 1);
}

}  // namespace nuvra::media
