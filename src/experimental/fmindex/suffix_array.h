// SA-IS suffix sorting (linear time) of an integer sequence whose last
// element is its unique smallest value.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace nuvra::fmindex {

// The suffix array of s, every value below k. s must end with a unique
// smallest sentinel and hold fewer than 2^31 elements.
std::vector<int32_t> SuffixArray(std::span<const int32_t> s, int32_t k);

}  // namespace nuvra::fmindex
