/*
 * Builds bottom-k sketches of chunked content and compares and stores them. Chunk values are
 * gathered, trimmed to the smallest distinct values whenever the buffer passes 1024, and trimmed
 * again on finish. The sorted sketches feed a merge-based similarity estimate and a plain 8-byte
 * little-endian storage form.
 */
#include "experimental/cdc/sketch.h"

#include <algorithm>

namespace nuvra::cdc {
namespace {

// Reducing only past this many values keeps the sorting rare.
constexpr std::size_t kReduceAbove = 1024;

}  // namespace

void BottomK(std::vector<std::uint64_t>& values, std::size_t k) {
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
  if (values.size() > k) values.resize(k);
}

void SketchBuilder::Add(const Chunk& chunk) {
  values_.push_back(chunk.SketchValue());
  ++chunks_;
  // Trimming early keeps the 128 smallest distinct values seen so far, the same ones a final trim
  // would keep, so the buffer never exceeds 1025 values.
  if (values_.size() > kReduceAbove) BottomK(values_);
}

void SketchBuilder::AddBuffer(std::string_view buffer) {
  for (const Chunk& chunk : kChunker.Chunks(buffer)) Add(chunk);
}

ChunkSketch SketchBuilder::Finish() {
  BottomK(values_);
  ChunkSketch sketch{std::move(values_), chunks_};
  // Clearing after the move lets the same builder start a new sketch.
  values_.clear();
  chunks_ = 0;
  return sketch;
}

ChunkSketch SketchBytes(std::string_view data) {
  SketchBuilder builder;
  builder.AddBuffer(data);
  return builder.Finish();
}

Result<ChunkSketch> SketchReader(const ReadFunc& read) {
  SketchBuilder builder;
  auto done = ChunkStream(read, [&](const Chunk& chunk) { builder.Add(chunk); });
  if (!done) return std::unexpected(done.error());
  return builder.Finish();
}

double SketchJaccard(const std::vector<std::uint64_t>& a, const std::vector<std::uint64_t>& b) {
  std::size_t i = 0;
  std::size_t j = 0;
  std::size_t taken = 0;
  std::size_t shared = 0;
  // Walks both sorted sketches like a merge, stopping after the 128 smallest values of their
  // union; a = {1,2,3}, b = {2,3,4} takes 1, 2, 3 and 4 with 2 and 3 shared, giving 0.5.
  while (taken < kSketchSize && (i < a.size() || j < b.size())) {
    if (i < a.size() && j < b.size() && a[i] == b[j]) {
      ++shared;
      ++i;
      ++j;
    } else if (j >= b.size() || (i < a.size() && a[i] < b[j])) {
      ++i;
    } else {
      ++j;
    }
    ++taken;
  }
  return taken == 0 ? 0.0 : static_cast<double>(shared) / static_cast<double>(taken);
}

std::string EncodeSketch(const std::vector<std::uint64_t>& values) {
  std::string blob;
  blob.reserve(values.size() * 8);
  for (std::uint64_t value : values) {
    for (int i = 0; i < 8; ++i) blob.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  }
  return blob;
}

std::vector<std::uint64_t> DecodeSketch(std::string_view blob) {
  std::vector<std::uint64_t> values(blob.size() / 8);
  for (std::size_t v = 0; v < values.size(); ++v) {
    std::uint64_t value = 0;
    // Reads each group's bytes from the highest down, so the first stored byte ends up lowest,
    // mirroring EncodeSketch.
    for (int i = 7; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(blob[v * 8 + static_cast<std::size_t>(i)]);
    values[v] = value;
  }
  return values;
}

}  // namespace nuvra::cdc
