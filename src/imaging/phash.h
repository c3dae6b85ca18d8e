// The 256-bit perceptual hash of a picture: a 16 × 16 average hash of
// bilinear samples, as 64 lowercase hexadecimal digits. Pictures that look
// alike differ in few bits (compared by Hamming distance).
#pragma once

#include <string>
#include <vector>

#include "imaging/image.h"
#include "imaging/rows.h"

namespace nuvra::imaging {

// Reads 1,024 pixels whatever the picture's size. An empty image hashes as
// if every sample were transparent.
std::string PerceptualHash(const Image& img);

// The same hash of a picture fed row by row: only the (at most 32) rows
// that the samples read are kept.
class RowHasher : public RowSink {
 public:
  Status Start(int width, int height) override;
  void Row(int y, const uint8_t* rgba) override;
  std::string Hash() const;

  // What hashing a picture of that width holds at most.
  static int64_t HeldBytes(int width);

 private:
  int width_ = 0, height_ = 0;
  std::vector<int> wanted_;                 // the rows read, ascending
  std::vector<std::vector<uint8_t>> kept_;  // their pixels, by place in wanted_
};

}  // namespace nuvra::imaging
