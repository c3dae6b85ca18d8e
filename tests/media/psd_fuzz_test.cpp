// The fuzz body over every Photoshop fixture cut at every length and with
// each early byte replaced by a few telling values.
#include <gtest/gtest.h>

#include "media/psd_fuzz.h"
#include "testutil/testutil.h"

namespace nuvra::media {
namespace {

TEST(PSDFuzz, DamagedAndCutDocumentsFailAlone) {
  for (const char* file : {"layers.psd", "raw.psd", "gray.psd", "deep.psd", "alpha.psd", "bomb.psb"}) {
    SCOPED_TRACE(file);
    const std::string bytes = testutil::ReadFile(std::string(NUVRA_SOURCE_DIR) + "/tests/fixtures/imaging/" + file);
    for (size_t len = 0; len <= bytes.size(); ++len) testing::FuzzPSD(std::string_view(bytes).substr(0, len));
    for (size_t at = 0; at < std::min<size_t>(bytes.size(), 400); ++at) {
      for (char v : {'\0', '\x01', '\x7F', '\x80', '\xFF'}) {
        std::string damaged = bytes;
        damaged[at] = v;
        testing::FuzzPSD(damaged);
      }
    }
  }
}

}  // namespace
}  // namespace nuvra::media
