// Pictures handed over one row at a time, top to bottom, so that a consumer
// that only needs a reduced copy (a thumbnail, a perceptual hash) holds a
// few rows instead of the whole picture.
//
// A sink is used by one decode at a time; different sinks may be used on
// different threads at once.
#pragma once

#include <cstdint>

#include "apperr/error.h"
#include "imaging/image.h"

namespace nuvra::imaging {

class RowSink {
 public:
  virtual ~RowSink() = default;
  // The picture's size (each side at least 1), once, before its first row.
  // An error stops the decode before any row is decoded.
  virtual Status Start(int width, int height) = 0;
  // Row y, for y = 0 to height - 1 in order: 4 × width bytes of
  // premultiplied red, green, blue, alpha, valid only during the call.
  virtual void Row(int y, const uint8_t* rgba) = 0;
};

// A sink that keeps every row: the whole picture.
class ImageRows : public RowSink {
 public:
  Status Start(int width, int height) override;
  void Row(int y, const uint8_t* rgba) override;
  Image Take() { return std::move(img_); }

 private:
  Image img_;
};

// Hands the rows of a whole picture to a sink.
Status FeedRows(const Image& img, RowSink& sink);

}  // namespace nuvra::imaging
