/*
 * Builds a quantiser from samples: their mean as centroid, plus a seeded random orthogonal
 * rotation and its transpose. It encodes a vector by normalising its rotated residual and choosing
 * per-coordinate half-integer levels with BestGrid, then packs the levels as a little-endian bit
 * stream followed by the norm and dot floats. Distance estimates read packed codes against a
 * prepared query, either one code at a time or as the eight interleaved codes of a CodeBlocks
 * block, with an AVX2 path for 4-bit codes.
 */
#include "experimental/rabitq/quantizer.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "experimental/rabitq/pcg.h"

namespace nuvra::rabitq {
namespace {

constexpr std::uint64_t kGoldenRatio = 0x9E3779B97F4A7C15ULL;

// Squared-sum norm in double precision, as every residual is measured.
double NormOf(std::span<const float> u) {
  double sum = 0;
  for (float x : u) sum += static_cast<double>(x) * x;
  return std::sqrt(sum);
}

// Writes the float's bits least significant byte first, so packed codes have the same bytes on any
// host; GetFloat reads them back the same way.
void PutFloat(std::uint8_t* out, float value) {
  const auto bits = std::bit_cast<std::uint32_t>(value);
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(bits >> (8 * i));
}

float GetFloat(const std::uint8_t* in) {
  std::uint32_t bits = 0;
  for (int i = 0; i < 4; ++i) bits |= static_cast<std::uint32_t>(in[i]) << (8 * i);
  return std::bit_cast<float>(bits);
}

// The 4-bit sums of one block's eight codes, lane by lane in byte order:
// sum += table[high nibble] x rot[2j + 1] + table[low nibble] x rot[2j], with
// table[v] = v - 7.5 (exact), the same floats EstimateDist2Packed adds.
void BlockSums4(const std::uint8_t* block, std::size_t pairs, const float* rot, float* s) {
  for (std::size_t j = 0; j < pairs; ++j) {
    const std::uint8_t* b = block + j * CodeBlocks::kLanes;
    for (std::size_t k = 0; k < CodeBlocks::kLanes; ++k) {
      // Each nibble v becomes v - 7.5, which equals PrepareRotated's table[v] for 4 bits (v - 8 +
      // 0.5), e.g. nibble 3 gives -4.5.
      const float hi = static_cast<float>(b[k] >> 4) - 7.5f, lo = static_cast<float>(b[k] & 15) - 7.5f;
      s[k] += hi * rot[2 * j + 1] + lo * rot[2 * j];
    }
  }
}

#if defined(__x86_64__)
// BlockSums4 with the eight lanes in one vector: the same operations in the
// same order per lane, so the same results. Called only where the processor
// has AVX2.
__attribute__((target("avx2"))) void BlockSums4AVX2(const std::uint8_t* block, std::size_t pairs, const float* rot,
                                                    float* s) {
  __m256 acc = _mm256_loadu_ps(s);
  const __m256 shift = _mm256_set1_ps(7.5f);
  const __m256i low = _mm256_set1_epi32(15);
  for (std::size_t j = 0; j < pairs; ++j) {
    // Loads byte j of all eight lanes, which lie side by side in the block, widened to 32-bit
    // integers.
    const __m256i w =
        _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(block + j * CodeBlocks::kLanes)));
    const __m256 hi = _mm256_sub_ps(_mm256_cvtepi32_ps(_mm256_srli_epi32(w, 4)), shift);
    const __m256 lo = _mm256_sub_ps(_mm256_cvtepi32_ps(_mm256_and_si256(w, low)), shift);
    const __m256 pair =
        _mm256_add_ps(_mm256_mul_ps(hi, _mm256_set1_ps(rot[2 * j + 1])), _mm256_mul_ps(lo, _mm256_set1_ps(rot[2 * j])));
    acc = _mm256_add_ps(acc, pair);
  }
  _mm256_storeu_ps(s, acc);
}

bool HasAVX2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}
#endif

}  // namespace

void CodeBlocks::Append(std::span<const std::uint8_t> packed) {
  const std::size_t lane = size_ % kLanes;
  // Opening a new block grows the buffer by a whole zeroed block, e.g. 96 bytes when codes are 12
  // bytes, so lanes not yet appended read as zero bytes.
  if (lane == 0) bytes_.resize(bytes_.size() + packed_bytes_ * kLanes, 0);
  std::uint8_t* block = bytes_.data() + (size_ / kLanes) * packed_bytes_ * kLanes;
  const std::size_t n = std::min(packed.size(), packed_bytes_);
  for (std::size_t j = 0; j < n; ++j) block[j * kLanes + lane] = packed[j];
  ++size_;
}

