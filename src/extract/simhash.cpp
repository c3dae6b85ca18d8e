#include "extract/simhash.h"

#include <utf8proc.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "extract/text_view.h"
#include "hashing/sha256_raw.h"
#include "jsutil/text.h"

namespace nuvra::extract {
namespace {

constexpr size_t kMaxSimhashUnits = 50'000;
constexpr size_t kMinUnits = 40;
constexpr size_t kShingleWords = 5;

// Counts, per fingerprint bit, the shingles whose digest has that bit set.
// Counting goes eight bits at a time into byte-wide lanes (a table spreads a
// digest byte into eight lanes of 0 or 1), flushed before a lane can
// overflow.
class BitVotes {
 public:
  void Add(const hashing::SHA256Raw& digest) {
    for (int k = 0; k < 32; ++k) lanes_[k] += Spread()[digest[k]];
    if (++pending_ == 255) Flush();
    ++total_;
  }

  // The same as Add for each digest. With SSE2 the votes go into byte
  // counters kept in registers, one register per bit position j and half
  // digest, four bit positions per pass over the digests.
  void AddAll(std::span<const hashing::SHA256Raw> digests) {
#if defined(__SSE2__)
    for (size_t from = 0; from < digests.size(); from += 255) {
      const auto part = digests.subspan(from, std::min<size_t>(255, digests.size() - from));
      CountPlanes<0>(part);
      CountPlanes<4>(part);
      total_ += part.size();
    }
#else
    for (const auto& d : digests) Add(d);
#endif
  }

  // Bit b is set when more shingles voted for it than against it.
  std::string Hex() {
    Flush();
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out(64, '0');
    for (int i = 0; i < 64; ++i) {
      unsigned v = 0;
      for (int b = 0; b < 4; ++b) v = (v << 1) | (2 * uint64_t{ones_[4 * i + b]} > total_ ? 1u : 0u);
      out[static_cast<size_t>(i)] = kDigits[v];
    }
    return out;
  }

 private:
  // Byte j of Spread()[v] is bit j of v.
  static const std::array<uint64_t, 256>& Spread() {
    static const std::array<uint64_t, 256> table = [] {
      std::array<uint64_t, 256> t{};
      for (unsigned v = 0; v < 256; ++v) {
        for (unsigned j = 0; j < 8; ++j) t[v] |= uint64_t{(v >> j) & 1u} << (8 * j);
      }
      return t;
    }();
    return table;
  }

#if defined(__SSE2__)
  // Counts bits J..J+3 of every digest byte (at most 255 digests).
  template <int J>
  void CountPlanes(std::span<const hashing::SHA256Raw> digests) {
    __m128i counts[8] = {};  // bit J + p of bytes 0-15, then of bytes 16-31
    for (const auto& d : digests) {
      const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d.data()));
      const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d.data() + 16));
      for (int p = 0; p < 4; ++p) {
        const __m128i bit = _mm_set1_epi8(static_cast<char>(1 << (J + p)));
        // A set bit compares to all ones, -1: subtracting it adds one.
        counts[2 * p] = _mm_sub_epi8(counts[2 * p], _mm_cmpeq_epi8(_mm_and_si128(lo, bit), bit));
        counts[2 * p + 1] = _mm_sub_epi8(counts[2 * p + 1], _mm_cmpeq_epi8(_mm_and_si128(hi, bit), bit));
      }
    }
    alignas(16) uint8_t bytes[16];
    for (int p = 0; p < 4; ++p) {
      for (int half = 0; half < 2; ++half) {
        _mm_store_si128(reinterpret_cast<__m128i*>(bytes), counts[2 * p + half]);
        for (int k = 0; k < 16; ++k) ones_[8 * (16 * half + k) + J + p] += bytes[k];
      }
    }
  }
#endif

  void Flush() {
    for (int k = 0; k < 32; ++k) {
      for (int j = 0; j < 8; ++j) ones_[8 * k + j] += static_cast<uint32_t>((lanes_[k] >> (8 * j)) & 0xFF);
      lanes_[k] = 0;
    }
    pending_ = 0;
  }

  std::array<uint64_t, 32> lanes_{};
  std::array<uint32_t, 256> ones_{};
  uint32_t pending_ = 0;
  uint64_t total_ = 0;
};

