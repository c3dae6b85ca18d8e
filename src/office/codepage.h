// Decoders of the legacy Office text encodings: UTF-16LE code units and the
// Windows-1252 code page. Both always succeed and return valid UTF-8. Pure
// functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace nuvra::office {

// Bytes taken as little-endian 16-bit code units (a trailing odd byte is
// dropped); an unpaired surrogate becomes U+FFFD.
std::string DecodeUTF16LE(std::string_view bytes);

// Windows-1252: the bytes 0x80 to 0x9F through the code page's table (U+FFFD
// for the five bytes it leaves undefined), every other byte as the code point
// of the same value.
std::string DecodeCP1252(std::string_view bytes);

// UTF-16 code units to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string UTF16ToUTF8(std::u16string_view units);

}  // namespace nuvra::office
