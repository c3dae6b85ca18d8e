// The block index behind the similarity groups finds the groups of comparing
// every pair: a table of edge cases among thousands of far hashes (so that
// the index, not the fallback, answers), and random sets of near hashes of
// several widths and distances checked against the all-pairs comparison.
#include "core/files/hamming_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace nuvra::core {
namespace {

// Each hash's group as the position of the group's first hash.
std::vector<std::size_t> Canonical(const std::vector<std::size_t>& labels) {
  std::map<std::size_t, std::size_t> first;
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < labels.size(); ++i) out.push_back(first.try_emplace(labels[i], i).first->second);
  return out;
}

HashWords Random(std::mt19937& rng, std::size_t words) {
  HashWords h(words);
  for (auto& w : h) w = rng();
  return h;
}

// The hash with the given bit positions flipped.
HashWords Flip(HashWords h, const std::vector<int>& positions) {
  for (int p : positions) h[p / 32] ^= 1u << (p % 32);
  return h;
}

std::vector<int> Range(int from, int count) {
  std::vector<int> out;
  for (int i = 0; i < count; ++i) out.push_back(from + i);
  return out;
}

// count positions spread evenly over the bits, so that no block of the
// index is left unchanged.
std::vector<int> Spread(int count, int bits) {
  std::vector<int> out;
  for (int i = 0; i < count; ++i) out.push_back(i * bits / count);
  return out;
}

// count positions, step apart.
std::vector<int> Every(int step, int count) {
  std::vector<int> out;
  for (int i = 0; i < count; ++i) out.push_back(i * step);
  return out;
}

TEST(HammingIndexTest, EdgeCasesAmongFarHashes) {
  std::mt19937 rng(7);
  const HashWords base = Random(rng, 8);
  struct Case {
    const char* name;
    int max_bits;
    std::vector<HashWords> hashes;
    std::vector<std::size_t> want;  // canonical groups of these hashes
  };
  const Case cases[] = {
      {"exactly 20 bits apart", 20, {base, Flip(base, Range(0, 20))}, {0, 0}},
      {"21 bits apart", 20, {base, Flip(base, Range(0, 21))}, {0, 1}},
      {"20 bits spread over the whole hash", 20, {base, Flip(base, Every(13, 20))}, {0, 0}},
      {"40 bits, two per block", 40, {base, Flip(base, Range(100, 40))}, {0, 0}},
      {"41 bits", 40, {base, Flip(base, Range(100, 41))}, {0, 1}},
      {"40 bits spread over the whole hash", 40, {base, Flip(base, Spread(40, 256))}, {0, 0}},
      {"41 bits spread over the whole hash", 40, {base, Flip(base, Spread(41, 256))}, {0, 1}},
      {"a chain links its ends", 20,
       {base, Flip(base, Range(0, 20)), Flip(base, Range(0, 40)), Flip(base, Range(0, 60))}, {0, 0, 0, 0}},
      {"equal hashes, and one near one of them", 0, {base, base, Flip(base, {5}), base}, {0, 0, 2, 0}},
      {"distance zero", 0, {base, Flip(base, {255})}, {0, 1}},
      {"the top and bottom bits", 2, {base, Flip(base, {0, 255})}, {0, 0}},
  };
  std::vector<HashWords> far;
  for (int i = 0; i < 3000; ++i) far.push_back(Random(rng, 8));
  for (const Case& c : cases) {
    std::vector<HashWords> hashes = c.hashes;
    hashes.insert(hashes.end(), far.begin(), far.end());
    const std::vector<std::size_t> got = Canonical(HammingComponents(hashes, c.max_bits));
    EXPECT_EQ(std::vector<std::size_t>(got.begin(), got.begin() + c.hashes.size()), c.want) << c.name;
    for (std::size_t i = c.hashes.size(); i < got.size(); ++i) ASSERT_EQ(got[i], i) << c.name;
    EXPECT_EQ(got, Canonical(HammingComponentsAllPairs(hashes, c.max_bits))) << c.name;
  }
}

TEST(HammingIndexTest, SameGroupsAsEveryPairOnRandomNearHashes) {
  std::mt19937 rng(20261214);
  struct Shape {
    std::size_t words;
    int max_bits;
  };
  const Shape shapes[] = {{8, 20}, {8, 40}, {8, 0}, {8, 3}, {8, 100}, {2, 5}, {2, 16}, {1, 2}, {1, 40}, {3, 12}};
  for (int round = 0; round < 40; ++round) {
    const Shape shape = shapes[round % std::size(shapes)];
    const int bits = static_cast<int>(shape.words) * 32;
    // Some sets are large enough to be searched on several threads.
    const std::size_t n = round % 10 <= 1 ? 5000 + rng() % 1500 : 50 + rng() % 2500;
    // Clusters of hashes a few bits either side of the limit from their
    // centre, equal copies among them, and lone hashes.
    std::vector<HashWords> centres;
    for (std::size_t c = 0; c < 1 + n / 20; ++c) centres.push_back(Random(rng, shape.words));
    std::vector<HashWords> hashes;
    for (std::size_t i = 0; i < n; ++i) {
      const int kind = static_cast<int>(rng() % 10);
      if (kind == 0) {
        hashes.push_back(Random(rng, shape.words));
      } else if (kind == 1 && !hashes.empty()) {
        hashes.push_back(hashes[rng() % hashes.size()]);
      } else if (kind == 2) {
        // Flips spread over the whole hash, near half the limit.
        std::vector<int> flips;
        const int count = std::min(bits, shape.max_bits / 2 + static_cast<int>(rng() % 5));
        const int offset = static_cast<int>(rng() % bits);
        for (int f = 0; f < count; ++f) flips.push_back((offset + f * bits / std::max(count, 1)) % bits);
        hashes.push_back(Flip(centres[rng() % centres.size()], flips));
      } else {
        std::vector<int> flips;
        const int count = static_cast<int>(rng() % (shape.max_bits / 2 + 3));
        for (int f = 0; f < count; ++f) flips.push_back(static_cast<int>(rng() % bits));
        hashes.push_back(Flip(centres[rng() % centres.size()], flips));
      }
    }
    EXPECT_EQ(Canonical(HammingComponents(hashes, shape.max_bits)),
              Canonical(HammingComponentsAllPairs(hashes, shape.max_bits)))
        << "round " << round << ": " << n << " hashes of " << shape.words << " words within " << shape.max_bits;
  }
}

}  // namespace
}  // namespace nuvra::core