size_t UTF16Units(std::string_view s) {
  size_t units = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) units += (c >= 0xF0) ? 2 : 1;
  }
  return units;
}

// Per ASCII byte: its lower-case form, and whether it is script white space.
constexpr std::array<char, 128> kAsciiLower = [] {
  std::array<char, 128> t{};
  for (int c = 0; c < 128; ++c) t[c] = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return t;
}();
constexpr std::array<bool, 128> kAsciiSpace = [] {
  std::array<bool, 128> t{};
  for (int c : {' ', '\t', '\n', '\v', '\f', '\r'}) t[c] = true;
  return t;
}();

// The normalised text, written straight into a buffer, with the offset of
// every word (the words are separated by exactly one blank).
class Normalizer {
 public:
  void Run(std::string_view text) {
    // A word takes at least one byte and a blank after it, so there are at
    // most half as many words as bytes, plus one.
    starts_ = std::make_unique_for_overwrite<uint32_t[]>(text.size() / 2 + 2);
    words_ = 0;
    out_.resize(text.size() + kSlack);
    char* const base = out_.data();
    char* w = base;
    bool pending_space = false;
    for (size_t i = 0; i < text.size();) {
#if defined(__SSE2__)
      if (text.size() - i >= 16) {
        // Sixteen bytes at a time: a run of word bytes is copied lower-cased
        // in one store, a run of blanks skipped in one step.
        const Runs runs = RunsAt(text.data() + i);
        if ((runs.stop & 1) == 0) {
          const auto n = static_cast<size_t>(std::countr_zero(runs.stop | 0x10000u));
          if (pending_space || w == base) w = StartWord(w, pending_space);
          _mm_storeu_si128(reinterpret_cast<__m128i*>(w), runs.lower);
          w += n;
          i += n;
          continue;
        }
        if ((runs.blank & 1) != 0) {
          i += static_cast<size_t>(std::countr_zero(~runs.blank));
          pending_space = w != base;
          continue;
        }
      }
#endif
      const auto b = static_cast<unsigned char>(text[i]);
      if (b < 0x80) {
        ++i;
        if (kAsciiSpace[b]) {
          pending_space = w != base;
          continue;
        }
        if (pending_space || w == base) w = StartWord(w, pending_space);
        *w++ = kAsciiLower[b];
        continue;
      }
      size_t len;
      const char32_t c = DecodeCharAt(text, i, len);
      i += len;
      if (jsutil::IsJSSpace(c)) {
        pending_space = w != base;
        continue;
      }
      // Room for a blank and four bytes, keeping a byte of room per byte of
      // input still to read.
      const size_t used = static_cast<size_t>(w - base);
      if (out_.size() - used < text.size() - i + kSlack) {
        out_.resize(used);
        return Resume(text, i, c, pending_space);
      }
      if (pending_space || w == base) w = StartWord(w, pending_space);
      w = AppendLower(w, c);
    }
    out_.resize(static_cast<size_t>(w - base));
  }

  const std::string& text() const { return out_; }
  std::string Take() { return std::move(out_); }
  std::span<const uint32_t> starts() const { return {starts_.get(), words_}; }

 private:
  // Room past the output for a blank and a whole sixteen-byte store.
  static constexpr size_t kSlack = 32;

#if defined(__SSE2__)
  struct Runs {
    __m128i lower;     // the bytes with A-Z lower-cased
    unsigned blank;    // bit k: byte k is ASCII white space
    unsigned stop;     // bit k: byte k is white space or not ASCII
  };
  static Runs RunsAt(const char* p) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i upper =
        _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8('A' - 1)), _mm_cmplt_epi8(v, _mm_set1_epi8('Z' + 1)));
    const __m128i blank = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(' ')),
                                       _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8('\t' - 1)),
                                                     _mm_cmplt_epi8(v, _mm_set1_epi8('\r' + 1))));
    const auto blank_bits = static_cast<unsigned>(_mm_movemask_epi8(blank));
    return {_mm_add_epi8(v, _mm_and_si128(upper, _mm_set1_epi8(0x20))), blank_bits,
            blank_bits | static_cast<unsigned>(_mm_movemask_epi8(v))};
  }
