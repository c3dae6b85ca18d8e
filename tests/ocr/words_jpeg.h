// A large grey JPEG with words in it, made at test time from the suite's
// picture of words (tests/fixtures/ocr/words.png).
#pragma once

#include <string>

namespace nuvra::ocr::testing {

struct WordsJpegLayout {
  int width = 0, height = 0;
  int zoom = 1;           // the words are drawn this many times their size
  int left = 0, top = 0;  // where their top-left corner lands
  int quality = 90;
  bool progressive = false;  // libjpeg's simple progression of scans
};

// The JPEG's bytes: white but for the zoomed words, encoded row by row so
// that no raster of the whole picture is ever held. Throws when the words
// picture cannot be read.
std::string WordsJpeg(const WordsJpegLayout& layout);

}  // namespace nuvra::ocr::testing
