#include "experimental/fmindex/wavelet.h"

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <vector>

namespace nuvra::fmindex {
namespace {

// Access and Rank of trees built level by level against counting in the
// sequence: skewed frequencies make deep codes, lengths cross word and
// directory boundaries, and the tree is built with and without scratch.
TEST(Wavelet, AccessAndRankEqualCounting) {
  std::mt19937 rng(99);
  struct Case {
    const char* name;
    int symbols;
    bool skewed;
  };
  const std::vector<Case> cases = {
      {"two symbols", 2, false},
      {"three symbols", 3, false},
      {"all byte values", 256, false},
      {"geometric over 40 symbols", 40, true},
      {"geometric over all byte values", 256, true},
  };
  for (const Case& c : cases) {
    for (int64_t len : {1, 2, 63, 64, 65, 511, 512, 513, 4099}) {
      std::vector<uint8_t> seq(static_cast<std::size_t>(len));
      for (uint8_t& b : seq) {
        int v = 0;
        if (c.skewed) {
          while (v + 1 < c.symbols && rng() % 2 == 0) ++v;
        } else {
          v = static_cast<int>(rng() % static_cast<unsigned>(c.symbols));
        }
        b = static_cast<uint8_t>(255 - v);
      }
      std::vector<uint8_t> scratch(2 * seq.size());
      for (const bool with_scratch : {false, true}) {
        const Wavelet w = with_scratch ? Wavelet(seq, scratch) : Wavelet(seq);
        std::array<int64_t, 256> seen{};
        for (int64_t i = 0; i <= len; ++i) {
          for (int b = 0; b < 256; ++b) {
            ASSERT_EQ(w.Rank(static_cast<uint8_t>(b), i), seen[static_cast<std::size_t>(b)])
                << c.name << " len=" << len << " i=" << i << " byte " << b;
          }
          if (i == len) break;
          const uint8_t b = seq[static_cast<std::size_t>(i)];
          ASSERT_EQ(w.Access(i), std::make_pair(b, seen[b])) << c.name << " len=" << len << " i=" << i;
          ++seen[b];
        }
      }
    }
  }
}

}  // namespace
}  // namespace nuvra::fmindex
