// Small text rules shared by the office readers. Pure functions, safe from
// any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nuvra::office {

// Unicode white space (White_Space property: tab to carriage return, space,
// U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000). Unlike the script language's set it holds U+0085 and not U+FEFF.
bool IsUnicodeSpace(char32_t c);

// The text without leading and trailing Unicode white space.
std::string_view TrimUnicodeSpace(std::string_view text);

// A lower bound of a UTF-8 text's length in UTF-16 code units: every byte
// that does not continue a character starts at least one unit, whatever a
// decoder makes of malformed bytes.
uint64_t UnitsAtLeast(std::string_view text);

// A decimal integer: an optional sign and digits; any other text gives 0,
// and a value beyond the signed 64-bit range gives the nearest limit.
int64_t ParseDecimalInt64(std::string_view text);

// Append-only storage of many short texts: a kept text stays where it is for
// the arena's life, so views of it may be handed out and shared, and each
// costs its bytes rather than a string object of its own. Not thread-safe.
class TextArena {
 public:
  TextArena() = default;
  TextArena(const TextArena&) = delete;
  TextArena& operator=(const TextArena&) = delete;
  // A moved arena's views stay valid: they belong to the new owner.
  TextArena(TextArena&& o) noexcept
      : blocks_(std::move(o.blocks_)), free_(std::exchange(o.free_, nullptr)), left_(std::exchange(o.left_, 0)),
        bytes_(std::exchange(o.bytes_, 0)) {}
  TextArena& operator=(TextArena&&) = delete;

  // A view of a copy of the text (the empty view for the empty text).
  std::string_view Keep(std::string_view text);
  // Bytes kept so far.
  uint64_t bytes() const { return bytes_; }

 private:
  static constexpr size_t kBlock = size_t{64} << 10;
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* free_ = nullptr;
  size_t left_ = 0;
  uint64_t bytes_ = 0;
};

}  // namespace nuvra::office
