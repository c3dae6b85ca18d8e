// The text-recognition engine: tesseract with its English language data,
// behind one narrow function.
//
// The engine is loaded once per process, on the first recognition: the
// outcome is kept and a failed load (no language data, a broken library) is
// the engine-unavailable error of every later call. Recognition runs on a
// small pool of recognisers, one call per recogniser at a time, each fed the
// pixels our own decoders produced, reduced to what tesseract needs
// (kMaxRecognitionPixels). A picture is decoded before its call waits for a
// recogniser, so no caller waits for memory while holding one. A recognition ends early when its context ends:
// tesseract's monitor asks the context between words and knows its deadline.
//
// Settings (read once, at the load): NUVRA_OCR_DATA_PATH, the folder holding
// "eng.traineddata"; unset or empty: tesseract's own default (TESSDATA_PREFIX
// or its installed data).
//
// Thread-safe: any number of threads may call RecognizeImage at once.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apperr/error.h"
#include "base/context.h"
#include "imaging/image.h"

namespace nuvra::ocr {

struct Recognition {
  std::string text;       // recognised lines joined by "\n"
  double confidence = 0;  // mean word confidence, 0 to 100; 0 without words
  std::optional<Error> error;        // this picture could not be read
  std::optional<Error> unavailable;  // the engine cannot run in this process
};

// The most pixels handed to tesseract. It reads best when capital letters
// stand about 30 pixels tall (10-point text at 300 dpi) and gains nothing from
// more. A 300-dpi scan of a letter or A4 page (8.7 megapixels) and a
// 12-megapixel phone photo pass at full size; larger pictures (600-dpi scans,
// 50-megapixel photos) are reduced to this, which still gives the capitals of
// 10-point text filling a page about 35 pixels. Pixels, not the longer side, are
// counted, so long receipts and scrolling screenshots keep their text size.
// The bound also caps what one recognition holds: about 50 MB of pixels
// beside tesseract's own copies, with up to four recognitions at once.
inline constexpr int64_t kMaxRecognitionPixels = int64_t{4096} * 3072;

// The picture tesseract is given: decoded (a large JPEG already reduced by its
// codec) and scaled over white to at most kMaxRecognitionPixels.
Result<imaging::Image> PictureForRecognition(std::string_view bytes);

// A set of recognisers over one language-data folder. Load checks that the
// data is there by starting the first recogniser.
class Engine {
 public:
  // At most pool_size recognitions run at once.
  static Result<std::unique_ptr<Engine>> Load(const std::string& data_path, int pool_size);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // The text of a picture file's bytes (any format the decoders read). A
  // recognition stopped because ctx ended is an error ("text recognition
  // stopped: ...") without text. The time the picture's decode waits for
  // memory (imaging::MemoryWaited) moves ctx's deadline later for this call.
  Recognition Recognize(const base::Context& ctx, std::string_view bytes);

  // One recogniser; opaque outside the engine.
  struct Worker;
  // When a call's recognition ends.
  struct Until;

 private:
  Engine(std::string data_path, int pool_size);
  // An idle recogniser, or nullptr when none could start or the call ended
  // while waiting for one.
  std::unique_ptr<Worker> Borrow(const Until& until);
  void Return(std::unique_ptr<Worker> w);

  std::string data_path_;
  int pool_size_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Worker>> idle_;
  int created_ = 0;
};

// The process's engine, loaded at the first call; the empty-bytes error is
// "empty image"; unavailable is "no OCR engine available: <reason>".
Recognition RecognizeImage(const base::Context& ctx, std::string_view bytes);

}  // namespace nuvra::ocr
