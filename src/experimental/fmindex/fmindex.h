// FM-index: an immutable, case-insensitive substring index over a list of
// documents. The documents are lower-cased (simple mapping per code point,
// U+FFFD for invalid bytes, inner bytes 0 and 1 as spaces) and joined as
// doc 1 doc 1 ... 0; the suffix array (SA-IS) gives the Burrows-Wheeler
// transform, kept in a Huffman-shaped wavelet tree, and every rate-th text
// position is sampled for locating. Text and suffix array are dropped after
// the build.
//
// Thread-safety: immutable after Build; any number of threads may query.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "apperr/error.h"
#include "experimental/fmindex/wavelet.h"

namespace nuvra::fmindex {

// Positions are signed 32-bit: the laid-out text, terminator included, may
// hold at most this many bytes.
inline constexpr int64_t kMaxTextBytes = 2'147'483'646;
inline constexpr int kDefaultRate = 32;
inline constexpr std::string_view kTooLarge = "fmindex: more than 2 GB of text in one index; split it into shards";

struct Hit {
  int64_t doc = 0;
  int64_t offset = 0;  // within the lower-cased document
  friend bool operator==(const Hit&, const Hit&) = default;
};

struct IndexStats {
  int64_t text_bytes = 0, wavelet_bytes = 0, sample_bytes = 0, total_bytes = 0;
};

// The indexed text of documents: each lower-cased with inner bytes 0 and 1
// as spaces, followed by byte 1; then byte 0. doc_starts gets each
// document's first position. Fails when it would exceed max_bytes.
Result<std::string> LayOut(std::span<const std::string_view> docs, std::vector<int32_t>* doc_starts,
                           int64_t max_bytes = kMaxTextBytes);

class Index {
 public:
  // rate < 1 means 32.
  static Result<Index> Build(std::span<const std::string_view> docs, int rate, int64_t max_bytes = kMaxTextBytes);

  int64_t Count(std::string_view pattern) const;
  // Occurrences sorted by document and offset; at most max (the smallest
  // suffixes) when max > 0.
  std::vector<Hit> Find(std::string_view pattern, int64_t max) const;
  // Distinct documents holding the pattern, ascending, at most n when n > 0.
  std::vector<int64_t> Docs(std::string_view pattern, int64_t n) const;
  IndexStats Stats() const;

  int64_t Size() const { return n_; }
  const std::vector<int32_t>& DocStarts() const { return doc_starts_; }
  std::pair<int, uint64_t> HuffmanCode(uint8_t b) const { return bwt_.Code(b); }

 private:
  Index() = default;
  // Rows [sp, ep) of the suffixes that begin with the lower-cased pattern.
  std::pair<int64_t, int64_t> Rows(std::string_view lowered) const;
  int64_t Locate(int64_t row) const;

  Wavelet bwt_;
  std::array<int64_t, 257> c_{};
  int64_t n_ = 0;
  std::vector<int32_t> sample_sa_;
  Bitvec marked_;
  std::vector<int32_t> sample_isa_;
  int rate_ = kDefaultRate;
  std::vector<int32_t> doc_starts_;
  int64_t text_bytes_ = 0;
};

}  // namespace nuvra::fmindex
