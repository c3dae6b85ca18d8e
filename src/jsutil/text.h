// Text helpers that measure, cut and encode text exactly as the front end's
// script language (ECMAScript) does, so both sides agree on lengths, slices,
// white space and URI encoding.
//
// Lengths and positions count UTF-16 code units. Text is UTF-8; bytes that are
// not valid UTF-8 count as one unit each and become U+FFFD where text is
// rebuilt. All functions are pure and safe to call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace nuvra::jsutil {

// The number of UTF-16 code units of text: 2 for each character above
// U+FFFF, 1 for every other character and for every invalid byte.
size_t Len(std::string_view text);

// String.prototype.slice over UTF-16 code units. Negative positions count
// from the end; a surrogate half left alone by the cut becomes U+FFFD.
std::string Slice(std::string_view text, int64_t start, int64_t end);

// The text itself when it has at most n bytes, otherwise its first n UTF-16
// code units.
std::string Truncate(std::string_view text, size_t n);

// Membership in the script language's white-space and line-terminator set.
bool IsJSSpace(char32_t c);

// The text without leading and trailing script white space.
std::string TrimJS(std::string_view text);

// Every run of script white space becomes one blank; invalid UTF-8 bytes
// become U+FFFD. Leading and trailing blanks remain.
std::string CollapseJSSpace(std::string_view text);

// The text without leading and trailing ASCII white space (space, tab, line
// feed, carriage return, vertical tab, form feed), as the C locale's isspace.
std::string_view TrimASCIISpace(std::string_view text);

// The text with A-Z turned to a-z; every other byte as it is.
std::string ASCIILower(std::string_view text);

// True when a and b are equal once A-Z are turned to a-z.
bool EqualFoldASCII(std::string_view a, std::string_view b);

// Every byte other than an ASCII letter, digit or - _ . ! ~ * ' ( ) becomes
// "%XX" with upper-case hex digits.
std::string EncodeURIComponent(std::string_view text);

// Valid UTF-8 comes back as it is; otherwise the WHATWG decoder's result,
// with one U+FFFD per maximal invalid subpart.
std::string DecodeUTF8(std::string_view bytes);

// True when bytes are well-formed UTF-8 (no surrogates, no overlongs).
bool IsValidUTF8(std::string_view bytes);

// Appends the UTF-8 encoding of c (U+FFFD for surrogates and values beyond
// U+10FFFF).
void AppendUTF8(std::string& out, char32_t c);

}  // namespace nuvra::jsutil
