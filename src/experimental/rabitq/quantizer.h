// RaBitQ (extended, multi-bit) quantiser of embedding vectors.
//
// A vector is rotated by a fixed random orthogonal matrix; its residual
// against the training centroid is normalised and each rotated coordinate is
// replaced by one of 2^bits signed half-integer levels, chosen so that the
// level vector has the largest cosine with the residual. A packed code
// (PackedBytes() bytes) then answers squared-distance estimates against a
// prepared query without being decoded.
//
// Thread-safety: a Quantizer is immutable after New and may be shared by any
// number of threads; a Query belongs to the search that prepared it.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "apperr/error.h"

namespace nuvra::rabitq {

// A prepared query: its rotated residual, the residual's squared norm and the
// level each code value stands for.
struct Query {
  std::vector<float> rot;
  float norm2 = 0;
  std::vector<float> table;
};

struct Code {
  std::vector<std::uint8_t> values;  // one value below 2^bits per dimension
  float norm = 0;
  float dot = 0;
};

class Quantizer {
 public:
  // Errors, checked in this order: bits outside 1..8, dim below 2, a sample
  // of another length than dim.
  static Result<Quantizer> New(int dim, int bits, std::span<const std::vector<float>> samples,
                                       std::uint64_t seed);

  int Dim() const { return dim_; }
  int Bits() const { return bits_; }
  // Code bytes plus the norm and the dot (two little-endian floats).
  std::size_t PackedBytes() const { return CodeBytes() + 8; }

  // v must have Dim() values.
  Code Encode(std::span<const float> v) const;
  Code EncodeRotated(std::span<const float> rotated, std::span<const float> rotated_centroid) const;
  Query PrepareQuery(std::span<const float> q) const;
  Query PrepareRotated(std::span<const float> rotated, std::span<const float> rotated_centroid) const;
  std::vector<std::uint8_t> Pack(const Code& code) const;
  // packed must hold PackedBytes() bytes made by this quantiser; nothing past
  // them is read.
  float EstimateDist2Packed(std::span<const std::uint8_t> packed, const Query& query) const;
  // The estimates of the eight slots of block `block` of `codes` (made by
  // this quantiser), each equal to EstimateDist2Packed of that slot's code;
  // lanes past the last code hold an unspecified number.
  void EstimateDist2Block(const class CodeBlocks& codes, std::size_t block, const Query& query, float out[8]) const;

  // rotation * v, each row summed in single precision in ascending column order.
  std::vector<float> Rotate(std::span<const float> v) const;
  const std::vector<float>& Rotation() const { return rotation_; }
  const std::vector<float>& Centroid() const { return centroid_; }

 private:
  Quantizer() = default;
  std::size_t CodeBytes() const { return (static_cast<std::size_t>(dim_) * bits_ + 7) / 8; }

  int dim_ = 0;
  int bits_ = 0;
  std::vector<float> rotation_;    // dim x dim, row-major, orthonormal rows
  std::vector<float> rotation_t_;  // its transpose, for rotating across rows at once
  std::vector<float> centroid_;
  std::vector<float> rotated_centroid_;
};

// Packed codes kept eight to a block, byte j of the block's eight codes side
// by side: a scan reads one byte position of eight codes with one load and
// adds eight sums at once, each still in its own code's byte order. Slot s is
// lane s % 8 of block s / 8; the last block is padded with zero bytes.
class CodeBlocks {
 public:
  static constexpr std::size_t kLanes = 8;

  explicit CodeBlocks(std::size_t packed_bytes = 0) : packed_bytes_(packed_bytes) {}

  // packed must hold PackedBytes() bytes.
  void Append(std::span<const std::uint8_t> packed);
  std::vector<std::uint8_t> Get(std::size_t slot) const;
  void Reserve(std::size_t codes);
  std::size_t Size() const { return size_; }
  std::size_t Blocks() const { return (size_ + kLanes - 1) / kLanes; }
  std::size_t PackedBytes() const { return packed_bytes_; }
  // Block b's bytes: byte j of lane k at j * kLanes + k.
  const std::uint8_t* Block(std::size_t b) const { return bytes_.data() + b * packed_bytes_ * kLanes; }

 private:
  std::size_t packed_bytes_;
  std::size_t size_ = 0;
  std::vector<std::uint8_t> bytes_;
};

// The dim x dim random orthogonal matrix of a seed (modified Gram-Schmidt over
// standard normal rows, in double precision, then rounded to single).
std::vector<float> RandomOrthogonal(int n, std::uint64_t seed);

// Magnitude levels in [0, 2^(bits-1)) per dimension maximising the cosine
// between |u| and (level + 0.5) over the grids one common scale reaches; an
// equally good later grid never replaces an earlier one.
std::vector<int> BestGrid(std::span<const float> u, int bits);

}  // namespace nuvra::rabitq
