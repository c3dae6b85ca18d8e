// Content-defined chunking: cut points that depend only on nearby bytes, so
// an insertion or a rewrite early in a file moves the cuts around it and
// leaves the later ones where they were.
//
// Everything here is pure and safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "apperr/error.h"

namespace nuvra::cdc {

struct Chunk {
  std::int64_t offset = 0;  // position of the chunk's first byte in the data
  std::int64_t length = 0;
  std::array<unsigned char, 16> hash{};  // first 16 bytes of the SHA-256 digest

  // The first 8 bytes of the hash read as a little-endian number.
  std::uint64_t SketchValue() const;
};

struct Chunker {
  // False: the Asymmetric Extremum cut rule; true: Rapid Asymmetric Maximum.
  bool ram = false;
  int window = 0;    // window width in bytes
  int max_size = 0;  // the largest chunk length in bytes

  // The exclusive end offset of every chunk, ascending; the last equals the
  // data length. Empty data has no chunks.
  std::vector<std::int64_t> Cuts(std::string_view data) const;
  // The chunks in order, covering the data without gaps or overlaps.
  std::vector<Chunk> Chunks(std::string_view data) const;

  // The length of the first chunk of data. When final is false more bytes
  // may follow, and data must then hold at least max_size bytes so the cut
  // is the one the whole data would give.
  std::size_t FirstCut(std::string_view data) const;
};

// The one chunker the system uses: every chunk but the last of the data is
// 4,801 to 65,536 bytes long.
inline constexpr Chunker kChunker{.ram = false, .window = 4800, .max_size = 65536};

// The largest byte value, 0 for none.
unsigned char WindowMax(std::string_view bytes);
// The index of the first byte whose value is at least threshold, or -1.
std::ptrdiff_t FirstGE(std::string_view bytes, unsigned char threshold);

// Reads up to buffer.size() bytes of a stream; 0 at its end.
using ReadFunc = std::function<Result<std::size_t>(std::span<char>)>;

// Streams are cut in blocks of this many bytes, each chunked by itself.
inline constexpr std::size_t kSketchBlock = 64u << 20;

// Cuts a stream with kChunker, restarting the cuts at every block_size bytes,
// and hands each chunk to visit in order. Holds a few MiB whatever the block
// size. Returns the first read error.
Result<void> ChunkStream(const ReadFunc& read, const std::function<void(const Chunk&)>& visit,
                         std::size_t block_size = kSketchBlock);

}  // namespace nuvra::cdc
