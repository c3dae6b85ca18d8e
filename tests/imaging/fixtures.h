// Test helpers: the committed picture fixtures (made by
// tests/fixtures/imaging/make-fixtures.sh) and pixel checks.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "imaging/image.h"
#include "imaging/memory_cap.h"
#include "testutil/testutil.h"

namespace nuvra::imaging::testing {

inline std::string FixturePath(const std::string& name) {
  return std::string(NUVRA_SOURCE_DIR) + "/tests/fixtures/imaging/" + name;
}

inline std::vector<uint8_t> Fixture(const std::string& name) {
  const std::string s = testutil::ReadFile(FixturePath(name));
  return {s.begin(), s.end()};
}

// Whether the pixel is within `tolerance` of the colour on every channel.
inline bool Near(const Image& img, int x, int y, std::vector<int> rgba, int tolerance) {
  const uint8_t* p = img.At(x, y);
  for (int c = 0; c < 4; ++c) {
    if (std::abs(p[c] - rgba[static_cast<size_t>(c)]) > tolerance) return false;
  }
  return true;
}

}  // namespace nuvra::imaging::testing
