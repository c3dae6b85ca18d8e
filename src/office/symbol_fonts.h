#pragma once
// The characters that the symbol fonts (Symbol, Webdings, Wingdings,
// Wingdings 2, Wingdings 3) draw at their 8-bit codes, as Unicode code points.

#include <cstdint>
#include <span>
#include <string_view>

namespace nuvra::office {

struct SymbolFontCharacter {
  std::string_view font;  // upper case, e.g. "WINGDINGS 2"
  uint8_t code;
  char32_t code_point;
};

// Every character of the five fonts, font by font in ascending code order.
std::span<const SymbolFontCharacter> SymbolFontCharacters();

}  // namespace nuvra::office
