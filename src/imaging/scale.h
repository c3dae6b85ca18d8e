// Resampling a raster to an exact size: Catmull-Rom (cubic convolution with
// a = -0.5, widened by the shrink factor when reducing), after a cheap
// bilinear pass to twice the target size when the reduction is more than 4
// times in both directions, so the cubic pass never shrinks by more than 2.
//
// Both passes take their source rows in order and keep only the few that
// the next target rows read, so a picture can be scaled as it is decoded
// (RowScaler) with the same result as scaling it whole (Scale).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "imaging/image.h"
#include "imaging/rows.h"

namespace nuvra::imaging {

// A premultiplied colour.
struct Color {
  uint8_t r = 0, g = 0, b = 0, a = 0;
};

inline constexpr Color kWhite{255, 255, 255, 255};

// A width × height raster of the image. Without a background the resampled
// pixels replace a transparent raster, alpha included; with one they are
// drawn over it. The aspect ratio is the caller's business.
Image Scale(const Image& src, int width, int height, std::optional<Color> background);

// Scale fed row by row: Start with the source's size, its rows in order,
// then Finish gives exactly what Scale of the whole source gives. One
// scaler serves one source. Given a sink `out`, the result is not kept but
// handed to it row by row as each is made (Start with the result's size
// when the scaler starts, the rows never made handed on by Finish), so a
// tall result never exists whole; Finish then gives an empty image.
class RowScaler : public RowSink {
 public:
  RowScaler(int width, int height, std::optional<Color> background, RowSink* out = nullptr);
  ~RowScaler() override;

  Status Start(int width, int height) override;
  void Row(int y, const uint8_t* rgba) override;
  // The width × height result; rows not given stay transparent.
  Image Finish();

  // What scaling a source of src_width × src_height to width × height
  // holds at most, the result included (one row of it when streamed to a
  // sink).
  static int64_t HeldBytes(int src_width, int src_height, int width, int height, bool streamed = false);

 private:
  class Passes;
  int width_, height_;
  std::optional<Color> background_;
  RowSink* out_;
  std::unique_ptr<Passes> passes_;
};

}  // namespace nuvra::imaging
