#include "experimental/fmindex/suffix_array.h"

#include <algorithm>

namespace nuvra::fmindex {
namespace {

class Sorter {
 public:
  Sorter(std::span<const int32_t> s, int32_t k) : s_(s), n_(static_cast<int32_t>(s.size())), k_(k) {
    types_.assign(static_cast<std::size_t>(n_), 0);
    types_[static_cast<std::size_t>(n_ - 1)] = 1;
    for (int32_t i = n_ - 2; i >= 0; --i) {
      const int32_t a = s_[static_cast<std::size_t>(i)], b = s_[static_cast<std::size_t>(i + 1)];
      types_[static_cast<std::size_t>(i)] = a < b ? 1 : a > b ? 0 : types_[static_cast<std::size_t>(i + 1)];
    }
    counts_.assign(static_cast<std::size_t>(k_), 0);
    for (int32_t v : s_) ++counts_[static_cast<std::size_t>(v)];
  }

  std::vector<int32_t> Run() {
    std::vector<int32_t> sa(static_cast<std::size_t>(n_), -1);
    // Place the LMS positions at their buckets' ends, induce, then name the
    // LMS substrings in their induced order.
    {
      std::vector<int32_t> ends = Ends();
      for (int32_t i = n_ - 1; i >= 1; --i) {
        if (IsLMS(i)) sa[static_cast<std::size_t>(--ends[Sym(i)])] = i;
      }
    }
    Induce(sa);

    std::vector<int32_t> lms_sorted;
    for (int32_t p : sa) {
      if (IsLMS(p)) lms_sorted.push_back(p);
    }
    const auto m = static_cast<int32_t>(lms_sorted.size());
    // Names kept in the (now free) array, indexed by position / 2: two LMS
    // positions are never adjacent.
    std::fill(sa.begin(), sa.end(), -1);
    int32_t name = 0;
    for (int32_t j = 0; j < m; ++j) {
      if (j > 0 && !LMSEqual(lms_sorted[static_cast<std::size_t>(j - 1)], lms_sorted[static_cast<std::size_t>(j)])) ++name;
      sa[static_cast<std::size_t>(lms_sorted[static_cast<std::size_t>(j)] / 2)] = name;
    }
    std::vector<int32_t> lms_pos;
    lms_pos.reserve(static_cast<std::size_t>(m));
    for (int32_t i = 1; i < n_; ++i) {
      if (IsLMS(i)) lms_pos.push_back(i);
    }
    std::vector<int32_t> reduced(static_cast<std::size_t>(m));
    for (int32_t j = 0; j < m; ++j) reduced[static_cast<std::size_t>(j)] = sa[static_cast<std::size_t>(lms_pos[static_cast<std::size_t>(j)] / 2)];

    std::vector<int32_t> reduced_sa;
    if (name + 1 < m) {
      reduced_sa = SuffixArray(reduced, name + 1);
    } else {
      reduced_sa.assign(static_cast<std::size_t>(m), 0);
      for (int32_t j = 0; j < m; ++j) reduced_sa[static_cast<std::size_t>(reduced[static_cast<std::size_t>(j)])] = j;
    }
    reduced.clear();
    reduced.shrink_to_fit();

    std::fill(sa.begin(), sa.end(), -1);
    {
      std::vector<int32_t> ends = Ends();
      for (int32_t j = m - 1; j >= 0; --j) {
        const int32_t p = lms_pos[static_cast<std::size_t>(reduced_sa[static_cast<std::size_t>(j)])];
        sa[static_cast<std::size_t>(--ends[Sym(p)])] = p;
      }
    }
    Induce(sa);
    return sa;
  }

 private:
  std::size_t Sym(int32_t i) const { return static_cast<std::size_t>(s_[static_cast<std::size_t>(i)]); }
  bool IsS(int32_t i) const { return types_[static_cast<std::size_t>(i)] != 0; }
  bool IsLMS(int32_t i) const { return i > 0 && IsS(i) && !IsS(i - 1); }

  std::vector<int32_t> Starts() const {
    std::vector<int32_t> out(static_cast<std::size_t>(k_));
    int32_t sum = 0;
    for (std::size_t v = 0; v < out.size(); ++v) {
      out[v] = sum;
      sum += counts_[v];
    }
    return out;
  }
  std::vector<int32_t> Ends() const {
    std::vector<int32_t> out(static_cast<std::size_t>(k_));
    int32_t sum = 0;
    for (std::size_t v = 0; v < out.size(); ++v) {
      sum += counts_[v];
      out[v] = sum;
    }
    return out;
  }

  void Induce(std::vector<int32_t>& sa) const {
    std::vector<int32_t> starts = Starts();
    for (int32_t j = 0; j < n_; ++j) {
      const int32_t p = sa[static_cast<std::size_t>(j)];
      if (p > 0 && !IsS(p - 1)) sa[static_cast<std::size_t>(starts[Sym(p - 1)]++)] = p - 1;
    }
    std::vector<int32_t> ends = Ends();
    for (int32_t j = n_ - 1; j >= 0; --j) {
      const int32_t p = sa[static_cast<std::size_t>(j)];
      if (p > 0 && IsS(p - 1)) sa[static_cast<std::size_t>(--ends[Sym(p - 1)])] = p - 1;
    }
  }

  bool LMSEqual(int32_t a, int32_t b) const {
    for (int32_t i = 0;; ++i) {
      if (a + i >= n_ || b + i >= n_) return false;
      if (Sym(a + i) != Sym(b + i) || IsS(a + i) != IsS(b + i)) return false;
      if (i > 0) {
        const bool la = IsLMS(a + i), lb = IsLMS(b + i);
        if (la || lb) return la && lb;
      }
    }
  }

  std::span<const int32_t> s_;
  int32_t n_;
  int32_t k_;
  std::vector<unsigned char> types_;  // 1: S, 0: L
  std::vector<int32_t> counts_;
};

}  // namespace

std::vector<int32_t> SuffixArray(std::span<const int32_t> s, int32_t k) {
  if (s.empty()) return {};
  if (s.size() == 1) return {0};
  if (s.size() == 2) return {1, 0};
  return Sorter(s, k).Run();
}

}  // namespace nuvra::fmindex
