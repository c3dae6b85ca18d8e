// The rank structures of the FM-index: a bit vector with a directory every
// 512 bits, and a Huffman-shaped wavelet tree over bytes built from such
// vectors.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace nuvra::fmindex {

class Bitvec {
 public:
  Bitvec() = default;
  explicit Bitvec(int64_t n) : words_(static_cast<std::size_t>((n + 63) / 64)), n_(n) {}

  void Set(int64_t j) { words_[static_cast<std::size_t>(j >> 6)] |= uint64_t{1} << (j & 63); }
  bool Get(int64_t j) const { return (words_[static_cast<std::size_t>(j >> 6)] >> (j & 63)) & 1; }
  // The words, for filling 64 bits at a time before Finish.
  uint64_t* MutableWords() { return words_.data(); }
  // Fills the directory once every bit is set.
  void Finish();
  // The number of 1 bits before bit i, 0 <= i <= n.
  int64_t Rank1(int64_t i) const;
  int64_t Size() const { return n_; }
  int64_t Bytes() const {
    return 4 * static_cast<int64_t>(super_.size()) + 8 * static_cast<int64_t>(words_.size());
  }

 private:
  std::vector<uint64_t> words_;
  std::vector<uint32_t> super_;  // ones before bit 512k; the last entry is the total
  int64_t n_ = 0;
};

class Wavelet {
 public:
  Wavelet() = default;
  // scratch: memory free during the build, used when it holds twice
  // len(seq) bytes.
  explicit Wavelet(std::span<const uint8_t> seq, std::span<uint8_t> scratch = {});

  // (byte at row i, its occurrences before row i).
  std::pair<uint8_t, int64_t> Access(int64_t i) const;
  // Occurrences of b before row i, 0 <= i <= n.
  int64_t Rank(uint8_t b, int64_t i) const;
  // Sum of the inner nodes' vector sizes.
  int64_t Bytes() const;
  // (length, code): bit d of the code is the branch at depth d (1 right).
  std::pair<int, uint64_t> Code(uint8_t b) const { return {lens_[b], codes_[b]}; }

 private:
  struct Node {
    Bitvec bv;
    int32_t left = -1, right = -1;
    uint8_t sym = 0;
    bool leaf = false;
  };

  std::vector<Node> nodes_;  // nodes_[0] is the root
  std::array<uint64_t, 256> codes_{};
  std::array<int, 256> lens_{};
};

}  // namespace nuvra::fmindex
