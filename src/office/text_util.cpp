/*
 * Small UTF-8 helpers shared by the readers. The white-space test and trim decode characters one
 * by one, a malformed byte counting as U+FFFD of length 1, so a trim never removes part of a
 * character. UnitsAtLeast counts lead bytes as a cheap UTF-16 lower bound. ParseDecimalInt64
 * accepts only a sign and digits. TextArena::Keep copies texts into 64 KiB blocks that are never
 * moved or freed before the arena is.
 */
#include "office/text_util.h"

#include <cstring>
#include <limits>

namespace nuvra::office {
namespace {

// Decodes the UTF-8 character starting at s[i] (its length in n); invalid
// bytes decode as U+FFFD of length 1.
char32_t DecodeAt(std::string_view s, size_t i, size_t& n) {
  const auto c = static_cast<unsigned char>(s[i]);
  n = 1;
  if (c < 0x80) return c;
  // A continuation byte as a lead gives len 0. The mask keeps the lead's payload bits; for 0xE2
  // with len 3, 0x7F >> 3 = 0x0F leaves 0x02.
  size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  // A sequence cut off by the text's end decodes as one replacement byte, and the next byte is
  // decoded on its own.
  if (len == 0 || i + len > s.size()) return 0xFFFD;
  char32_t cp = c & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0xFFFD;
    cp = (cp << 6) | (b & 0x3F);
  }
  n = len;
  return cp;
}

// Start of the UTF-8 character that ends just before s[end].
size_t PrevStart(std::string_view s, size_t end) {
  // Requires end > 0. Steps back over at most three continuation bytes; the caller checks that
  // what it finds really ends at end.
  size_t i = end - 1;
  while (i > 0 && end - i < 4 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

}  // namespace

bool IsUnicodeSpace(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view TrimUnicodeSpace(std::string_view text) {
  size_t begin = 0, n = 0;
  while (begin < text.size() && IsUnicodeSpace(DecodeAt(text, begin, n))) begin += n;
  size_t end = text.size();
  while (end > begin) {
    const size_t start = PrevStart(text, end);
    // Stops at a non-space, at a character reaching into the leading part, or at bytes that do not
    // decode to exactly [start, end). For "a\xC2\xA0", PrevStart gives 1, U+00A0 has n = 2, 1 + 2
    // == 3, so the result is "a".
    if (start < begin || !IsUnicodeSpace(DecodeAt(text, start, n)) || start + n != end) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

uint64_t UnitsAtLeast(std::string_view text) {
  uint64_t n = 0;
  // Four-byte characters count 1 though they take 2 units, so "😀" gives 1: a lower bound.
  for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

int64_t ParseDecimalInt64(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // A lone sign or any non-digit gives 0.
  if (text.empty()) return 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
  }
  constexpr uint64_t kMaxMagnitude = uint64_t{std::numeric_limits<int64_t>::max()} + 1;
  uint64_t v = 0;
  for (char c : text) {
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > kMaxMagnitude) {
      v = kMaxMagnitude;  // every digit was checked above: clamp
      break;
    }
  }
  // A magnitude of 2^63 cannot be negated as an int64, so it maps to the minimum directly.
  if (negative) return v == kMaxMagnitude ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(v);
  return v >= kMaxMagnitude ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(v);
}

std::string_view TextArena::Keep(std::string_view text) {
  // The empty text allocates nothing and leaves bytes() unchanged.
  if (text.empty()) return {};
  bytes_ += text.size();
  // A text over 16 KiB gets its own block.
  if (text.size() > kBlock / 4) {
    // A long text gets a block of its own, so the current block's free room
    // is not wasted.
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(text.size()));
    std::memcpy(blocks_.back().get(), text.data(), text.size());
    return {blocks_.back().get(), text.size()};
  }
  // A short text that does not fit starts a fresh block, and the old block's remaining room is
  // left unused; the first short text always starts one, since left_ begins at 0.
  if (text.size() > left_) {
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(kBlock));
    free_ = blocks_.back().get();
    left_ = kBlock;
  }
  std::memcpy(free_, text.data(), text.size());
  const std::string_view kept(free_, text.size());
  free_ += text.size();
  left_ -= text.size();
  return kept;
}

}  // namespace nuvra::office
