#include "core/files/hamming_index.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <system_error>
#include <thread>
#include <unordered_map>

namespace nuvra::core {
namespace {

class UnionFind {
 public:
  explicit UnionFind(std::size_t n) : parent_(n) {
    for (std::size_t i = 0; i < n; ++i) parent_[i] = i;
  }
  std::size_t Find(std::size_t x) {
    while (parent_[x] != x) {
      parent_[x] = parent_[parent_[x]];
      x = parent_[x];
    }
    return x;
  }
  void Link(std::size_t i, std::size_t j) {
    const std::size_t ri = Find(i), rj = Find(j);
    if (ri != rj) parent_[ri] = rj;
  }
  std::vector<std::size_t> Labels() {
    std::vector<std::size_t> out(parent_.size());
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = Find(i);
    return out;
  }

 private:
  std::vector<std::size_t> parent_;
};

bool Within(const std::uint32_t* a, const std::uint32_t* b, std::size_t words, int max_bits) {
  int bits = 0;
  for (std::size_t k = 0; k < words && bits <= max_bits; ++k) bits += std::popcount(a[k] ^ b[k]);
  return bits <= max_bits;
}

bool Within(const HashWords& a, const HashWords& b, int max_bits) { return Within(a.data(), b.data(), a.size(), max_bits); }

// Below this many distinct hashes the search stays on the calling thread.
constexpr std::size_t kParallelFrom = 4096;
constexpr std::size_t kMostThreads = 4;

// Binomial sums of small numbers, saturating well above any useful probe count.
double ProbesWithin(int bits, int radius) {
  double total = 0, term = 1;
  for (int i = 0; i <= radius && i <= bits; ++i) {
    total += term;
    term = term * (bits - i) / (i + 1);
  }
  return total;
}

// How the bits are cut: m blocks, each probed within `radius` bits.
struct Plan {
  int blocks = 0;  // 0: compare every pair
  int radius = 0;
};

// The plan with the least expected work per hash on hashes spread over their
// bits: for each block, the values within the radius looked up, and the
// hashes found there compared in full; against half the hashes for all pairs.
Plan ChoosePlan(std::size_t n, int bits, int max_bits) {
  Plan best;
  double best_cost = static_cast<double>(n) / 2;
  const int fewest = std::max(1, (bits + 63) / 64);
  for (int m = fewest; m <= std::min(bits, max_bits + 1); ++m) {
    const int radius = max_bits / m;
    const int widest = (bits + m - 1) / m, narrowest = bits / m;
    const double probes = ProbesWithin(widest, radius);
    if (probes > 4096) continue;
    const double cost = m * probes * (1 + static_cast<double>(n) / std::ldexp(1.0, narrowest));
    if (cost < best_cost) {
      best_cost = cost;
      best = {m, radius};
    }
  }
  return best;
}

struct HashOf {
  std::size_t operator()(const HashWords& h) const {
    std::size_t seed = h.size();
    for (std::uint32_t w : h) seed = (seed ^ w) * 0x100000001b3ull;
    return seed;
  }
};

// The hashes of one block: for each value, the hashes holding it.
class BlockTable {
 public:
  BlockTable(const std::vector<std::uint64_t>& values, int width) : width_(width) {
    if (width_ <= kDirectWidth) {
      offsets_.assign((std::size_t{1} << width_) + 1, 0);
      for (std::uint64_t v : values) ++offsets_[v + 1];
      for (std::size_t i = 1; i < offsets_.size(); ++i) offsets_[i] += offsets_[i - 1];
      items_.resize(values.size());
      std::vector<std::uint32_t> next(offsets_.begin(), offsets_.end() - 1);
      for (std::size_t i = 0; i < values.size(); ++i) items_[next[values[i]]++] = static_cast<std::uint32_t>(i);
    } else {
      sorted_.reserve(values.size());
      for (std::size_t i = 0; i < values.size(); ++i) sorted_.emplace_back(values[i], static_cast<std::uint32_t>(i));
      std::sort(sorted_.begin(), sorted_.end());
    }
  }

  template <typename F>
  void ForEach(std::uint64_t value, F&& f) const {
    if (width_ <= kDirectWidth) {
      for (std::uint32_t k = offsets_[value]; k < offsets_[value + 1]; ++k) f(items_[k]);
      return;
    }
    auto it = std::lower_bound(sorted_.begin(), sorted_.end(), std::make_pair(value, std::uint32_t{0}));
    for (; it != sorted_.end() && it->first == value; ++it) f(it->second);
  }

