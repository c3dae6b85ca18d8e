/*
 * Checks three ways to build a suffix array against libdivsufsort: SuffixArray over bytes,
 * SuffixArray over int32 symbols with an alphabet of 256, and SuffixArrayInto, which also fills
 * the Burrows-Wheeler transform. Each text has n bytes, the last being the terminator 0, and sizes
 * run from 1 to 100,003, including either side of 512.
 */
#include "experimental/fmindex/suffix_array.h"

#include <divsufsort.h>
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

namespace nuvra::fmindex {
namespace {

// Texts whose reduced strings repeat names, so the sort recurses several
// levels deep, and texts where it does not; each ends with its unique
// smallest byte 0.
TEST(SuffixArray, EqualsLibdivsufsortWithTheTransform) {
  std::mt19937 rng(4811);
  struct Case {
    const char* name;
    // at maps a position to its byte; the random cases draw from the shared rng, so content
    // differs between sizes.
    std::function<char(int)> at;
  };
  const std::vector<Case> cases = {
      {"one byte repeated", [](int) { return 'a'; }},
      {"period two", [](int i) { return i % 2 == 0 ? 'a' : 'b'; }},
      {"period seven", [](int i) { return static_cast<char>('a' + i % 7); }},
      {"Fibonacci word",
       [](int i) {
         // Bit i of the Fibonacci word: floor((i + 2) / phi) - floor((i + 1) / phi).
         const double phi = 1.6180339887498949;
         return static_cast<int>((i + 2) / phi) - static_cast<int>((i + 1) / phi) == 1 ? 'a' : 'b';
       }},
      {"two symbols at random", [&rng](int) { return static_cast<char>('a' + rng() % 2); }},
      {"long runs", [&rng](int) { return rng() % 50 == 0 ? 'x' : ' '; }},
      {"all byte values", [&rng](int) { return static_cast<char>(1 + rng() % 255); }},
      {"separators and text", [&rng](int i) { return i % 97 == 96 ? '\1' : static_cast<char>('a' + rng() % 3); }},
  };
  for (const Case& c : cases) {
    for (int n : {1, 2, 3, 4, 5, 17, 511, 512, 513, 4096, 100'003}) {
      std::string text;
      // The loop writes n - 1 symbols, so n = 1 gives a text of the terminator alone.
      for (int i = 0; i + 1 < n; ++i) text += c.at(i);
      text += '\0';
      std::vector<saidx_t> oracle(static_cast<std::size_t>(n));
      ASSERT_EQ(divsufsort(reinterpret_cast<const sauchar_t*>(text.data()), oracle.data(), n), 0);
      const std::vector<int32_t> want(oracle.begin(), oracle.end());
      const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());

      EXPECT_EQ(SuffixArray(bytes), want) << c.name << " n=" << n;
      const std::vector<int32_t> wide(bytes.begin(), bytes.end());
      EXPECT_EQ(SuffixArray(wide, 256), want) << c.name << " n=" << n;

      std::vector<int32_t> sa(text.size());
      std::vector<uint8_t> bwt(text.size());
      SuffixArrayInto(bytes, sa, bwt);
      ASSERT_EQ(sa, want) << c.name << " n=" << n;
      // Row j of the transform is the byte just before suffix sa[j], wrapping to the final 0 byte
      // for the suffix that starts at 0.
      for (int j = 0; j < n; ++j) {
        const int32_t p = want[static_cast<std::size_t>(j)];
        ASSERT_EQ(bwt[static_cast<std::size_t>(j)], bytes[static_cast<std::size_t>(p == 0 ? n - 1 : p - 1)])
            << c.name << " n=" << n << " row " << j;
      }
    }
  }
}

}  // namespace
}  // namespace nuvra::fmindex
