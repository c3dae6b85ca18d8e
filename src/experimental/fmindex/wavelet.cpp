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

Wavelet::Wavelet(std::span<const uint8_t> seq, std::span<uint8_t> scratch) {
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
  auto size_of = [this, &counts](int32_t node) {
    const Node& n = nodes_[static_cast<std::size_t>(node)];
    return n.leaf ? counts[n.sym] : n.bv.Size();
  };

  // Level by level: a level's buffer holds, for each of its inner nodes in
  // turn, the bytes routed to it in sequence order. One scan of a node's
  // bytes packs its bits a word at a time and splits the bytes stably into
  // its children's parts of the next level's buffer.
  struct Part {
    int32_t node;
    int64_t begin;
  };
  std::vector<Part> level{{0, 0}}, next_level;
  // Two level buffers of len(seq) bytes: from the caller's scratch when it
  // is large enough, as fresh pages cost more than the packing.
  std::vector<uint8_t> own;
  uint8_t* bufs[2];
  if (scratch.size() >= 2 * seq.size()) {
    bufs[0] = scratch.data();
  } else {
    own.resize(2 * seq.size());
    bufs[0] = own.data();
  }
  bufs[1] = bufs[0] + seq.size();
  const uint8_t* in = seq.data();
  for (int depth = 0; !level.empty(); ++depth) {
    // Every node of a level lies in one part of the next, both children.
    int64_t next_size = 0;
    next_level.clear();
    for (const Part& part : level) {
      const Node& n = nodes_[static_cast<std::size_t>(part.node)];
      for (const int32_t child : {n.left, n.right}) {
        if (!nodes_[static_cast<std::size_t>(child)].leaf) next_level.push_back({child, next_size});
        next_size += size_of(child);
      }
    }
    uint8_t* out = bufs[depth % 2];
    int64_t child_begin = 0;
    for (const Part& part : level) {
      Node& n = nodes_[static_cast<std::size_t>(part.node)];
      const int64_t len = n.bv.Size();
      const uint8_t* src = in + part.begin;
      uint64_t* words = n.bv.MutableWords();
      uint8_t* to_left = out + child_begin;
      uint8_t* to_right = to_left + size_of(n.left);
      child_begin += len;
      const bool split = !next_level.empty();
      for (int64_t w = 0; w * 64 < len; ++w) {
        const int64_t end = std::min<int64_t>(64, len - w * 64);
        const uint8_t* chunk = src + w * 64;
        uint64_t word = 0;
        if (split) {
          for (int64_t k = 0; k < end; ++k) {
            const uint8_t b = chunk[k];
            const uint64_t bit = (codes_[b] >> depth) & 1;
            word |= bit << k;
            *(bit != 0 ? to_right : to_left) = b;
            to_right += bit;
            to_left += bit ^ 1;
          }
        } else {
          for (int64_t k = 0; k < end; ++k) word |= ((codes_[chunk[k]] >> depth) & 1) << k;
        }
        words[w] = word;
      }
      n.bv.Finish();
    }
    in = out;
    level.swap(next_level);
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
