/*
 * ImageRows allocates the whole picture at Start and copies each row into it. FeedRows hands a
 * whole Image's rows, in order, to any sink and stops if Start fails.
 */
#include "imaging/rows.h"

#include <cstring>

namespace nuvra::imaging {

Status ImageRows::Start(int width, int height) {
  img_ = Image::Make(width, height);
  return {};
}

void ImageRows::Row(int y, const uint8_t* rgba) { std::memcpy(img_.At(0, y), rgba, img_.Stride()); }

Status FeedRows(const Image& img, RowSink& sink) {
  if (img.width < 1 || img.height < 1) return Fail(Error("Image has no size"));
  if (auto st = sink.Start(img.width, img.height); !st) return st;
  for (int y = 0; y < img.height; ++y) sink.Row(y, img.At(0, y));
  return {};
}

}  // namespace nuvra::imaging
