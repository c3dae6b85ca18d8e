#include "experimental/cdc/chunker.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "hashing/sha256_raw.h"

namespace nuvra::cdc {
namespace {

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHigh = 0x8080808080808080ULL;

std::uint64_t Load(const char* p) {
  std::uint64_t word;
  std::memcpy(&word, p, 8);
  if constexpr (std::endian::native == std::endian::big) word = std::byteswap(word);
  return word;
}

// The high bit of every byte lane where x >= t, as unsigned bytes. The low
// seven bits are compared by a subtraction that cannot borrow across lanes;
// the top bits settle the rest.
std::uint64_t GreaterOrEqualMask(std::uint64_t x, std::uint64_t t) {
  const std::uint64_t low_ge = ((x | kHigh) - (t & ~kHigh)) & kHigh;
  const std::uint64_t xh = x & kHigh;
  const std::uint64_t th = t & kHigh;
  return ((xh & ~th) | (~(xh ^ th) & low_ge)) & kHigh;
}

// Cut rule of the Asymmetric Extremum chunker for the chunk at the start of
// data, whose latest allowed end is end.
std::size_t CutAE(const char* data, std::size_t end, std::size_t window) {
  std::size_t p = 0;
  while (p + window < end) {
    const auto v = static_cast<unsigned char>(data[p]);
    if (v == 255) return p + window + 1;
    const std::ptrdiff_t next = FirstGE(std::string_view(data + p + 1, window), static_cast<unsigned char>(v + 1));
    if (next < 0) return p + window + 1;
    p += 1 + static_cast<std::size_t>(next);
  }
  return end;
}

std::size_t CutRAM(const char* data, std::size_t end, std::size_t window) {
  if (window >= end) return end;
  const unsigned char m = WindowMax(std::string_view(data, window));
  const std::ptrdiff_t at = FirstGE(std::string_view(data + window, end - window), m);
  return at < 0 ? end : window + static_cast<std::size_t>(at) + 1;
}

Chunk MakeChunk(std::string_view bytes, std::int64_t offset) {
  Chunk chunk;
  chunk.offset = offset;
  chunk.length = static_cast<std::int64_t>(bytes.size());
  const auto digest = hashing::SHA256Of(bytes);
  std::copy_n(digest.begin(), chunk.hash.size(), chunk.hash.begin());
  return chunk;
}

}  // namespace

std::uint64_t Chunk::SketchValue() const {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | hash[static_cast<std::size_t>(i)];
  return value;
}

unsigned char WindowMax(std::string_view bytes) {
  std::size_t i = 0;
  std::uint64_t acc = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    const std::uint64_t x = Load(bytes.data() + i);
    const std::uint64_t take = (GreaterOrEqualMask(x, acc) >> 7) * 0xFF;
    acc = (x & take) | (acc & ~take);
  }
  unsigned char best = 0;
  for (int lane = 0; lane < 8; ++lane) best = std::max(best, static_cast<unsigned char>(acc >> (lane * 8)));
  for (; i < bytes.size(); ++i) best = std::max(best, static_cast<unsigned char>(bytes[i]));
  return best;
}

std::ptrdiff_t FirstGE(std::string_view bytes, unsigned char threshold) {
  const std::uint64_t t = kOnes * threshold;
  std::size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    const std::uint64_t mask = GreaterOrEqualMask(Load(bytes.data() + i), t);
    if (mask != 0) return static_cast<std::ptrdiff_t>(i + static_cast<std::size_t>(std::countr_zero(mask)) / 8);
  }
  for (; i < bytes.size(); ++i) {
    if (static_cast<unsigned char>(bytes[i]) >= threshold) return static_cast<std::ptrdiff_t>(i);
  }
  return -1;
}

std::size_t Chunker::FirstCut(std::string_view data) const {
  const std::size_t end = std::min(data.size(), static_cast<std::size_t>(max_size));
  const auto w = static_cast<std::size_t>(window);
  return ram ? CutRAM(data.data(), end, w) : CutAE(data.data(), end, w);
}

std::vector<std::int64_t> Chunker::Cuts(std::string_view data) const {
  std::vector<std::int64_t> cuts;
  std::size_t start = 0;
  while (start < data.size()) {
    start += FirstCut(data.substr(start));
    cuts.push_back(static_cast<std::int64_t>(start));
  }
  return cuts;
}

std::vector<Chunk> Chunker::Chunks(std::string_view data) const {
  std::vector<Chunk> chunks;
  std::int64_t previous = 0;
  for (const std::int64_t end : Cuts(data)) {
    chunks.push_back(MakeChunk(data.substr(static_cast<std::size_t>(previous), static_cast<std::size_t>(end - previous)),
                               previous));
    previous = end;
  }
  return chunks;
}

Result<void> ChunkStream(const ReadFunc& read, const std::function<void(const Chunk&)>& visit,
                         std::size_t block_size) {
  // A chunk's cut is settled once max_size bytes past its start are held (or
  // the block ends), so a window a few chunks wide gives the same cuts as
  // holding the whole block.
  const auto max_size = static_cast<std::size_t>(kChunker.max_size);
  std::vector<char> buffer(std::max<std::size_t>(32 * max_size, 1));
  std::size_t start = 0;  // first unchunked byte held
  std::size_t held = 0;   // bytes held
  block_size = std::max<std::size_t>(block_size, 1);
  std::size_t block_left = block_size;
  std::int64_t offset = 0;  // stream offset of buffer[start]
  bool at_end = false;
  while (true) {
    while (held < buffer.size() && block_left > 0 && !at_end) {
      const std::size_t want = std::min(buffer.size() - held, block_left);
      auto got = read(std::span<char>(buffer.data() + held, want));
      if (!got) return std::unexpected(got.error());
      if (*got == 0) {
        at_end = true;
        break;
      }
      const std::size_t n = std::min(*got, want);
      held += n;
      block_left -= n;
    }
    const bool block_done = block_left == 0 || at_end;
    while (held - start >= max_size || (block_done && start < held)) {
      const std::string_view rest(buffer.data() + start, held - start);
      const std::size_t length = kChunker.FirstCut(rest);
      visit(MakeChunk(rest.substr(0, length), offset));
      start += length;
      offset += static_cast<std::int64_t>(length);
    }
    std::memmove(buffer.data(), buffer.data() + start, held - start);
    held -= start;
    start = 0;
    if (block_done && held == 0) {
      if (at_end) return {};
      block_left = block_size;
    }
  }
}

}  // namespace nuvra::cdc
