#include "extract/simhash.h"

#include <utf8proc.h>

#include <array>
#include <bit>
#include <cstdint>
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

// Per ASCII byte: its lower-case form, or 0 for script white space.
constexpr std::array<char, 128> kAsciiFold = [] {
  std::array<char, 128> t{};
  for (int c = 0; c < 128; ++c) t[c] = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  for (int c : {' ', '\t', '\n', '\v', '\f', '\r'}) t[c] = 0;
  return t;
}();

// The normalised text, written straight into a buffer, with the offset of
// every word (the words are separated by exactly one blank).
class Normalizer {
 public:
  void Run(std::string_view text) {
    out_.resize(text.size() + kSlack);
    starts_.clear();
    char* const base = out_.data();
    char* w = base;
    bool pending_space = false;
    for (size_t i = 0; i < text.size();) {
      const auto b = static_cast<unsigned char>(text[i]);
      if (b < 0x80) {
        ++i;
        const char folded = kAsciiFold[b];
        if (folded == 0 && b != 0) {
          pending_space = w != base;
          continue;
        }
        if (pending_space || w == base) w = StartWord(w, pending_space);
        *w++ = folded;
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
        out_.resize(2 * out_.size() + kSlack);
        return Resume(text, i, used, c, pending_space);
      }
      if (pending_space || w == base) w = StartWord(w, pending_space);
      w = AppendLower(w, c);
    }
    out_.resize(static_cast<size_t>(w - base));
  }

  const std::string& text() const { return out_; }
  std::string Take() { return std::move(out_); }
  std::span<const uint32_t> starts() const { return starts_; }

 private:
  static constexpr size_t kSlack = 8;

  char* StartWord(char* w, bool& pending_space) {
    if (pending_space) *w++ = ' ';
    pending_space = false;
    starts_.push_back(static_cast<uint32_t>(w - out_.data()));
    return w;
  }

  static char* AppendLower(char* w, char32_t c) {
    char32_t l = static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c)));
    utf8proc_uint8_t buf[4];
    const auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(l), buf);
    for (utf8proc_ssize_t k = 0; k < n; ++k) *w++ = static_cast<char>(buf[k]);
    return w;
  }

  // Rare: the buffer grew (lower-case forms or U+FFFD longer than their
  // input). Goes on from input offset i with character c still to write.
  void Resume(std::string_view text, size_t i, size_t used, char32_t c, bool pending_space) {
    std::string rest = out_.substr(0, used);
    rest.reserve(used + 3 * (text.size() - i) + kSlack);
    auto push = [&](std::string_view piece, bool word_start) {
      if (word_start) {
        if (pending_space) rest.push_back(' ');
        pending_space = false;
        starts_.push_back(static_cast<uint32_t>(rest.size()));
      }
      rest.append(piece);
    };
    auto lower = [](char32_t ch) {
      std::string s;
      jsutil::AppendUTF8(s, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(ch))));
      return s;
    };
    push(lower(c), pending_space || rest.empty());
    while (i < text.size()) {
      size_t len;
      const char32_t ch = DecodeCharAt(text, i, len);
      i += len;
      if (ch == ' ' || (ch >= 0x09 && ch <= 0x0D) || (ch >= 0x80 && jsutil::IsJSSpace(ch))) {
        pending_space = !rest.empty();
        continue;
      }
      const bool start = pending_space || rest.empty();
      if (ch < 0x80) {
        push(std::string_view(&kAsciiFold[ch], 1), start);
      } else {
        push(lower(ch), start);
      }
    }
    out_ = std::move(rest);
  }

  std::string out_;
  std::vector<uint32_t> starts_;
};

// Hashes the shingles a batch at a time and counts their bits.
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
    hashing::SHA256Each(std::span(batch_.data(), count_), digests_);
    for (size_t i = 0; i < count_; ++i) votes_.Add(digests_[i]);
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
