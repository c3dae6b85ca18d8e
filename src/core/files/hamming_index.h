// Which hashes lie within a Hamming distance of each other, linked
// transitively, without comparing every pair: a multi-index over blocks of
// the hash bits finds every pair within the distance (a pair within D bits
// over m disjoint blocks has a block within D / m bits), so the groups are
// those of the all-pairs comparison, which stays as the reference and as the
// fallback where blocks would not narrow the search.
//
// Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace nuvra::core {

// A hash as 32-bit words; all hashes given together have the same length.
using HashWords = std::vector<std::uint32_t>;

// For each hash, a label (the position of one hash of its group) such that
// two hashes share a label exactly when a chain of hashes, each differing
// from the next in at most max_bits bits, joins them.
std::vector<std::size_t> HammingComponents(const std::vector<HashWords>& hashes, int max_bits);

// The same by comparing every pair, with the early stop of the bit count.
std::vector<std::size_t> HammingComponentsAllPairs(const std::vector<HashWords>& hashes, int max_bits);

}  // namespace nuvra::core
