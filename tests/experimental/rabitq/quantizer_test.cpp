#include "experimental/rabitq/quantizer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <numeric>
#include <cstring>
#include <random>

#include "experimental/rabitq/pcg.h"

namespace {
// Pinned when the generator was written; a change means every stored code changes.
constexpr std::uint64_t kPinnedRotationDigest = 17716109535821486969ULL;
}  // namespace

namespace nuvra::rabitq {
namespace {

Quantizer Make(int dim, int bits, std::vector<std::vector<float>> samples = {}, std::uint64_t seed = 24301) {
  auto q = Quantizer::New(dim, bits, samples, seed);
  EXPECT_TRUE(q.has_value()) << q.error().message();
  return *q;
}

// The plain reading of a packed code, value by value, against which the
// packed reading (and its 4-bit path) is held.
float SlowEstimate(const Quantizer& q, std::span<const std::uint8_t> packed, const Query& query) {
  const std::size_t code_bytes = packed.size() - 8;
  float norm, dot;
  std::memcpy(&norm, &packed[code_bytes], 4);
  std::memcpy(&dot, &packed[code_bytes + 4], 4);
  if (dot == 0) return norm * norm + query.norm2;
  float s = 0;
  for (int i = 0; i < q.Dim(); ++i) {
    unsigned value = 0;
    for (int b = 0; b < q.Bits(); ++b) {
      const int p = i * q.Bits() + b;
      value |= ((packed[static_cast<std::size_t>(p / 8)] >> (p % 8)) & 1u) << b;
    }
    s += query.table[value] * query.rot[static_cast<std::size_t>(i)];
  }
  return norm * norm + query.norm2 - 2 * norm * s / dot;
}

TEST(QuantizerNew, ErrorsInOrder) {
  const std::vector<std::vector<float>> short_sample = {{1, 2, 3}, {1, 2}};
  struct Case {
    int dim, bits;
    bool bad_sample;
    const char* message;
  } cases[] = {
      {1, 0, false, "rabitq: bits must be between 1 and 8"},
      {1, 9, true, "rabitq: bits must be between 1 and 8"},
      {1, 4, true, "rabitq: dim must be at least 2"},
      {3, 4, true, "rabitq: sample vector has the wrong dimension"},
  };
  for (const Case& c : cases) {
    std::vector<std::vector<float>> samples;
    if (c.bad_sample) samples = short_sample;
    auto q = Quantizer::New(c.dim, c.bits, samples, 1);
    ASSERT_FALSE(q.has_value()) << c.dim << "/" << c.bits;
    EXPECT_EQ(q.error().message(), c.message);
  }
}

TEST(QuantizerNew, CentroidIsTheMeanOrZero) {
  EXPECT_EQ(Make(3, 4).Centroid(), (std::vector<float>{0, 0, 0}));
  EXPECT_EQ(Make(2, 4, {{1, 2}, {3, 6}}).Centroid(), (std::vector<float>{2, 4}));
}

TEST(QuantizerEncode, WorkedExampleAtFourBits) {
  const Quantizer q = Make(4, 4);
  const std::vector<float> r = {0.6f, -0.8f, 0, 0}, zero(4, 0.0f);
  EXPECT_EQ(BestGrid(r, 4), (std::vector<int>{5, 7, 0, 0}));
  const Code code = q.EncodeRotated(r, zero);
  EXPECT_EQ(code.values, (std::vector<std::uint8_t>{13, 0, 8, 8}));
  EXPECT_FLOAT_EQ(code.norm, 1.0f);
  EXPECT_EQ(code.dot, 9.3f);
  EXPECT_EQ(q.Pack(code), (std::vector<std::uint8_t>{0x0D, 0x88, 0x00, 0x00, 0x80, 0x3F, 0xCD, 0xCC, 0x14, 0x41}));
  EXPECT_EQ(q.PackedBytes(), 10u);
  const Query self = q.PrepareRotated(r, zero);
  EXPECT_NEAR(q.EstimateDist2Packed(q.Pack(code), self), 0.0f, 1e-6);
}

TEST(QuantizerEncode, EdgeTable) {
  struct Case {
    const char* name;
    int bits;
    std::vector<float> r;
    std::vector<std::uint8_t> values;
  } cases[] = {
      // Every larger grid is only as good: level 0 everywhere.
      {"equal magnitudes", 4, {0.5f, -0.5f, 0.5f, -0.5f}, {8, 7, 8, 7}},
      {"one bit", 1, {0.3f, -0.1f, 0.0f, -2.0f}, {1, 0, 1, 0}},
      // A zero coordinate takes the non-negative branch.
      {"zero coordinate", 4, {0.0f, 1.0f}, {8, 15}},
  };
  for (const Case& c : cases) {
    const Quantizer q = Make(static_cast<int>(c.r.size()), c.bits);
    const std::vector<float> zero(c.r.size(), 0.0f);
    EXPECT_EQ(q.EncodeRotated(c.r, zero).values, c.values) << c.name;
  }
  EXPECT_EQ(Make(2, 1).PrepareQuery(std::vector<float>{1, 0}).table, (std::vector<float>{-0.5f, 0.5f}));
}

TEST(QuantizerEncode, VectorAtTheCentroid) {
  const Quantizer q = Make(5, 3, {{1, 2, 3, 4, 5}});
  const Code code = q.Encode(std::vector<float>{1, 2, 3, 4, 5});
  EXPECT_EQ(code.values, std::vector<std::uint8_t>(5, 4));
  EXPECT_EQ(code.norm, 0.0f);
  EXPECT_EQ(code.dot, 0.0f);
  const Query query = q.PrepareQuery(std::vector<float>{0, 1, 0, 0, 2});
  EXPECT_EQ(q.EstimateDist2Packed(q.Pack(code), query), query.norm2);
}

TEST(QuantizerPack, OddDimensionAndFastPath) {
  std::mt19937 rng(7);
  std::normal_distribution<float> normal;
  for (int dim : {2, 3, 7, 384, 385}) {
    for (int bits : {1, 3, 4, 8}) {
      const Quantizer q = Make(dim, bits);
      std::vector<float> v(static_cast<std::size_t>(dim)), w(v.size());
      for (auto& x : v) x = normal(rng);
      for (auto& x : w) x = normal(rng);
      const Code code = q.Encode(v);
      const auto packed = q.Pack(code);
      ASSERT_EQ(packed.size(), q.PackedBytes());
      ASSERT_EQ(packed.size(), static_cast<std::size_t>((dim * bits + 7) / 8 + 8));
      if (bits == 4 && dim % 2 == 1) {
        EXPECT_EQ(packed[static_cast<std::size_t>(dim / 2)] >> 4, 0) << dim;
        EXPECT_EQ(packed[static_cast<std::size_t>(dim / 2)] & 15, code.values.back()) << dim;
      }
      const Query query = q.PrepareQuery(w);
      // The fast path adds two products before the running sum: equal up to rounding.
      const float slow = SlowEstimate(q, packed, query);
      EXPECT_NEAR(q.EstimateDist2Packed(packed, query), slow, 1e-4 * std::fabs(slow)) << dim << "/" << bits;
      // A short code is never taken for a near one.
      EXPECT_TRUE(std::isinf(q.EstimateDist2Packed(std::span(packed).first(packed.size() - 1), query)));
    }
  }
}

// A block's eight estimates are the one-by-one estimates of its codes,
// float for float, and each code comes back from its block unchanged.
TEST(QuantizerPack, BlockEstimatesEqualOneByOne) {
  std::mt19937 rng(11);
  std::normal_distribution<float> normal;
  for (int dim : {5, 384, 397}) {
    for (int bits : {2, 4}) {
      const Quantizer q = Make(dim, bits);
      CodeBlocks blocks(q.PackedBytes());
      std::vector<std::vector<std::uint8_t>> codes;
      const std::size_t count = 21;  // two blocks of eight and a part of one
      std::vector<float> v(static_cast<std::size_t>(dim));
      for (std::size_t i = 0; i < count; ++i) {
        for (auto& x : v) x = normal(rng);
        if (i == 3) v = q.Centroid();  // dot 0
        codes.push_back(q.Pack(q.Encode(v)));
        blocks.Append(codes.back());
      }
      ASSERT_EQ(blocks.Size(), count);
      ASSERT_EQ(blocks.Blocks(), 3u);
      for (auto& x : v) x = normal(rng);
      const Query query = q.PrepareQuery(v);
      for (std::size_t b = 0; b < blocks.Blocks(); ++b) {
        float estimates[CodeBlocks::kLanes];
        q.EstimateDist2Block(blocks, b, query, estimates);
        for (std::size_t k = 0; k < CodeBlocks::kLanes && b * CodeBlocks::kLanes + k < count; ++k) {
          const std::size_t i = b * CodeBlocks::kLanes + k;
          EXPECT_EQ(blocks.Get(i), codes[i]) << dim << "/" << bits << " code " << i;
          EXPECT_EQ(estimates[k], q.EstimateDist2Packed(codes[i], query)) << dim << "/" << bits << " code " << i;
        }
      }
      float none[CodeBlocks::kLanes];
      q.EstimateDist2Block(blocks, blocks.Blocks(), query, none);  // past the end
      EXPECT_TRUE(std::isinf(none[0]));
    }
  }
}

TEST(QuantizerRotation, OrthonormalAndPinned) {
  const std::vector<float> m = RandomOrthogonal(384, 24301);
  ASSERT_EQ(m.size(), 384u * 384u);
  double worst = 0;
  for (int i = 0; i < 384; i += 7) {
    for (int j = 0; j < 384; j += 5) {
      double dot = 0;
      for (int k = 0; k < 384; ++k) dot += double(m[i * 384 + k]) * m[j * 384 + k];
      worst = std::max(worst, std::fabs(dot - (i == j ? 1.0 : 0.0)));
    }
  }
  EXPECT_LT(worst, 1e-5);
  // One seed, one matrix: FNV-1a of the float bits.
  std::uint64_t digest = 1469598103934665603ULL;
  for (float x : m) {
    digest ^= std::bit_cast<std::uint32_t>(x);
    digest *= 1099511628211ULL;
  }
  EXPECT_EQ(digest, kPinnedRotationDigest);
  EXPECT_EQ(RandomOrthogonal(384, 24301), m);
  EXPECT_NE(RandomOrthogonal(384, 24302), m);
}

TEST(QuantizerRecall, RerankedTopThirtyHoldsTheExactTopTen) {
  // Clustered unit vectors, as passages of related text are.
  constexpr int kDim = 384, kCount = 3000, kClusters = 30, kQueries = 100;
  Pcg rng(99, 100);
  std::vector<std::vector<float>> centers(kClusters, std::vector<float>(kDim));
  for (auto& c : centers)
    for (auto& x : c) x = static_cast<float>(rng.Normal());
  auto unit = [](std::vector<float> v) {
    double s = 0;
    for (float x : v) s += double(x) * x;
    const auto f = static_cast<float>(1 / std::sqrt(s));
    for (float& x : v) x *= f;
    return v;
  };
  auto near = [&](int cluster) {
    std::vector<float> v = centers[static_cast<std::size_t>(cluster)];
    for (auto& x : v) x += static_cast<float>(0.8 * rng.Normal());
    return unit(v);
  };
  std::vector<std::vector<float>> data;
  for (int i = 0; i < kCount; ++i) data.push_back(near(i % kClusters));
  const Quantizer q = Make(kDim, 4, std::vector(data.begin(), data.begin() + 2000));
  std::vector<std::vector<std::uint8_t>> codes;
  for (const auto& v : data) codes.push_back(q.Pack(q.Encode(v)));

  auto cosine = [](const std::vector<float>& a, const std::vector<float>& b) {
    return std::inner_product(a.begin(), a.end(), b.begin(), 0.0);
  };
  int held = 0;
  for (int t = 0; t < kQueries; ++t) {
    const std::vector<float> query = near(t % kClusters);
    std::vector<int> ids(kCount);
    std::iota(ids.begin(), ids.end(), 0);
    std::vector<double> exact(kCount);
    for (int i = 0; i < kCount; ++i) exact[static_cast<std::size_t>(i)] = cosine(data[static_cast<std::size_t>(i)], query);
    std::vector<int> truth = ids;
    std::partial_sort(truth.begin(), truth.begin() + 10, truth.end(),
                      [&](int a, int b) { return exact[static_cast<std::size_t>(a)] > exact[static_cast<std::size_t>(b)]; });
    const Query prepared = q.PrepareQuery(query);
    std::vector<float> estimate(kCount);
    for (int i = 0; i < kCount; ++i)
      estimate[static_cast<std::size_t>(i)] = q.EstimateDist2Packed(codes[static_cast<std::size_t>(i)], prepared);
    std::partial_sort(ids.begin(), ids.begin() + 30, ids.end(),
                      [&](int a, int b) { return estimate[static_cast<std::size_t>(a)] < estimate[static_cast<std::size_t>(b)]; });
    for (int k = 0; k < 10; ++k) held += std::count(ids.begin(), ids.begin() + 30, truth[static_cast<std::size_t>(k)]) > 0;
  }
  EXPECT_GE(held, kQueries * 10 * 97 / 100) << held << " of " << kQueries * 10;
}

}  // namespace
}  // namespace nuvra::rabitq
