// Case folding of the exact text index: every code point to its simple
// lower-case form, every byte that is not valid UTF-8 to U+FFFD. Documents
// and patterns go through the same function, so they compare byte for byte.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace nuvra::fmindex {

std::string LowerText(std::string_view text);
// LowerText(text) appended to out.
void AppendLowered(std::string_view text, std::string* out);
// The byte length LowerText would give, without building the text.
int64_t LoweredLength(std::string_view text);
// Code points of a text; each invalid byte counts as one.
int64_t CodePoints(std::string_view text);

}  // namespace nuvra::fmindex
