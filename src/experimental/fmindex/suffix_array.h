// SA-IS suffix sorting (linear time) of a sequence whose last element is its
// unique smallest value.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace nuvra::fmindex {

// The suffix array of s, every value below k. s must end with a unique
// smallest sentinel and hold fewer than 2^31 elements.
std::vector<int32_t> SuffixArray(std::span<const int32_t> s, int32_t k);

// The same over bytes (alphabet 256), without widening the text.
std::vector<int32_t> SuffixArray(std::span<const uint8_t> s);

// The same into sa, which holds s.size() entries (so the caller chooses how
// the large array is allocated). When bwt is not empty (s.size() bytes), it
// gets the Burrows-Wheeler transform as the sort goes: row j holds
// s[sa[j] - 1], or s.back() for the row of suffix 0.
void SuffixArrayInto(std::span<const uint8_t> s, std::span<int32_t> sa, std::span<uint8_t> bwt);

}  // namespace nuvra::fmindex
