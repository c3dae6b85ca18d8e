// Text in pictures: the text of scanned pages, screenshots and figures, read
// from picture files and from the pictures inside Word, PowerPoint and Excel
// packages, for adding to a file's extracted text.
//
// Pictures are chosen by size (the eight largest of an office package, none
// under 12 KiB or over 20 MiB), prepared for the engine (JPEG and opaque PNG
// as they are, every other picture decoded and re-encoded over white at a
// longer side of at most 2,000 pixels), and their text is kept only when the
// engine is confident (mean at least 60) and at least three words survive
// the cleaning. One file gets 30 s of recognition: no new picture is started
// after them, and a recognition still running then is stopped, as is one
// whose caller's context ends. The time a picture's decode waits for memory
// (in the worker, behind other files' reservations) is not counted in them.
//
// An engine that cannot start switches recognition off for the rest of the
// process with one warning; a picture the engine cannot read is skipped. No
// function here fails its caller: the worst is the empty text.
//
// Thread-safe: the indexing worker's file workers call these at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "ocr/engine.h"

namespace nuvra::ocr {

inline constexpr uint64_t kOfficeImageMinBytes = 12288;
inline constexpr uint64_t kImageMaxBytes = 20971520;
inline constexpr size_t kOfficeImagesPerFile = 8;
inline constexpr int kOfficeMinSide = 200;
inline constexpr int kImageFileMinSide = 32;
inline constexpr int kMinLongSide = 200;
inline constexpr int kMaxEngineSide = 2000;
inline constexpr double kMinConfidence = 60;
inline constexpr std::chrono::seconds kFileRecognitionBudget{30};

struct OfficeImage {
  std::string name;  // the entry's path inside the package, or the file name
  std::string data;
};

// Lower-cased extension one of .docx .docm .pptx .pptm .xlsx .xlsm.
bool IsOfficeOCRCandidate(std::string_view file_name);
// Lower-cased extension one of the eleven picture-file extensions.
bool IsImageOCRCandidate(std::string_view file_name);

// Each line's white-space runs made one blank and trimmed; lines with fewer
// than three letters or numbers dropped; the rest joined by "\n" and trimmed.
std::string CleanOCRText(std::string_view text);

// The eight largest pictures of the package's media folder whose declared
// and read sizes lie within 12 KiB to 20 MiB, largest first.
std::vector<OfficeImage> LargestOfficeImages(std::string_view bytes, std::string_view media_prefix);

// The bytes to hand to the engine, or nothing when the picture is refused.
std::optional<std::string> PrepareOCRImage(std::string_view bytes, int min_short_side);

// The recognition of pictures with the process-wide switch-off. The process
// has one (Default); tests make their own with another engine.
class PictureText {
 public:
  // Reads one prepared picture; ends early (with an error) when ctx ends.
  using RecognizeFn = std::function<Recognition(const base::Context& ctx, std::string_view bytes)>;
  // budget: each file's recognition time (kFileRecognitionBudget but in tests).
  explicit PictureText(RecognizeFn recognize,
                       std::chrono::steady_clock::duration budget = kFileRecognitionBudget)
      : recognize_(std::move(recognize)), budget_(budget) {}

  std::string OfficeImageText(const base::Context& ctx, std::string_view bytes, std::string_view file_name);
  std::string ImageText(const base::Context& ctx, std::string_view bytes, std::string_view file_name);

  bool SwitchedOff();

  static PictureText& Default();

 private:
  std::string RecognizeImages(const base::Context& ctx, const std::vector<OfficeImage>& pictures,
                              std::string_view file_name, int min_short_side);

  RecognizeFn recognize_;
  const std::chrono::steady_clock::duration budget_;
  std::mutex mu_;
  bool off_ = false;
};

// The process's PictureText.
std::string OfficeImageText(const base::Context& ctx, std::string_view bytes, std::string_view file_name);
std::string ImageText(const base::Context& ctx, std::string_view bytes, std::string_view file_name);

}  // namespace nuvra::ocr
