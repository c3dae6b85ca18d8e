/*
 * Advances a 128-bit linear congruential state and folds its high half, mixed and then multiplied
 * by the low half, into 64 output bits. Uniform keeps the top 53 bits of one output, and Normal
 * makes deviates in pairs, handing out the kept one on the next call.
 */
#include "experimental/rabitq/pcg.h"

#include <cmath>

namespace nuvra::rabitq {
namespace {

constexpr Uint128 Make128(std::uint64_t hi, std::uint64_t lo) {
  return (static_cast<Uint128>(hi) << 64) | lo;
}

// The multiplier and increment of the 128-bit PCG family.
constexpr Uint128 kMultiplier = Make128(2549297995355413924ULL, 4865540595714422341ULL);
constexpr Uint128 kIncrement = Make128(6364136223846793005ULL, 1442695040888963407ULL);
constexpr std::uint64_t kCheapMultiplier = 0xda942042e4dd58b5ULL;

}  // namespace

Pcg::Pcg(std::uint64_t seed_hi, std::uint64_t seed_lo) : state_(Make128(seed_hi, seed_lo)) {}

std::uint64_t Pcg::Next() {
  state_ = state_ * kMultiplier + kIncrement;
  std::uint64_t hi = static_cast<std::uint64_t>(state_ >> 64);
  const std::uint64_t lo = static_cast<std::uint64_t>(state_);
  hi ^= hi >> 32;
  hi *= kCheapMultiplier;
  hi ^= hi >> 48;
  // Or-ing in 1 makes the low-half factor odd, so it is never zero.
  hi *= (lo | 1);
  return hi;
}

double Pcg::Uniform() { return static_cast<double>(Next() >> 11) * 0x1.0p-53; }

double Pcg::Normal() {
  if (has_spare_) {
    has_spare_ = false;
    return spare_;
  }
  double u, v, s;
  do {
    u = 2 * Uniform() - 1;
    v = 2 * Uniform() - 1;
    s = u * u + v * v;
  } while (s >= 1 || s == 0);
  const double f = std::sqrt(-2 * std::log(s) / s);
  spare_ = v * f;
  has_spare_ = true;
  return u * f;
}

}  // namespace nuvra::rabitq