std::vector<std::uint8_t> CodeBlocks::Get(std::size_t slot) const {
  std::vector<std::uint8_t> out(packed_bytes_);
  if (slot >= size_) return out;
  const std::uint8_t* block = Block(slot / kLanes);
  for (std::size_t j = 0; j < packed_bytes_; ++j) out[j] = block[j * kLanes + slot % kLanes];
  return out;
}

void CodeBlocks::Reserve(std::size_t codes) { bytes_.reserve((codes + kLanes - 1) / kLanes * kLanes * packed_bytes_); }

std::vector<float> RandomOrthogonal(int n, std::uint64_t seed) {
  const auto size = static_cast<std::size_t>(n);
  // The low seed half is the seed xored with a fixed nonzero constant, so the two halves differ.
  Pcg rng(seed, seed ^ kGoldenRatio);
  std::vector<double> m(size * size);
  for (double& x : m) x = rng.Normal();
  for (std::size_t i = 0; i < size; ++i) {
    double* row = &m[i * size];
    // Each earlier row is already unit length, and its dot is taken against this row as updated so
    // far, subtracting one projection at a time.
    for (std::size_t j = 0; j < i; ++j) {
      const double* prev = &m[j * size];
      double dot = 0;
      for (std::size_t k = 0; k < size; ++k) dot += prev[k] * row[k];
      for (std::size_t k = 0; k < size; ++k) row[k] -= dot * prev[k];
    }
    double sum = 0;
    for (std::size_t k = 0; k < size; ++k) sum += row[k] * row[k];
    const double scale = 1 / std::sqrt(sum);
    for (std::size_t k = 0; k < size; ++k) row[k] *= scale;
  }
  return std::vector<float>(m.begin(), m.end());
}

std::vector<int> BestGrid(std::span<const float> u, int bits) {
  std::vector<int> levels(u.size(), 0);
  // top is the number of magnitude levels; one bit leaves only the sign, so every level is 0.
  const int top = 1 << (bits - 1);
  if (top == 1) return levels;

  struct Event {
    double t;
    std::size_t i;
  };
  std::vector<Event> events;
  events.reserve(u.size() * static_cast<std::size_t>(top - 1));
  double p = 0;
  for (std::size_t i = 0; i < u.size(); ++i) {
    const double a = std::fabs(static_cast<double>(u[i]));
    p += a;
    if (a == 0) continue;
    // Event k / a is the common scale at which coordinate i reaches level k (level =
    // min(floor(scale x |u_i|), top - 1)); zero coordinates get no events and stay at level 0.
    for (int k = 1; k < top; ++k) events.push_back({k / a, i});
  }
  std::sort(events.begin(), events.end(), [](const Event& x, const Event& y) { return x.t < y.t; });

  // With every level 0, s is the sum of 0.5^2 over the dimensions and p the sum of 0.5 |u_i|; the
  // norm of u is left out as it does not change which grid wins.
  double s = 0.25 * static_cast<double>(u.size());
  p *= 0.5;
  double best = p / std::sqrt(s);
  std::ptrdiff_t best_index = -1;
  for (std::size_t k = 0; k < events.size(); ++k) {
    const std::size_t i = events[k].i;
    const int m = levels[i];
    levels[i] = m + 1;
    p += std::fabs(static_cast<double>(u[i]));
    // Raising a level from m to m + 1 changes (m + 0.5)^2 to (m + 1.5)^2, adding 2m + 2, while p
    // gains |u_i|.
    s += 2.0 * m + 2;
    const double cosine = p / std::sqrt(s);
    // Example, u = (0.9, 0.3), bits 2: the start gives p 0.6, s 0.5, cosine 0.849; event 1.11
    // lifts coordinate 0, cosine 1.5 / sqrt(2.5) = 0.949; event 3.33 lifts coordinate 1, cosine
    // 0.849, so the result is (1, 0).
    if (cosine > best) {
      best = cosine;
      best_index = static_cast<std::ptrdiff_t>(k);
    }
  }
  std::fill(levels.begin(), levels.end(), 0);
  // Replays the first best_index + 1 events; -1 leaves all levels at 0.
  for (std::ptrdiff_t k = 0; k <= best_index; ++k) ++levels[events[static_cast<std::size_t>(k)].i];
  return levels;
}

