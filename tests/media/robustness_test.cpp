// Many damaged copies of every media fixture (truncated, bytes changed,
// 32-bit fields overwritten with hostile values) go through every reader:
// none may crash, hang or break an invariant. Seeded, so every run checks
// the same inputs.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "media_fuzz.h"
#include "testutil/testutil.h"

namespace nuvra::media {
namespace {

constexpr uint32_t kHostile[] = {0, 1, 7, 8, 15, 16, 0x7F, 0xFF, 0xFFFF, 0x10000, 0x7FFFFFFF, 0x80000000,
                                 0xFFFFFFF8, 0xFFFFFFFF};

std::vector<std::string> Mutations(const std::string& bytes, uint64_t seed, int count) {
  std::mt19937_64 rng(seed);
  std::vector<std::string> out;
  const size_t n = bytes.size();
  for (int k = 1; k <= 24; ++k) out.push_back(bytes.substr(0, n * k / 25));
  for (int i = 0; i < count && n > 4; ++i) {
    std::string m = bytes;
    if (rng() % 2) {
      const int flips = 1 + static_cast<int>(rng() % 6);
      for (int f = 0; f < flips; ++f) m[rng() % n] = static_cast<char>(rng());
    } else {
      const uint32_t v = kHostile[rng() % std::size(kHostile)];
      const size_t at = rng() % (n - 3);
      const bool big = rng() % 2;
      for (int b = 0; b < 4; ++b) m[at + b] = static_cast<char>(v >> (8 * (big ? 3 - b : b)));
    }
    out.push_back(std::move(m));
  }
  return out;
}

TEST(MediaRobustness, DamagedFixturesFailAlone) {
  const std::filesystem::path dir = std::string(NUVRA_SOURCE_DIR) + "/tests/fixtures/media";
  uint64_t seed = 1;
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string ext = entry.path().extension().string();
    if (ext == ".json" || ext == ".sh") continue;
    ++files;
    for (const std::string& m : Mutations(testutil::ReadFile(entry.path()), seed++, 300)) {
      testing::FuzzBoxes(m);
      testing::FuzzImage(m);
      testing::FuzzAudio(m);
    }
  }
  EXPECT_GE(files, 20);
}

}  // namespace
}  // namespace nuvra::media
