#include "experimental/fmindex/wavelet.h"

#include <algorithm>
#include <bit>
#include <queue>

namespace nuvra::fmindex {

void Bitvec::Finish() {
  super_.assign(words_.size() / 8 + 1, 0);
  uint32_t ones = 0;
  for (std::size_t w = 0; w < words_.size(); ++w) {
    if (w % 8 == 0) super_[w / 8] = ones;
    ones += static_cast<uint32_t>(std::popcount(words_[w]));
  }
  // When the words fill whole blocks, the last entry begins at the end and
  // holds the total (rank1 of the length reads it).
  if (words_.size() % 8 == 0) super_.back() = ones;
}

int64_t Bitvec::Rank1(int64_t i) const {
  const auto block = static_cast<std::size_t>(i >> 9);
  int64_t r = super_[block];
  const auto word = static_cast<std::size_t>(i >> 6);
  for (std::size_t w = block * 8; w < word; ++w) r += std::popcount(words_[w]);
  if ((i & 63) != 0) r += std::popcount(words_[word] & ((uint64_t{1} << (i & 63)) - 1));
  return r;
}

namespace {

struct HNode {
  int64_t freq;
  int sym;
  int32_t left = -1, right = -1;  // indices into the node pool
};

}  // namespace

Wavelet::Wavelet(std::span<const uint8_t> seq) {
  std::array<int64_t, 256> counts{};
  for (uint8_t b : seq) ++counts[b];

  // Huffman shape: ordered by (count, value), merged nodes take the smaller
  // value, the first node popped goes left.
  std::vector<HNode> pool;
  auto later = [&pool](int32_t a, int32_t b) {
    const HNode &x = pool[static_cast<std::size_t>(a)], &y = pool[static_cast<std::size_t>(b)];
    return x.freq != y.freq ? x.freq > y.freq : x.sym > y.sym;
  };
  std::priority_queue<int32_t, std::vector<int32_t>, decltype(later)> heap(later);
  int distinct = 0, only = 0;
  for (int v = 0; v < 256; ++v) {
    if (counts[static_cast<std::size_t>(v)] == 0) continue;
    pool.push_back({counts[static_cast<std::size_t>(v)], v});
    heap.push(static_cast<int32_t>(pool.size() - 1));
    ++distinct;
    only = v;
  }
  if (distinct == 1) {
    pool.push_back({0, (only + 1) % 256});
    heap.push(static_cast<int32_t>(pool.size() - 1));
  }
  if (heap.empty()) return;
  while (heap.size() > 1) {
    const int32_t a = heap.top();
    heap.pop();
    const int32_t b = heap.top();
    heap.pop();
    pool.push_back({pool[static_cast<std::size_t>(a)].freq + pool[static_cast<std::size_t>(b)].freq,
                    std::min(pool[static_cast<std::size_t>(a)].sym, pool[static_cast<std::size_t>(b)].sym), a, b});
    heap.push(static_cast<int32_t>(pool.size() - 1));
  }

  // Lay the tree out from the root, giving each leaf its code and each inner
  // node a vector sized by the bytes routed through it.
  struct Todo {
    int32_t h;
    int32_t node;
    int depth;
    uint64_t code;
  };
  std::vector<Todo> todo{{heap.top(), 0, 0, 0}};
  nodes_.emplace_back();
  while (!todo.empty()) {
    const Todo t = todo.back();
    todo.pop_back();
    const HNode& h = pool[static_cast<std::size_t>(t.h)];
    if (h.left < 0) {
      nodes_[static_cast<std::size_t>(t.node)].leaf = true;
      nodes_[static_cast<std::size_t>(t.node)].sym = static_cast<uint8_t>(h.sym);
      codes_[static_cast<std::size_t>(h.sym)] = t.code;
      lens_[static_cast<std::size_t>(h.sym)] = h.freq > 0 ? t.depth : 0;
      continue;
    }
    const auto left = static_cast<int32_t>(nodes_.size());
    nodes_.emplace_back();
    const auto right = static_cast<int32_t>(nodes_.size());
    nodes_.emplace_back();
    Node& n = nodes_[static_cast<std::size_t>(t.node)];
    n.left = left;
    n.right = right;
    n.bv = Bitvec(h.freq);
    todo.push_back({h.left, left, t.depth + 1, t.code});
    todo.push_back({h.right, right, t.depth + 1, t.code | (uint64_t{1} << t.depth)});
  }

  // Each byte appends one bit to every node on its path; the nodes' vectors
  // thus list their bytes in sequence order.
  std::vector<int64_t> fill(nodes_.size(), 0);
  for (uint8_t b : seq) {
    const uint64_t code = codes_[b];
    std::size_t node = 0;
    for (int d = 0; d < lens_[b]; ++d) {
      Node& n = nodes_[node];
      const bool right = (code >> d) & 1;
      if (right) n.bv.Set(fill[node]);
      ++fill[node];
      node = static_cast<std::size_t>(right ? n.right : n.left);
    }
  }
  for (Node& n : nodes_) {
    if (!n.leaf) n.bv.Finish();
  }
}

std::pair<uint8_t, int64_t> Wavelet::Access(int64_t i) const {
  std::size_t node = 0;
  while (!nodes_[node].leaf) {
    const Node& n = nodes_[node];
    const int64_t r1 = n.bv.Rank1(i);
    if (n.bv.Get(i)) {
      i = r1;
      node = static_cast<std::size_t>(n.right);
    } else {
      i -= r1;
      node = static_cast<std::size_t>(n.left);
    }
  }
  return {nodes_[node].sym, i};
}

int64_t Wavelet::Rank(uint8_t b, int64_t i) const {
  if (lens_[b] == 0) return 0;
  const uint64_t code = codes_[b];
  std::size_t node = 0;
  for (int d = 0; d < lens_[b]; ++d) {
    const Node& n = nodes_[node];
    const int64_t r1 = n.bv.Rank1(i);
    if ((code >> d) & 1) {
      i = r1;
      node = static_cast<std::size_t>(n.right);
    } else {
      i -= r1;
      node = static_cast<std::size_t>(n.left);
    }
  }
  return i;
}

int64_t Wavelet::Bytes() const {
  int64_t total = 0;
  for (const Node& n : nodes_) {
    if (!n.leaf) total += n.bv.Bytes();
  }
  return total;
}

}  // namespace nuvra::fmindex
