#include "experimental/cdc/chunker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

namespace nuvra::cdc {
namespace {

std::string RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(rng() & 0xFF);
  return out;
}

unsigned char SlowMax(std::string_view b) {
  unsigned char m = 0;
  for (char c : b) m = std::max(m, static_cast<unsigned char>(c));
  return m;
}

std::ptrdiff_t SlowFirstGE(std::string_view b, unsigned char t) {
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (static_cast<unsigned char>(b[i]) >= t) return static_cast<std::ptrdiff_t>(i);
  }
  return -1;
}

TEST(ChunkerTest, WordAtATimeMatchesByteAtATime) {
  // Values around the lanes' top bit and the extremes catch a borrow or a
  // sign slip in the word compare.
  std::string base = RandomBytes(64, 7);
  const unsigned char specials[] = {0, 1, 127, 128, 129, 254, 255};
  for (std::size_t i = 0; i < base.size(); i += 3) base[i] = static_cast<char>(specials[i % 7]);
  for (std::size_t align = 0; align < 8; ++align) {
    for (std::size_t len = 0; len + align <= base.size(); ++len) {
      const std::string_view view(base.data() + align, len);
      ASSERT_EQ(WindowMax(view), SlowMax(view)) << align << " " << len;
      for (int t : {0, 1, 2, 126, 127, 128, 129, 200, 254, 255}) {
        ASSERT_EQ(FirstGE(view, static_cast<unsigned char>(t)), SlowFirstGE(view, static_cast<unsigned char>(t)))
            << align << " " << len << " " << t;
      }
    }
  }
  // Only a late byte reaches the threshold, in every lane and the tail.
  for (std::size_t at = 0; at < 40; ++at) {
    std::string low(40, '\x7f');
    low[at] = '\x80';
    EXPECT_EQ(FirstGE(low, 0x80), static_cast<std::ptrdiff_t>(at));
    EXPECT_EQ(WindowMax(low), 0x80);
  }
}

std::string Staircase(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i / 4000);
  return s;
}

TEST(ChunkerTest, SystemChunkerCases) {
  struct Case {
    const char* name;
    std::string data;
    std::vector<std::int64_t> want_prefix;
    std::size_t want_count;
  };
  const std::vector<Case> cases = {
      {"empty", "", {}, 0},
      {"one byte", "x", {1}, 1},
      {"4800 random bytes", RandomBytes(4800, 1), {4800}, 1},
      {"4801 zero bytes", std::string(4801, '\0'), {4801}, 1},
      {"staircase cut at the largest size", Staircase(70000), {65536, 70000}, 2},
      {"run of 255", std::string(48010, '\xff'),
       {4801, 9602, 14403, 19204, 24005, 28806, 33607, 38408, 43209, 48010}, 10},
  };
  for (const auto& c : cases) {
    const auto cuts = kChunker.Cuts(c.data);
    EXPECT_EQ(cuts.size(), c.want_count) << c.name;
    ASSERT_GE(cuts.size(), c.want_prefix.size()) << c.name;
    EXPECT_TRUE(std::equal(c.want_prefix.begin(), c.want_prefix.end(), cuts.begin())) << c.name;
  }
}

TEST(ChunkerTest, AsymmetricExtremumTiesAndMaximum) {
  const Chunker small{.ram = false, .window = 4, .max_size = 100};
  struct Case {
    const char* name;
    std::string data;
    std::vector<std::int64_t> want;
  };
  const std::vector<Case> cases = {
      // 5 is the maximum, nothing greater within 4 bytes after it: cut after p+4.
      {"maximum holds", std::string("\x05\x01\x02\x03\x04\x01\x01", 7), {5, 7}},
      // An equal byte does not move the maximum.
      {"tie does not move", std::string("\x05\x01\x05\x01\x01\x09", 6), {5, 6}},
      // A greater byte moves it, and the window restarts there.
      {"greater moves", std::string("\x01\x02\x01\x01\x01\x01\x01\x01\x01", 9), {6, 9}},
      {"shorter than the window", std::string("\x01\x02\x03", 3), {3}},
  };
  for (const auto& c : cases) EXPECT_EQ(small.Cuts(c.data), c.want) << c.name;
  const Chunker capped{.ram = false, .window = 4, .max_size = 6};
  EXPECT_EQ(capped.Cuts(std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8)), (std::vector<std::int64_t>{6, 8}));
}

