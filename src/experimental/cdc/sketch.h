// Chunk sketches: the 128 smallest chunk hashes of a file's content, enough to
// estimate how much of two large files is the same without reading either.
//
// Everything here is pure and safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "apperr/error.h"
#include "experimental/cdc/chunker.h"

namespace nuvra::cdc {

inline constexpr std::size_t kSketchSize = 128;

struct ChunkSketch {
  std::vector<std::uint64_t> hashes;  // strictly ascending, at most 128
  std::int64_t chunks = 0;            // chunks cut, repeats counted every time
};

// Sorts ascending, drops repeats and keeps the first k.
void BottomK(std::vector<std::uint64_t>& values, std::size_t k = kSketchSize);

// Collects chunk values, keeping memory small for content of any size.
class SketchBuilder {
 public:
  void Add(const Chunk& chunk);
  // Chunks the buffer with the system's chunker and adds every chunk.
  void AddBuffer(std::string_view buffer);
  ChunkSketch Finish();

 private:
  std::vector<std::uint64_t> values_;
  std::int64_t chunks_ = 0;
};

// Chunks the whole buffer in one pass.
ChunkSketch SketchBytes(std::string_view data);
// Chunks a stream in blocks of 64 MiB, each by itself; a read error gives no
// sketch.
Result<ChunkSketch> SketchReader(const ReadFunc& read);

// Bottom-k estimate of the Jaccard similarity of the two contents; two empty
// sketches give 0.
double SketchJaccard(const std::vector<std::uint64_t>& a, const std::vector<std::uint64_t>& b);

// The stored form: each value as 8 bytes little-endian, nothing else.
std::string EncodeSketch(const std::vector<std::uint64_t>& values);
// Reads floor(size / 8) values and ignores trailing bytes.
std::vector<std::uint64_t> DecodeSketch(std::string_view blob);

}  // namespace nuvra::cdc