Result<Quantizer> Quantizer::New(int dim, int bits, std::span<const std::vector<float>> samples,
                                 std::uint64_t seed) {
  if (bits < 1 || bits > 8) return Fail("rabitq: bits must be between 1 and 8");
  if (dim < 2) return Fail("rabitq: dim must be at least 2");
  const auto size = static_cast<std::size_t>(dim);
  for (const auto& sample : samples) {
    if (sample.size() != size) return Fail("rabitq: sample vector has the wrong dimension");
  }
  Quantizer q;
  q.dim_ = dim;
  q.bits_ = bits;
  q.centroid_.assign(size, 0.0f);
  for (const auto& sample : samples) {
    for (std::size_t i = 0; i < size; ++i) q.centroid_[i] += sample[i];
  }
  if (!samples.empty()) {
    const auto count = static_cast<float>(samples.size());
    for (float& x : q.centroid_) x /= count;
  }
  q.rotation_ = RandomOrthogonal(dim, seed);
  q.rotation_t_.resize(size * size);
  for (std::size_t i = 0; i < size; ++i) {
    for (std::size_t j = 0; j < size; ++j) q.rotation_t_[j * size + i] = q.rotation_[i * size + j];
  }
  // Encode and PrepareQuery subtract this rotated centroid in rotated space, which by linearity
  // stands for rotating the residual.
  q.rotated_centroid_ = q.Rotate(q.centroid_);
  return q;
}

std::vector<float> Quantizer::Rotate(std::span<const float> v) const {
  // Every row's sum runs over ascending j; walking the transpose adds column j
  // to all rows at once, which keeps each row's order and vectorises.
  const auto size = static_cast<std::size_t>(dim_);
  std::vector<float> out(size, 0.0f);
  for (std::size_t j = 0; j < size; ++j) {
    const float x = v[j];
    const float* column = &rotation_t_[j * size];
    for (std::size_t i = 0; i < size; ++i) out[i] += column[i] * x;
  }
  return out;
}

Code Quantizer::Encode(std::span<const float> v) const { return EncodeRotated(Rotate(v), rotated_centroid_); }

Code Quantizer::EncodeRotated(std::span<const float> rotated, std::span<const float> rotated_centroid) const {
  const auto size = static_cast<std::size_t>(dim_);
  std::vector<float> u(size);
  for (std::size_t i = 0; i < size; ++i) u[i] = rotated[i] - rotated_centroid[i];
  const double norm = NormOf(u);
  // A zero residual stays zero: BestGrid leaves every level at 0 and the dot comes out 0, so the
  // estimators drop the cross term.
  if (norm > 0) {
    const auto inverse = static_cast<float>(1 / norm);
    for (float& x : u) x *= inverse;
  }
  const std::vector<int> levels = BestGrid(u, bits_);
  const int half = 1 << (bits_ - 1);
  Code code;
  code.values.resize(size);
  double dot = 0;
  for (std::size_t i = 0; i < size; ++i) {
    double x;
    // For bits 4 (half 8), level 2 becomes value 5 when negative and 10 otherwise, and
    // PrepareRotated's table[5] = -2.5 and table[10] = 2.5.
    if (u[i] < 0) {
      code.values[i] = static_cast<std::uint8_t>(half - levels[i] - 1);
      x = -(levels[i] + 0.5);
    } else {
      code.values[i] = static_cast<std::uint8_t>(half + levels[i]);
      x = levels[i] + 0.5;
    }
    // dot is the inner product of the unnormalised level vector with the unit residual; the
    // estimate divides by it, so the level vector's scale cancels.
    dot += x * u[i];
  }
  code.norm = static_cast<float>(norm);
  code.dot = static_cast<float>(dot);
  return code;
}

Query Quantizer::PrepareQuery(std::span<const float> q) const { return PrepareRotated(Rotate(q), rotated_centroid_); }

Query Quantizer::PrepareRotated(std::span<const float> rotated, std::span<const float> rotated_centroid) const {
  const auto size = static_cast<std::size_t>(dim_);
  Query query;
  query.rot.resize(size);
  for (std::size_t i = 0; i < size; ++i) query.rot[i] = rotated[i] - rotated_centroid[i];
  const auto norm = static_cast<float>(NormOf(query.rot));
  query.norm2 = norm * norm;
  const int levels = 1 << bits_;
  const int half = 1 << (bits_ - 1);
  query.table.resize(static_cast<std::size_t>(levels));
  // table[k] = k - half + 0.5 turns a code value back into its signed level.
  for (int k = 0; k < levels; ++k) query.table[static_cast<std::size_t>(k)] = static_cast<float>(k - half) + 0.5f;
  return query;
}

