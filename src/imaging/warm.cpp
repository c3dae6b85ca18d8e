#include "imaging/warm.h"

#include "imaging/decode.h"

namespace nuvra::imaging {
namespace {

// Written by tests/fixtures/imaging/make-fixtures.sh (16 × 16 gradients).
#include "imaging/warm_samples.inc"

}  // namespace

std::span<const uint8_t> WarmAvifSample() { return kWarmAvif; }
std::span<const uint8_t> WarmHeicSample() { return kWarmHeic; }

void Warm() {
  (void)Decode(WarmAvifSample());
  (void)Decode(WarmHeicSample());
}

Result<Image> SystemThumbnail(std::span<const uint8_t> bytes, int) {
  if (bytes.empty()) return Fail(Error::Unavailable("system thumbnail unavailable"));
  // The thumbnailer is macOS ImageIO; there is nothing to bind to here.
  return Fail(Error::Unavailable("ImageIO is not available on this platform"));
}

}  // namespace nuvra::imaging
