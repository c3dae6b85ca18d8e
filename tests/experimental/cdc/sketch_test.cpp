/*
 * Tests the chunk sketch: SketchBytes over a whole buffer, SketchReader over a ReadFunc stream,
 * SketchBuilder fed buffer by buffer, the SketchJaccard estimate and the EncodeSketch/DecodeSketch
 * stored form. A sketch holds the smallest 128 distinct chunk values in ascending order plus a
 * count of all chunks. Streaming must give the same sketch as the whole buffer up to kSketchBlock
 * bytes; past that, the stream behaves like separate buffers cut at the block end.
 */
#include "experimental/cdc/sketch.h"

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

// Serves data in reads of at most piece bytes and returns 0 once it is used up; the position lives
// in a shared_ptr so copies of the callback share it, and data must outlive the reader.
ReadFunc ReaderOf(std::string_view data, std::size_t piece) {
  auto pos = std::make_shared<std::size_t>(0);
  return [data, piece, pos](std::span<char> out) -> Result<std::size_t> {
    const std::size_t n = std::min({out.size(), piece, data.size() - *pos});
    std::copy_n(data.data() + *pos, n, out.data());
    *pos += n;
    return n;
  };
}

TEST(SketchTest, SketchesOfKnownContent) {
  struct Case {
    const char* name;
    std::string data;
    std::size_t want_values;
    std::int64_t want_chunks;
  };
  // The 48010 bytes of 0xff split into 10 chunks with a single distinct value: the sketch keeps
  // distinct values while chunks counts every chunk.
  const std::vector<Case> cases = {
      {"empty", "", 0, 0},
      {"one chunk", "hello", 1, 1},
      {"run of 255 repeats one chunk", std::string(48010, '\xff'), 1, 10},
  };
  for (const auto& c : cases) {
    const auto sketch = SketchBytes(c.data);
    EXPECT_EQ(sketch.hashes.size(), c.want_values) << c.name;
    EXPECT_EQ(sketch.chunks, c.want_chunks) << c.name;
    auto streamed = SketchReader(ReaderOf(c.data, 1000));
    ASSERT_TRUE(streamed) << c.name;
    EXPECT_EQ(streamed->hashes, sketch.hashes) << c.name;
    EXPECT_EQ(streamed->chunks, sketch.chunks) << c.name;
  }
  // "hello": the first 8 bytes of its SHA-256 (2cf24dba5fb0a30e), little-endian.
  EXPECT_EQ(SketchBytes("hello").hashes, (std::vector<std::uint64_t>{0x0ea3b05fba4df22cULL}));
}

TEST(SketchTest, LargeContentKeepsBottom128Ascending) {
  const std::string data = RandomBytes(12 << 20, 5);
  const auto sketch = SketchBytes(data);
  const auto chunks = kChunker.Chunks(data);
  std::vector<std::uint64_t> all;
  for (const auto& c : chunks) all.push_back(c.SketchValue());
  std::sort(all.begin(), all.end());
  // The bottom 128 of all chunk values, sorted ascending, must match the sketch exactly.
  all.resize(128);
  EXPECT_EQ(sketch.hashes, all);
  EXPECT_EQ(sketch.chunks, static_cast<std::int64_t>(chunks.size()));
}

TEST(SketchTest, ReaderAgreesUpTo64MiBAndRestartsPastIt) {
  const std::string data = RandomBytes(70u << 20, 11);
  const std::string_view head = std::string_view(data).substr(0, kSketchBlock);
  auto head_streamed = SketchReader(ReaderOf(head, 1 << 20));
  ASSERT_TRUE(head_streamed);
  const auto head_whole = SketchBytes(head);
  EXPECT_EQ(head_streamed->hashes, head_whole.hashes);
  EXPECT_EQ(head_streamed->chunks, head_whole.chunks);

  // Past 64 MiB the stream is cut at the block's end as well.
  auto streamed = SketchReader(ReaderOf(data, 3 << 20));
  ASSERT_TRUE(streamed);
  SketchBuilder blocks;
  blocks.AddBuffer(head);
  blocks.AddBuffer(std::string_view(data).substr(kSketchBlock));
  const auto want = blocks.Finish();
  EXPECT_EQ(streamed->hashes, want.hashes);
  EXPECT_EQ(streamed->chunks, want.chunks);
  const auto cuts = kChunker.Cuts(data);
  // When no natural cut falls on the block end, the forced cut there changes the chunk count from
  // the whole-buffer sketch.
  if (!std::binary_search(cuts.begin(), cuts.end(), static_cast<std::int64_t>(kSketchBlock))) {
    EXPECT_NE(SketchBytes(data).chunks, streamed->chunks);
  }
}