 private:
  static constexpr int kDirectWidth = 20;
  int width_;
  std::vector<std::uint32_t> offsets_;
  std::vector<std::uint32_t> items_;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> sorted_;
};

// Bits lo..hi-1 of a hash, bit t being bit t % 32 of word t / 32.
std::uint64_t BlockValue(const HashWords& h, int lo, int hi) {
  std::uint64_t v = 0;
  for (int t = hi - 1; t >= lo; --t) v = (v << 1) | ((h[static_cast<std::size_t>(t) / 32] >> (t % 32)) & 1u);
  return v;
}

// Calls f with every value within radius bits of v over width bits.
template <typename F>
void ForEachNeighbour(std::uint64_t v, int width, int radius, int from, F& f) {
  f(v);
  if (radius == 0) return;
  for (int b = from; b < width; ++b) ForEachNeighbour(v ^ (std::uint64_t{1} << b), width, radius - 1, b + 1, f);
}

}  // namespace

std::vector<std::size_t> HammingComponentsAllPairs(const std::vector<HashWords>& hashes, int max_bits) {
  UnionFind uf(hashes.size());
  for (std::size_t i = 0; i < hashes.size(); ++i) {
    for (std::size_t j = i + 1; j < hashes.size(); ++j) {
      if (Within(hashes[i], hashes[j], max_bits)) uf.Link(i, j);
    }
  }
  return uf.Labels();
}

std::vector<std::size_t> HammingComponents(const std::vector<HashWords>& hashes, int max_bits) {
  const std::size_t n = hashes.size();
  if (n < 2 || max_bits < 0) return HammingComponentsAllPairs(hashes, max_bits);
  const int bits = static_cast<int>(hashes.front().size()) * 32;
  if (bits == 0 || max_bits >= bits) return HammingComponentsAllPairs(hashes, max_bits);

  // Equal hashes are one group at once; only distinct ones are searched, so
  // many equal hashes (blank pictures, empty pages) cost no pairs.
  UnionFind uf(n);
  std::unordered_map<HashWords, std::size_t, HashOf> first_of;
  std::vector<std::size_t> distinct;  // positions of the first of each value
  for (std::size_t i = 0; i < n; ++i) {
    auto [it, fresh] = first_of.try_emplace(hashes[i], i);
    if (fresh) {
      distinct.push_back(i);
    } else {
      uf.Link(i, it->second);
    }
  }
  const std::size_t d = distinct.size();
  // The distinct hashes side by side, as candidates are read in no order.
  const std::size_t words = hashes.front().size();
  std::vector<std::uint32_t> flat(d * words);
  for (std::size_t a = 0; a < d; ++a) std::copy(hashes[distinct[a]].begin(), hashes[distinct[a]].end(), &flat[a * words]);
  auto within = [&](std::size_t a, std::size_t b) { return Within(&flat[a * words], &flat[b * words], words, max_bits); };
  const Plan plan = ChoosePlan(d, bits, max_bits);
  if (plan.blocks == 0) {
    for (std::size_t a = 0; a < d; ++a) {
      for (std::size_t b = a + 1; b < d; ++b) {
        if (within(a, b)) uf.Link(distinct[a], distinct[b]);
      }
    }
    return uf.Labels();
  }

  std::vector<int> lo(plan.blocks + 1);
  for (int k = 0; k <= plan.blocks; ++k) lo[k] = k * bits / plan.blocks;
  std::vector<std::vector<std::uint64_t>> values(plan.blocks, std::vector<std::uint64_t>(d));
  std::vector<BlockTable> tables;
  tables.reserve(plan.blocks);
  for (int k = 0; k < plan.blocks; ++k) {
    for (std::size_t a = 0; a < d; ++a) values[k][a] = BlockValue(hashes[distinct[a]], lo[k], lo[k + 1]);
    tables.emplace_back(values[k], lo[k + 1] - lo[k]);
  }
  // Each pair is looked at from its earlier hash, once. A large set is
  // searched on several threads, each over every t-th hash with links of its
  // own (bounded by the distinct hashes, however many pairs are near), which
  // are joined afterwards: the components are the same in any order.
  const std::size_t threads =
      d < kParallelFrom ? 1 : std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, kMostThreads);
  auto search = [&](std::size_t first, std::size_t step, UnionFind& links) {
    std::vector<std::size_t> seen(d, SIZE_MAX);
    for (std::size_t a = first; a < d; a += step) {
      auto visit = [&](std::uint32_t b) {
        if (b <= a || seen[b] == a) return;
        seen[b] = a;
        if (within(a, b) && links.Find(a) != links.Find(b)) links.Link(a, b);
      };
      for (int k = 0; k < plan.blocks; ++k) {
        auto probe = [&](std::uint64_t v) { tables[k].ForEach(v, visit); };
        ForEachNeighbour(values[k][a], lo[k + 1] - lo[k], plan.radius, 0, probe);
      }
    }
  };
  std::vector<UnionFind> links(threads, UnionFind(d));
  {
    std::vector<std::jthread> running;
    std::size_t t = 1;
    try {
      for (; t < threads; ++t) running.emplace_back([&, t] { search(t, threads, links[t]); });
    } catch (const std::system_error&) {
      // No thread to be had: the strides left are searched here.
    }
    for (; t < threads; ++t) search(t, threads, links[t]);
    search(0, threads, links[0]);
  }
  for (UnionFind& part : links) {
    for (std::size_t a = 0; a < d; ++a) {
      const std::size_t root = part.Find(a);
      if (root != a) uf.Link(distinct[a], distinct[root]);
    }
  }
  return uf.Labels();
}

}  // namespace nuvra::core