#endif

  char* StartWord(char* w, bool& pending_space) {
    if (pending_space) *w++ = ' ';
    pending_space = false;
    starts_[words_++] = static_cast<uint32_t>(w - out_.data());
    return w;
  }

  static char* AppendLower(char* w, char32_t c) {
    char32_t l = static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c)));
    utf8proc_uint8_t buf[4];
    const auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(l), buf);
    for (utf8proc_ssize_t k = 0; k < n; ++k) *w++ = static_cast<char>(buf[k]);
    return w;
  }

  // Rare: the output outgrows the buffer (lower-case forms or U+FFFD longer
  // than their input). Goes on appending from input offset i, with the
  // character c still to write.
  void Resume(std::string_view text, size_t i, char32_t c, bool pending_space) {
    auto push = [&](char32_t ch) {
      if (pending_space || out_.empty()) {
        if (pending_space) out_.push_back(' ');
        pending_space = false;
        starts_[words_++] = static_cast<uint32_t>(out_.size());
      }
      if (ch < 0x80) {
        out_.push_back(kAsciiLower[ch]);
      } else {
        jsutil::AppendUTF8(out_, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(ch))));
      }
    };
    push(c);
    while (i < text.size()) {
      size_t len;
      const char32_t ch = DecodeCharAt(text, i, len);
      i += len;
      if (jsutil::IsJSSpace(ch)) {
        pending_space = !out_.empty();
        continue;
      }
      push(ch);
    }
  }

  std::string out_;
  std::unique_ptr<uint32_t[]> starts_;
  size_t words_ = 0;
};

// Hashes the shingles and counts their bits a batch at a time (the vote
// counting is the part that gains from batches).
class ShingleHasher {
 public:
  void Add(std::string_view shingle) {
    batch_[count_++] = shingle;
    if (count_ == kBatch) Flush();
  }
  std::string Hex() {
    Flush();
    return votes_.Hex();
  }

 private:
  static constexpr size_t kBatch = 64;

  void Flush() {
    for (size_t i = 0; i < count_; ++i) digests_[i] = hashing::SHA256Of(batch_[i]);
    votes_.AddAll(std::span(digests_.data(), count_));
    count_ = 0;
  }

  std::array<std::string_view, kBatch> batch_;
  std::array<hashing::SHA256Raw, kBatch> digests_;
  size_t count_ = 0;
  BitVotes votes_;
};

}  // namespace

std::string NormalizeForSimhash(std::string_view text) {
  Normalizer n;
  n.Run(text);
  return n.Take();
}

std::optional<std::string> TextSimHash(std::string_view text) {
  std::string cut;
  if (text.size() > kMaxSimhashUnits) {
    cut = jsutil::Slice(text, 0, static_cast<int64_t>(kMaxSimhashUnits));
    text = cut;
  }
  Normalizer normalizer;
  normalizer.Run(text);
  const std::string_view norm = normalizer.text();
  // Every UTF-16 unit takes at most three bytes, so long texts need no count.
  if (norm.size() < 3 * kMinUnits && UTF16Units(norm) < kMinUnits) return std::nullopt;

  // The words are separated by single blanks, so a shingle of consecutive
  // words joined by one blank is the slice from the first word's start to
  // the last word's end.
  const auto starts = normalizer.starts();
  ShingleHasher hasher;
  if (starts.size() <= kShingleWords) {
    hasher.Add(norm);
  } else {
    for (size_t w = 0; w + kShingleWords <= starts.size(); ++w) {
      const size_t next = w + kShingleWords;
      const size_t end = next < starts.size() ? starts[next] - 1 : norm.size();
      hasher.Add(norm.substr(starts[w], end - starts[w]));
    }
  }
  return hasher.Hex();
}

std::optional<int> SimHashDistance(std::string_view a, std::string_view b) {
  if (a.size() != b.size() || a.empty()) return std::nullopt;
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  int d = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    int x = hex(a[i]), y = hex(b[i]);
    if (x < 0 || y < 0) return std::nullopt;
    d += std::popcount(static_cast<unsigned>(x ^ y));
  }
  return d;
}

}  // namespace nuvra::extract
