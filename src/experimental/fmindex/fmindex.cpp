#include "experimental/fmindex/fmindex.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "experimental/fmindex/lower.h"
#include "experimental/fmindex/suffix_array.h"

namespace nuvra::fmindex {
namespace {

bool Searchable(std::string_view lowered) {
  return !lowered.empty() && lowered.find('\0') == std::string_view::npos &&
         lowered.find('\1') == std::string_view::npos;
}

// Advice only: the kernel may decline, and small buffers are left alone.
void AdviseHugePages(void* data, std::size_t bytes) {
  constexpr std::size_t kHuge = std::size_t{2} << 20;
  if (bytes < 2 * kHuge) return;
  const long page = sysconf(_SC_PAGESIZE);
  if (page <= 0) return;
  const auto start = reinterpret_cast<uintptr_t>(data);
  const auto p = static_cast<uintptr_t>(page);
  const uintptr_t first = (start + p - 1) / p * p, end = (start + bytes) / p * p;
  if (end > first) madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
}

}  // namespace

Result<std::string> LayOut(std::span<const std::string_view> docs, std::vector<int32_t>* doc_starts,
                           int64_t max_bytes) {
  // The limit applies to the text as laid out: lower-casing may lengthen a
  // document (an invalid byte becomes three), so the raw lengths do not tell.
  int64_t n = 1;
  for (std::string_view d : docs) {
    n += LoweredLength(d) + 1;
    if (n > max_bytes) return Fail(std::string(kTooLarge));
  }
  std::string text;
  text.reserve(static_cast<std::size_t>(n));
  doc_starts->clear();
  doc_starts->reserve(docs.size());
  for (std::string_view d : docs) {
    doc_starts->push_back(static_cast<int32_t>(text.size()));
    const std::size_t start = text.size();
    AppendLowered(d, &text);
    for (std::size_t i = start; i < text.size(); ++i) {
      if (text[i] == '\0' || text[i] == '\1') text[i] = ' ';
    }
    text.push_back('\1');
  }
  text.push_back('\0');
  return text;
}

Result<Index> Index::Build(std::span<const std::string_view> docs, int rate, int64_t max_bytes) {
  Index ix;
  ix.rate_ = rate < 1 ? kDefaultRate : rate;
  std::string text;
  {
    auto laid = LayOut(docs, &ix.doc_starts_, max_bytes);
    if (!laid) return Fail(laid.error());
    text = std::move(*laid);
  }
  const auto n = static_cast<int64_t>(text.size());
  ix.n_ = n;
  ix.text_bytes_ = n;

  // The suffix array is the build's one large buffer (four bytes per text
  // byte), written at random: huge pages spare most of its page faults. The
  // sort writes the transform as it places the rows.
  const auto sa = std::make_unique_for_overwrite<int32_t[]>(static_cast<std::size_t>(n));
  AdviseHugePages(sa.get(), static_cast<std::size_t>(n) * sizeof(int32_t));
  const auto bwt = std::make_unique_for_overwrite<uint8_t[]>(static_cast<std::size_t>(n));
  AdviseHugePages(bwt.get(), static_cast<std::size_t>(n));
  SuffixArrayInto({reinterpret_cast<const uint8_t*>(text.data()), text.size()}, {sa.get(), static_cast<std::size_t>(n)},
                  {bwt.get(), static_cast<std::size_t>(n)});
  text.clear();
  text.shrink_to_fit();

  ix.marked_ = Bitvec(n);
  ix.sample_isa_.assign(static_cast<std::size_t>((n + ix.rate_ - 1) / ix.rate_), 0);
  ix.sample_sa_.reserve(ix.sample_isa_.size());
  // A division per row would cost as much as the rest of the pass.
  const bool pow2 = (ix.rate_ & (ix.rate_ - 1)) == 0;
  for (int64_t j = 0; j < n; ++j) {
    const int32_t p = sa[static_cast<std::size_t>(j)];
    if (pow2 ? (p & (ix.rate_ - 1)) != 0 : p % ix.rate_ != 0) continue;
    ix.marked_.Set(j);
    ix.sample_isa_[static_cast<std::size_t>(p / ix.rate_)] = static_cast<int32_t>(j);
    ix.sample_sa_.push_back(p);
  }
  ix.marked_.Finish();

  // The transform holds the text's bytes, so its counts are the text's.
  const std::span<const uint8_t> transform(bwt.get(), static_cast<std::size_t>(n));
  std::array<int64_t, 256> counts{};
  for (uint8_t b : transform) ++counts[b];
  for (std::size_t b = 0; b < 256; ++b) ix.c_[b + 1] = ix.c_[b] + counts[b];
  // The suffix array is no longer needed: its memory is the tree's scratch.
  ix.bwt_ = Wavelet(transform, {reinterpret_cast<uint8_t*>(sa.get()), static_cast<std::size_t>(n) * sizeof(int32_t)});
  return ix;
}

std::pair<int64_t, int64_t> Index::Rows(std::string_view lowered) const {
  int64_t sp = 0, ep = n_;
  for (auto it = lowered.rbegin(); it != lowered.rend() && sp < ep; ++it) {
    const auto b = static_cast<uint8_t>(*it);
    sp = c_[b] + bwt_.Rank(b, sp);
    ep = c_[b] + bwt_.Rank(b, ep);
  }
  return {sp, ep};
}

int64_t Index::Locate(int64_t row) const {
  int64_t steps = 0;
  while (!marked_.Get(row)) {
    const auto [b, r] = bwt_.Access(row);
    row = c_[b] + r;
    ++steps;
  }
  return sample_sa_[static_cast<std::size_t>(marked_.Rank1(row))] + steps;
}

int64_t Index::Count(std::string_view pattern) const {
  const std::string lowered = LowerText(pattern);
  if (!Searchable(lowered)) return 0;
  const auto [sp, ep] = Rows(lowered);
  return std::max<int64_t>(ep - sp, 0);
}

std::vector<Hit> Index::Find(std::string_view pattern, int64_t max) const {
  const std::string lowered = LowerText(pattern);
  if (!Searchable(lowered)) return {};
  auto [sp, ep] = Rows(lowered);
  if (max > 0 && max < ep - sp) ep = sp + max;
  std::vector<Hit> out;
  if (ep > sp) out.reserve(static_cast<std::size_t>(ep - sp));
  for (int64_t row = sp; row < ep; ++row) {
    const int64_t pos = Locate(row);
    auto it = std::upper_bound(doc_starts_.begin(), doc_starts_.end(), pos);
    // Every occurrence lies inside a document, so one starts at or before it.
    const auto doc = static_cast<int64_t>(it - doc_starts_.begin()) - 1;
    out.push_back({doc, pos - doc_starts_[static_cast<std::size_t>(doc)]});
  }
  std::sort(out.begin(), out.end(),
            [](const Hit& a, const Hit& b) { return a.doc != b.doc ? a.doc < b.doc : a.offset < b.offset; });
  return out;
}

std::vector<int64_t> Index::Docs(std::string_view pattern, int64_t n) const {
  std::vector<int64_t> out;
  for (const Hit& h : Find(pattern, 0)) {
    if (!out.empty() && out.back() == h.doc) continue;
    out.push_back(h.doc);
    if (n > 0 && static_cast<int64_t>(out.size()) >= n) break;
  }
  return out;
}

IndexStats Index::Stats() const {
  IndexStats s;
  s.text_bytes = text_bytes_;
  s.wavelet_bytes = bwt_.Bytes();
  s.sample_bytes = marked_.Bytes() + 4 * static_cast<int64_t>(sample_sa_.size() + sample_isa_.size()) +
                   4 * static_cast<int64_t>(doc_starts_.size());
  s.total_bytes = s.wavelet_bytes + s.sample_bytes + 2056;
  return s;
}

}  // namespace nuvra::fmindex