TEST(SketchTest, ReadErrorGivesNoSketch) {
  const std::string data = RandomBytes(1 << 20, 2);
  std::size_t calls = 0;
  // Fills up to 1000 bytes per call and fails on the fourth; the error comes back unchanged rather
  // than a sketch of the data read so far.
  auto result = SketchReader([&](std::span<char> out) -> Result<std::size_t> {
    if (++calls > 3) return std::unexpected(Error::IO("read disk: input/output error"));
    std::fill(out.begin(), out.begin() + std::min<std::size_t>(out.size(), 1000), 'a');
    return std::min<std::size_t>(out.size(), 1000);
  });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "read disk: input/output error");
}

std::vector<std::uint64_t> Range(std::uint64_t from, std::uint64_t to) {
  std::vector<std::uint64_t> v;
  // Values are ascending and spaced 1000 apart, so two ranges share values only where their x
  // ranges overlap.
  for (std::uint64_t x = from; x < to; ++x) v.push_back(x * 1000 + 7);
  return v;
}

TEST(SketchTest, JaccardEstimates) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> a, b;
    double want;
  };
  // In the interleaved case the union holds five values, 1, 2, 3, 5 and 6, of which only 3 is in
  // both, hence 1/5.
  const std::vector<Case> cases = {
      {"identical", Range(0, 128), Range(0, 128), 1.0},
      {"identical short", Range(0, 5), Range(0, 5), 1.0},
      {"disjoint", Range(0, 128), Range(200, 328), 0.0},
      {"both empty", {}, {}, 0.0},
      {"one empty", Range(0, 10), {}, 0.0},
      // The 10 shared values come first; 118 more of the longer list follow.
      {"10 within 128", Range(0, 128), Range(0, 10), 10.0 / 128.0},
      // Half overlap: 64 shared among the 128 smallest of the union... of 192.
      {"half shifted", Range(0, 128), Range(64, 192), 64.0 / 128.0},
      {"interleaved", {1, 3, 5}, {2, 3, 6}, 1.0 / 5.0},
  };
  // Both argument orders are checked, so the estimate must be symmetric; empty inputs give 0.
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(SketchJaccard(c.a, c.b), c.want) << c.name;
    EXPECT_DOUBLE_EQ(SketchJaccard(c.b, c.a), c.want) << c.name;
  }
}

TEST(SketchTest, StoredForm) {
  const std::vector<std::uint64_t> values = {0, 1, 0x0102030405060708ULL, ~0ULL};
  const std::string blob = EncodeSketch(values);
  // Each value takes 8 bytes, least significant first, so four values make 32 bytes and the third
  // starts at offset 16.
  ASSERT_EQ(blob.size(), 32u);
  EXPECT_EQ(blob.substr(16, 8), std::string("\x08\x07\x06\x05\x04\x03\x02\x01", 8));
  EXPECT_EQ(DecodeSketch(blob), values);
  EXPECT_EQ(EncodeSketch({}), "");
  EXPECT_TRUE(DecodeSketch("").empty());
  struct Case {
    std::size_t size;
    std::size_t want;
  };
  // Decoding drops a trailing partial value: 17 bytes give 2 values and 31 give 3.
  for (const Case c : {Case{7, 0}, Case{8, 1}, Case{17, 2}, Case{31, 3}}) {
    EXPECT_EQ(DecodeSketch(std::string(c.size, '\x01')).size(), c.want) << c.size;
  }
  EXPECT_EQ(DecodeSketch(blob + "x"), values);
}

}  // namespace
}  // namespace nuvra::cdc
