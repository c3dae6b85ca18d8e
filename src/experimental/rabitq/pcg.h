// A permuted congruential generator (128-bit state, DXSM output) and the
// standard normal deviates drawn from it. Deterministic for a seed on every
// build, so one seed always yields one rotation matrix.
//
// Not thread-safe: one generator per user.
#pragma once

#include <cstdint>

namespace nuvra::rabitq {

__extension__ typedef unsigned __int128 Uint128;

class Pcg {
 public:
  Pcg(std::uint64_t seed_hi, std::uint64_t seed_lo);

  std::uint64_t Next();
  // Uniform in [0, 1) with 53 random bits.
  double Uniform();
  // Standard normal deviate (Marsaglia's polar method, the spare kept).
  double Normal();

 private:
  Uint128 state_;
  bool has_spare_ = false;
  double spare_ = 0;
};

}  // namespace nuvra::rabitq