std::vector<std::uint8_t> Quantizer::Pack(const Code& code) const {
  const std::size_t code_bytes = CodeBytes();
  std::vector<std::uint8_t> out(code_bytes + 8, 0);
  std::size_t position = 0;
  for (std::uint8_t value : code.values) {
    // Value i occupies stream bits i x bits upward, lowest bit first; with 4 bits dimension 2j
    // lands in the low nibble of byte j and 2j + 1 in its high nibble.
    for (int b = 0; b < bits_; ++b, ++position) {
      if ((value >> b) & 1) out[position / 8] |= static_cast<std::uint8_t>(1u << (position % 8));
    }
  }
  PutFloat(&out[code_bytes], code.norm);
  PutFloat(&out[code_bytes + 4], code.dot);
  return out;
}

float Quantizer::EstimateDist2Packed(std::span<const std::uint8_t> packed, const Query& query) const {
  const std::size_t code_bytes = CodeBytes();
  if (packed.size() < code_bytes + 8) return std::numeric_limits<float>::infinity();
  const float norm = GetFloat(&packed[code_bytes]);
  const float dot = GetFloat(&packed[code_bytes + 4]);
  // Without a dot the inner-product term is dropped, leaving |o|^2 + |q|^2.
  if (dot == 0) return norm * norm + query.norm2;
  const auto size = static_cast<std::size_t>(dim_);
  const float* table = query.table.data();
  const float* rot = query.rot.data();
  float s = 0;
  if (bits_ == 4) {
    const std::size_t pairs = size / 2;
    for (std::size_t j = 0; j < pairs; ++j) {
      const std::uint8_t b = packed[j];
      s += table[b >> 4] * rot[2 * j + 1] + table[b & 15] * rot[2 * j];
    }
    if (size % 2 == 1) s += table[packed[pairs] & 15] * rot[size - 1];
  } else {
    std::size_t position = 0;
    for (std::size_t i = 0; i < size; ++i) {
      unsigned value = 0;
      for (int b = 0; b < bits_; ++b, ++position) value |= ((packed[position / 8] >> (position % 8)) & 1u) << b;
      s += table[value] * rot[i];
    }
  }
  // s / dot estimates the inner product of the unit residual with the query residual, so the
  // result is |o|^2 + |q|^2 - 2 |o| <u, q>.
  return norm * norm + query.norm2 - 2 * norm * s / dot;
}

void Quantizer::EstimateDist2Block(const CodeBlocks& codes, std::size_t block, const Query& query, float out[8]) const {
  constexpr std::size_t kLanes = CodeBlocks::kLanes;
  const std::size_t code_bytes = CodeBytes();
  const auto size = static_cast<std::size_t>(dim_);
  // A code size, block index or query length that does not fit this quantiser fills all eight
  // lanes with infinity.
  if (codes.PackedBytes() != PackedBytes() || block >= codes.Blocks() || query.rot.size() != size) {
    std::fill(out, out + kLanes, std::numeric_limits<float>::infinity());
    return;
  }
  if (bits_ != 4) {
    // Other widths go lane by lane through Get, which copies each code out of the interleaved
    // block.
    for (std::size_t k = 0; k < kLanes; ++k) out[k] = EstimateDist2Packed(codes.Get(block * kLanes + k), query);
    return;
  }
  const std::uint8_t* base = codes.Block(block);
  const std::size_t pairs = size / 2;
  const float* rot = query.rot.data();
  float s[kLanes] = {};
#if defined(__x86_64__)
  if (HasAVX2()) {
    BlockSums4AVX2(base, pairs, rot, s);
  } else {
    BlockSums4(base, pairs, rot, s);
  }
#else
  BlockSums4(base, pairs, rot, s);
#endif
  const float* table = query.table.data();
  for (std::size_t k = 0; k < kLanes; ++k) {
    if (size % 2 == 1) s[k] += table[base[pairs * kLanes + k] & 15] * rot[size - 1];
    std::uint8_t tail[8];
    // Gathers lane k's norm and dot, its bytes code_bytes through code_bytes + 7, which lie kLanes
    // apart.
    for (std::size_t i = 0; i < 8; ++i) tail[i] = base[(code_bytes + i) * kLanes + k];
    const float norm = GetFloat(tail);
    const float dot = GetFloat(tail + 4);
    out[k] = dot == 0 ? norm * norm + query.norm2 : norm * norm + query.norm2 - 2 * norm * s[k] / dot;
  }
}

}  // namespace nuvra::rabitq
