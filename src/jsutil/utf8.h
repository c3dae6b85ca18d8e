// Low-level UTF-8 scanning shared by the text helpers and the JSON reader and
// writer. Inline because they sit in the inner loops of both.
//
// "Lenient" decoding follows the rule the script-facing helpers use: a
// sequence counts only when it is complete and well formed (no overlongs, no
// surrogates, nothing above U+10FFFF); otherwise its first byte alone is one
// invalid unit. Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace nuvra::jsutil {

// The length (2 to 4) of the well-formed multi-byte sequence at p, or 0 when
// the byte at p does not start one. p < end and *p >= 0x80.
inline size_t MultiByteLength(const unsigned char* p, const unsigned char* end) {
  const unsigned char b = p[0];
  const size_t avail = static_cast<size_t>(end - p);
  auto cont = [](unsigned char c) { return (c & 0xC0) == 0x80; };
  if (b >= 0xC2 && b <= 0xDF) {
    return (avail >= 2 && cont(p[1])) ? 2 : 0;
  }
  if (b >= 0xE0 && b <= 0xEF) {
    if (avail < 3) return 0;
    const unsigned char lo = b == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = b == 0xED ? 0x9F : 0xBF;
    return (p[1] >= lo && p[1] <= hi && cont(p[2])) ? 3 : 0;
  }
  if (b >= 0xF0 && b <= 0xF4) {
    if (avail < 4) return 0;
    const unsigned char lo = b == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = b == 0xF4 ? 0x8F : 0xBF;
    return (p[1] >= lo && p[1] <= hi && cont(p[2]) && cont(p[3])) ? 4 : 0;
  }
  return 0;
}

// The code point of a well-formed sequence of length n (from MultiByteLength).
inline char32_t DecodeSequence(const unsigned char* p, size_t n) {
  switch (n) {
    case 2: return (char32_t(p[0] & 0x1F) << 6) | (p[1] & 0x3F);
    case 3: return (char32_t(p[0] & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    default:
      return (char32_t(p[0] & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) | (char32_t(p[2] & 0x3F) << 6) |
             (p[3] & 0x3F);
  }
}

// One decoded character and the number of bytes it took.
struct CodePoint {
  char32_t value;
  size_t length;

  // False for the U+FFFD that stands for an invalid byte.
  bool Valid() const { return length != 1 || value != 0xFFFD; }
};

// The character at p (p < end), strictly: an ASCII byte or a well-formed
// sequence gives its code point; an overlong form, a surrogate, a value above
// U+10FFFF, a truncated sequence or a stray continuation byte gives U+FFFD of
// length 1, so the next call starts at the following byte. A U+FFFD that was
// in the text has length 3.
inline CodePoint DecodeAt(const unsigned char* p, const unsigned char* end) {
  if (*p < 0x80) return {*p, 1};
  const size_t n = MultiByteLength(p, end);
  if (n == 0) return {0xFFFD, 1};
  return {DecodeSequence(p, n), n};
}

// DecodeAt over text from byte i (i < text.size()).
inline CodePoint DecodeAt(std::string_view text, size_t i) {
  const auto* base = reinterpret_cast<const unsigned char*>(text.data());
  return DecodeAt(base + i, base + text.size());
}

// The number of leading bytes of [p, end) below 0x80, checked eight at a time.
inline size_t AsciiPrefix(const unsigned char* p, const unsigned char* end) {
  const unsigned char* q = p;
  while (end - q >= 8) {
    uint64_t w;
    std::memcpy(&w, q, 8);
    if (w & 0x8080808080808080ULL) break;
    q += 8;
  }
  while (q < end && *q < 0x80) ++q;
  return static_cast<size_t>(q - p);
}

inline constexpr char kReplacementUTF8[] = "\xEF\xBF\xBD";

}  // namespace nuvra::jsutil