TEST(ChunkerTest, RapidAsymmetricMaximum) {
  const Chunker ram{.ram = true, .window = 3, .max_size = 10};
  struct Case {
    const char* name;
    std::string data;
    std::vector<std::int64_t> want;
  };
  const std::vector<Case> cases = {
      // Window max 9; first byte at least 9 after the window is at 5.
      {"equal counts", std::string("\x01\x09\x02\x03\x04\x09\x01\x01", 8), {6, 8}},
      {"greater counts", std::string("\x05\x01\x01\x06\x02", 5), {4, 5}},
      {"none reaches: max size", std::string("\x09\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01", 12), {10, 12}},
      {"window covers all", std::string("\x01\x02\x03", 3), {3}},
  };
  for (const auto& c : cases) EXPECT_EQ(ram.Cuts(c.data), c.want) << c.name;
}

TEST(ChunkerTest, RandomDataChunksCoverAndStayInBounds) {
  const std::string data = RandomBytes(3 << 20, 42);
  const auto chunks = kChunker.Chunks(data);
  ASSERT_FALSE(chunks.empty());
  std::int64_t next = 0;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    EXPECT_EQ(chunks[i].offset, next);
    if (i + 1 < chunks.size()) {
      EXPECT_GE(chunks[i].length, 4801);
      EXPECT_LE(chunks[i].length, 65536);
    }
    next += chunks[i].length;
  }
  EXPECT_EQ(next, static_cast<std::int64_t>(data.size()));
  // An insertion near the start leaves the cuts past the first MiB in step.
  std::string edited = data;
  edited.insert(1000, RandomBytes(1024, 9));
  const auto b = kChunker.Cuts(edited);
  for (std::int64_t cut : kChunker.Cuts(data)) {
    if (cut > (1 << 20)) {
      ASSERT_TRUE(std::binary_search(b.begin(), b.end(), cut + 1024)) << cut;
    }
  }
}

// Reads a string in pieces of a fixed size, optionally failing at an offset.
struct PieceReader {
  std::string_view data;
  std::size_t piece;
  std::size_t fail_at = std::string_view::npos;
  std::size_t pos = 0;
  Result<std::size_t> operator()(std::span<char> out) {
    if (pos >= fail_at) return std::unexpected(Error::IO("read: broken"));
    const std::size_t n = std::min({out.size(), piece, data.size() - pos});
    std::copy_n(data.data() + pos, n, out.data());
    pos += n;
    return n;
  }
};

TEST(ChunkerTest, StreamRestartsAtEveryBlock) {
  const std::string data = RandomBytes(5 << 20, 3);
  for (std::size_t block : {std::size_t{2} << 20, std::size_t{1} << 20, std::size_t{70000}, std::size_t{10} << 20}) {
    for (std::size_t piece : {std::size_t{4096}, std::size_t{999983}}) {
      std::vector<Chunk> want;
      for (std::size_t start = 0; start < data.size(); start += block) {
        for (Chunk c : kChunker.Chunks(std::string_view(data).substr(start, block))) {
          c.offset += static_cast<std::int64_t>(start);
          want.push_back(c);
        }
      }
      std::vector<Chunk> got;
      PieceReader reader{data, piece};
      ASSERT_TRUE(ChunkStream(std::ref(reader), [&](const Chunk& c) { got.push_back(c); }, block));
      ASSERT_EQ(got.size(), want.size()) << block << " " << piece;
      for (std::size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(got[i].offset, want[i].offset);
        ASSERT_EQ(got[i].length, want[i].length);
        ASSERT_EQ(got[i].hash, want[i].hash);
      }
    }
  }
  PieceReader broken{data, 65536, 1 << 20};
  auto result = ChunkStream(std::ref(broken), [](const Chunk&) {});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "read: broken");
}

}  // namespace
}  // namespace nuvra::cdc
