#include "experimental/fmindex/suffix_array.h"

#include <algorithm>
#include <bit>

namespace nuvra::fmindex {
namespace {

// Suffix types as bits (1: S, 0: L): an eighth of a byte per position keeps
// the table in cache while the induced passes read it at random.
class TypeBits {
 public:
  explicit TypeBits(int32_t n) : words_(static_cast<std::size_t>(n / 64 + 1), 0) {}
  void SetWord(std::size_t w, uint64_t bits) { words_[w] = bits; }
  bool IsS(int32_t i) const { return (words_[static_cast<std::size_t>(i >> 6)] >> (i & 63)) & 1; }

  // LMS bits of word w: S positions whose left neighbour is L. Position 0
  // has no left neighbour and is never LMS.
  uint64_t LMSWord(std::size_t w) const {
    const uint64_t prev = w == 0 ? 1 : words_[w - 1] >> 63;
    return words_[w] & ~((words_[w] << 1) | prev);
  }
  std::size_t Words() const { return words_.size(); }

 private:
  std::vector<uint64_t> words_;
};

// Calls f(p) for every LMS position p, ascending.
template <typename F>
void EachLMSUp(const TypeBits& t, F&& f) {
  for (std::size_t w = 0; w < t.Words(); ++w) {
    for (uint64_t bits = t.LMSWord(w); bits != 0; bits &= bits - 1) {
      f(static_cast<int32_t>(w * 64 + static_cast<std::size_t>(std::countr_zero(bits))));
    }
  }
}

// Calls f(p) for every LMS position p, descending.
template <typename F>
void EachLMSDown(const TypeBits& t, F&& f) {
  for (std::size_t w = t.Words(); w-- > 0;) {
    for (uint64_t bits = t.LMSWord(w); bits != 0;) {
      const int top = 63 - std::countl_zero(bits);
      bits &= ~(uint64_t{1} << top);
      f(static_cast<int32_t>(w * 64 + static_cast<std::size_t>(top)));
    }
  }
}

void BucketStarts(const int32_t* counts, int32_t* b, int32_t k) {
  int32_t sum = 0;
  for (int32_t v = 0; v < k; ++v) {
    b[v] = sum;
    sum += counts[v];
  }
}

void BucketEnds(const int32_t* counts, int32_t* b, int32_t k) {
  int32_t sum = 0;
  for (int32_t v = 0; v < k; ++v) {
    sum += counts[v];
    b[v] = sum;
  }
}

// How far ahead the induced passes fetch the symbol of a coming entry: the
// text is read at random, and the array ahead of the scan is mostly final.
constexpr int32_t kAhead = 16;

// Induced sorting from LMS entries placed at their buckets' ends (0 marks an
// empty slot: suffix 0 has no predecessor to induce either way). Instead of
// reading the type table, each entry written carries whether its own
// predecessor is to be induced in the current pass: negative (~p) when not.
// The L pass flips every entry it reads, so the entries left positive are
// those whose predecessor is S; the S pass flips the rest back.
//
// With bwt (final pass only), each row also gets its suffix's preceding
// symbol when its final suffix is written: L rows in the L pass, S rows in
// the S pass (which overwrites the LMS placements), every row but the
// sentinel's once; the symbol is read anyway to mark the entry.
template <typename Char>
void Induce(const Char* s, int32_t* sa, int32_t n, const int32_t* counts, int32_t* b, int32_t k, uint8_t* bwt) {
  const auto last = static_cast<uint8_t>(s[n - 1]);
  BucketStarts(counts, b, k);
  for (int32_t i = 0; i < n; ++i) {
    if (i < n - kAhead) {
      const int32_t ahead = sa[i + kAhead];
      if (ahead > 1) __builtin_prefetch(s + ahead - 2);
    }
    const int32_t j = sa[i];
    sa[i] = ~j;
    if (j > 0) {
      const int32_t q = j - 1;
      const auto c = static_cast<std::size_t>(s[q]);
      const int32_t row = b[c]++;
      if (q > 0) {
        const auto before = static_cast<std::size_t>(s[q - 1]);
        // q is L: its predecessor is L too unless strictly smaller.
        sa[row] = before < c ? ~q : q;
        if (bwt != nullptr) bwt[row] = static_cast<uint8_t>(before);
      } else {
        sa[row] = 0;
        if (bwt != nullptr) bwt[row] = last;
      }
    }
  }
  BucketEnds(counts, b, k);
  for (int32_t i = n - 1; i >= 0; --i) {
    if (i >= kAhead) {
      const int32_t ahead = sa[i - kAhead];
      if (ahead > 1) __builtin_prefetch(s + ahead - 2);
    }
    const int32_t j = sa[i];
    if (j > 0) {
      const int32_t q = j - 1;
      const auto c = static_cast<std::size_t>(s[q]);
      const int32_t row = --b[c];
      if (q > 0) {
        const auto before = static_cast<std::size_t>(s[q - 1]);
        // q is S: its predecessor is S too unless strictly greater.
        sa[row] = before > c ? ~q : q;
        if (bwt != nullptr) bwt[row] = static_cast<uint8_t>(before);
      } else {
        sa[row] = ~0;
        if (bwt != nullptr) bwt[row] = last;
      }
    } else {
      sa[i] = ~j;
    }
  }
}

// LMS substrings are short (a few symbols), so a plain loop beats a call.
template <typename Char>
bool SameSymbols(const Char* a, const Char* b, int32_t len) {
  for (int32_t i = 0; i < len; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// SA-IS of s[0, n) into sa[0, n): every symbol below k, s[n - 1] the unique
// smallest. free_space (free_len entries) is memory the caller does not need
// meanwhile; the bucket tables go there when they fit. With bwt (bytes
// only), row j of it gets s[sa[j] - 1], or s[n - 1] for the row of suffix 0.
template <typename Char>
void Sort(const Char* s, int32_t* sa, int32_t n, int32_t k, int32_t* free_space, int64_t free_len, uint8_t* bwt) {
  if (n <= 2) {
    // Row j holds suffix n - 1 - j, whose symbol before is s[j] either way
    // (s[n - 1] for suffix 0, as the transform wraps around).
    for (int32_t j = 0; j < n; ++j) {
      sa[j] = n - 1 - j;
      if (bwt != nullptr) bwt[j] = static_cast<uint8_t>(s[j]);
    }
    return;
  }
  std::vector<int32_t> own;
  int32_t *counts, *b;
  if (free_len >= 2 * static_cast<int64_t>(k)) {
    counts = free_space;
    b = free_space + k;
  } else {
    own.resize(2 * static_cast<std::size_t>(k));
    counts = own.data();
    b = own.data() + k;
  }
  std::fill(counts, counts + k, 0);

  // Types (right to left, a word at a time) and symbol counts in one pass.
  TypeBits types(n);
  {
    uint64_t is_s = 1;  // position n - 1
    ++counts[static_cast<std::size_t>(s[n - 1])];
    uint64_t word = uint64_t{1} << ((n - 1) & 63);
    if (((n - 1) & 63) == 0) {
      types.SetWord(static_cast<std::size_t>((n - 1) >> 6), word);
      word = 0;
    }
    for (int32_t i = n - 2; i >= 0; --i) {
      const Char c = s[i], next = s[i + 1];
      is_s = static_cast<uint64_t>(c < next) | (static_cast<uint64_t>(c == next) & is_s);
      ++counts[static_cast<std::size_t>(c)];
      word |= is_s << (i & 63);
      if ((i & 63) == 0) {
        types.SetWord(static_cast<std::size_t>(i >> 6), word);
        word = 0;
      }
    }
  }

  // Sort the LMS substrings: LMS positions at their buckets' ends, induce.
  std::fill(sa, sa + n, 0);
  BucketEnds(counts, b, k);
  EachLMSDown(types, [&](int32_t p) { sa[--b[static_cast<std::size_t>(s[p])]] = p; });
  Induce<Char>(s, sa, n, counts, b, k, nullptr);

  // The LMS positions in their induced order to the front.
  int32_t m = 0;
  for (int32_t i = 0; i < n; ++i) {
    const int32_t p = sa[i];
    if (p > 0 && types.IsS(p) && !types.IsS(p - 1)) sa[m++] = p;
  }

  // Each LMS substring's length (up to and including the next LMS position)
  // at m + p / 2: two LMS positions are never adjacent, so the slots differ
  // and stay below n.
  {
    int32_t next = n - 1;
    EachLMSDown(types, [&](int32_t p) {
      sa[m + p / 2] = next - p + 1;
      next = p;
    });
  }
  // Name them in sorted order; equal lengths and symbols mean equal types,
  // the last symbol of each being LMS.
  int32_t name = -1;
  {
    int32_t prev = -1, prev_len = 0;
    for (int32_t j = 0; j < m; ++j) {
      if (j + kAhead < m) {
        const int32_t ahead = sa[j + kAhead];
        __builtin_prefetch(sa + m + ahead / 2);
        __builtin_prefetch(s + ahead);
      }
      const int32_t p = sa[j];
      const int32_t len = sa[m + p / 2];
      if (prev < 0 || len != prev_len || !SameSymbols(s + p, s + prev, len)) ++name;
      prev = p;
      prev_len = len;
      sa[m + p / 2] = name;
    }
  }
  // The reduced string (names in text order) to the top of the array,
  // highest position first so no name is overwritten before it is read.
  {
    int32_t r = n;
    EachLMSDown(types, [&](int32_t p) { sa[--r] = sa[m + p / 2]; });
  }

  int32_t* reduced = sa + n - m;
  if (name + 1 < m) {
    Sort<int32_t>(reduced, sa, m, name + 1, sa + m, static_cast<int64_t>(n) - 2 * m, nullptr);
  } else {
    for (int32_t j = 0; j < m; ++j) sa[reduced[j]] = j;
  }

  // Ranks of the reduced suffixes back to text positions.
  {
    int32_t r = n - m;
    EachLMSUp(types, [&](int32_t p) { sa[r++] = p; });
    for (int32_t j = 0; j < m; ++j) {
      if (j + kAhead < m) __builtin_prefetch(reduced + sa[j + kAhead]);
      sa[j] = reduced[sa[j]];
    }
  }
  // The sorted LMS suffixes at their buckets' ends, the largest first; each
  // lands at or after its own slot, which is cleared before.
  std::fill(sa + m, sa + n, 0);
  BucketEnds(counts, b, k);
  for (int32_t j = m - 1; j >= 0; --j) {
    if (j >= kAhead) __builtin_prefetch(s + sa[j - kAhead]);
    const int32_t p = sa[j];
    sa[j] = 0;
    sa[--b[static_cast<std::size_t>(s[p])]] = p;
  }
  Induce<Char>(s, sa, n, counts, b, k, bwt);
  // The sentinel's row, first, is placed by neither pass.
  if (bwt != nullptr) bwt[0] = static_cast<uint8_t>(s[n - 2]);
}

}  // namespace

void SuffixArrayInto(std::span<const uint8_t> s, std::span<int32_t> sa, std::span<uint8_t> bwt) {
  if (s.empty()) return;
  Sort<uint8_t>(s.data(), sa.data(), static_cast<int32_t>(s.size()), 256, nullptr, 0, bwt.empty() ? nullptr : bwt.data());
}

std::vector<int32_t> SuffixArray(std::span<const uint8_t> s) {
  std::vector<int32_t> sa(s.size());
  SuffixArrayInto(s, sa, {});
  return sa;
}

std::vector<int32_t> SuffixArray(std::span<const int32_t> s, int32_t k) {
  std::vector<int32_t> sa(s.size());
  if (!s.empty()) Sort<int32_t>(s.data(), sa.data(), static_cast<int32_t>(s.size()), k, nullptr, 0, nullptr);
  return sa;
}

}  // namespace nuvra::fmindex
