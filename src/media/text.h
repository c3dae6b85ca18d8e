// Text helpers of the media readers: tag bytes that may be UTF-8 or
// ISO-8859-1, white-space trimming as tag values need it, and civil dates.
// Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace nuvra::media {

// True when bytes are valid UTF-8 and hold no U+FFFD (which would mark an
// earlier failed decoding).
bool IsValidUTF8(std::string_view bytes);

// The bytes as text when IsValidUTF8, otherwise every byte read as the
// ISO-8859-1 character of the same value. Decided for the whole text.
std::string Latin1OrUTF8(std::string_view bytes);

// The text without leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view text);

// The text without trailing U+0020 blanks (and nothing else).
std::string_view TrimTrailingBlanks(std::string_view text);

// Days from 1970-01-01 to the given date of the proleptic Gregorian
// calendar; a day beyond the month's end rolls into the next month.
int64_t DaysFromCivil(int64_t year, unsigned month, int64_t day);

}  // namespace nuvra::media
