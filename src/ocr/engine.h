// The text-recognition engine: tesseract with its English language data,
// behind one narrow function.
//
// The engine is loaded once per process, on the first recognition: the
// outcome is kept and a failed load (no language data, a broken library) is
// the engine-unavailable error of every later call. Recognition runs on a
// small pool of recognisers, one call per recogniser at a time, each fed the
// pixels our own decoders produced.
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

namespace nuvra::ocr {

struct Recognition {
  std::string text;       // recognised lines joined by "\n"
  double confidence = 0;  // mean word confidence, 0 to 100; 0 without words
  std::optional<Error> error;        // this picture could not be read
  std::optional<Error> unavailable;  // the engine cannot run in this process
};

// A set of recognisers over one language-data folder. Load checks that the
// data is there by starting the first recogniser.
class Engine {
 public:
  // At most pool_size recognitions run at once.
  static Result<std::unique_ptr<Engine>> Load(const std::string& data_path, int pool_size);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // The text of a picture file's bytes (any format the decoders read).
  Recognition Recognize(std::string_view bytes);

 // One recogniser; opaque outside the engine.
  struct Worker;

 private:
  Engine(std::string data_path, int pool_size);
  std::unique_ptr<Worker> Borrow();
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
Recognition RecognizeImage(std::string_view bytes);

}  // namespace nuvra::ocr
