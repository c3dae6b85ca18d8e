#include "ocr/picture_text.h"

#include <utf8proc.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <span>

#include "filetype/extension.h"
#include "helpers/system_headroom.h"
#include "imaging/codecs.h"
#include "imaging/decode.h"
#include "imaging/memory_reserve.h"
#include "imaging/png_encode.h"
#include "imaging/scale.h"
#include "logx/logger.h"
#include "office/zip_archive.h"

namespace nuvra::ocr {
namespace {

const logx::Logger& Log() {
  static const logx::Logger log("OfficeImageOcrService");
  return log;
}

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The media folder of an office package's lower-cased extension, or empty.
std::string_view MediaFolder(std::string_view lower_ext) {
  if (lower_ext == ".docx" || lower_ext == ".docm") return "word/media/";
  if (lower_ext == ".pptx" || lower_ext == ".pptm") return "ppt/media/";
  if (lower_ext == ".xlsx" || lower_ext == ".xlsm") return "xl/media/";
  return {};
}

bool OneOf(std::string_view s, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// The extension after the last "." of the last path element, lower-cased.
std::string EntryExt(std::string_view name) {
  size_t dot = name.rfind('.');
  size_t slash = name.rfind('/');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  return filetype::Lower(name.substr(dot));
}

bool InSizeRange(uint64_t n) { return n >= kOfficeImageMinBytes && n <= kImageMaxBytes; }

// Go's unicode.IsSpace.
bool IsUnicodeSpace(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0:
      return true;
    default:
      break;
  }
  if (c < 0x100) return false;
  auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
  return cat == UTF8PROC_CATEGORY_ZS || cat == UTF8PROC_CATEGORY_ZL || cat == UTF8PROC_CATEGORY_ZP;
}

bool IsLetterOrNumber(char32_t c) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT: case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO: case UTF8PROC_CATEGORY_ND: case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}

// Calls fn(code point, byte offset, byte length) for each character; an
// invalid byte is one character U+FFFD of one byte.
template <class Fn>
void ForEachChar(std::string_view s, Fn fn) {
  size_t i = 0;
  while (i < s.size()) {
    utf8proc_int32_t c = 0;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                              static_cast<utf8proc_ssize_t>(s.size() - i), &c);
    if (n <= 0) {
      fn(char32_t{0xFFFD}, i, size_t{1});
      ++i;
      continue;
    }
    fn(static_cast<char32_t>(c), i, static_cast<size_t>(n));
    i += static_cast<size_t>(n);
  }
}

std::string TrimUnicodeSpace(std::string_view s) {
  size_t first = std::string_view::npos, last = 0;
  ForEachChar(s, [&](char32_t c, size_t at, size_t len) {
    if (IsUnicodeSpace(c)) return;
    if (first == std::string_view::npos) first = at;
    last = at + len;
  });
  if (first == std::string_view::npos) return {};
  return std::string(s.substr(first, last - first));
}

bool IsRE2Space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

size_t CountWords(std::string_view s) {
  size_t n = 0;
  bool in_word = false;
  ForEachChar(s, [&](char32_t c, size_t, size_t) {
    bool space = IsUnicodeSpace(c);
    if (!space && !in_word) ++n;
    in_word = !space;
  });
  return n;
}

}  // namespace

bool IsOfficeOCRCandidate(std::string_view file_name) {
  return !MediaFolder(filetype::Lower(filetype::Ext(file_name))).empty();
}

bool IsImageOCRCandidate(std::string_view file_name) {
  return OneOf(filetype::Lower(filetype::Ext(file_name)),
               {".png", ".jpg", ".jpeg", ".heic", ".heif", ".webp", ".bmp", ".gif", ".tif", ".tiff", ".avif"});
}

std::string CleanOCRText(std::string_view text) {
  std::string out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    std::string collapsed;
    collapsed.reserve(line.size());
    for (size_t i = 0; i < line.size();) {
      if (IsRE2Space(line[i])) {
        collapsed += ' ';
        while (i < line.size() && IsRE2Space(line[i])) ++i;
      } else {
        collapsed += line[i++];
      }
    }
    std::string cleaned = TrimUnicodeSpace(collapsed);
    int count = 0;
    ForEachChar(cleaned, [&](char32_t c, size_t, size_t) { count += IsLetterOrNumber(c) ? 1 : 0; });
    if (count > 2) {
      if (!out.empty()) out += '\n';
      out += cleaned;
    }
    start = end + 1;
  }
  return TrimUnicodeSpace(out);
}

std::vector<OfficeImage> LargestOfficeImages(std::string_view bytes, std::string_view media_prefix) {
  std::vector<OfficeImage> out;
  auto zip = office::ZipArchive::Open(bytes);
  if (!zip) return out;
  struct Sized {
    size_t index;
    uint64_t size;
  };
  std::vector<Sized> candidates;
  const auto& entries = zip->entries();
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    if (e.name.empty() || e.name.back() == '/' || !e.name.starts_with(media_prefix)) continue;
    if (!OneOf(EntryExt(e.name), {".png", ".jpg", ".jpeg", ".gif", ".bmp", ".webp"})) continue;
    if (e.size != 0 && !InSizeRange(e.size)) continue;
    candidates.push_back({i, e.size});
  }
  std::stable_sort(candidates.begin(), candidates.end(), [](const Sized& a, const Sized& b) { return a.size > b.size; });
  if (candidates.size() > kOfficeImagesPerFile) candidates.resize(kOfficeImagesPerFile);
  for (const auto& c : candidates) {
    // The archive never reads past an entry's declared size, so at most
    // 20 MiB is read here; a declared 0 gives nothing and fails the check.
    auto data = zip->ReadIndex(c.index);
    if (!data || !InSizeRange(data->size())) continue;
    out.push_back({entries[c.index].name, std::move(*data)});
  }
  return out;
}

namespace {

// A picture's rows scaled over white to at most kMaxEngineSide on its longer
// side as they are decoded, so that only the result and a few rows exist;
// a picture too small to read is refused at its size, before any row.
class EngineRows : public imaging::RowSink {
 public:
  explicit EngineRows(int min_short_side) : min_short_side_(min_short_side) {}

  Status Start(int width, int height) override {
    const int shorter = std::min(width, height), longer = std::max(width, height);
    if (shorter < min_short_side_ || longer < kMinLongSide) return Fail(Error("too small to read"));
    const double s = std::min(1.0, static_cast<double>(kMaxEngineSide) / longer);
    const int w = static_cast<int>(std::floor(width * s + 0.5));
    const int h = static_cast<int>(std::floor(height * s + 0.5));
    scaler_.emplace(std::max(1, w), std::max(1, h), imaging::kWhite);
    return scaler_->Start(width, height);
  }
  void Row(int y, const uint8_t* rgba) override { scaler_->Row(y, rgba); }
  imaging::Image Finish() { return scaler_->Finish(); }

 private:
  int min_short_side_;
  std::optional<imaging::RowScaler> scaler_;
};

}  // namespace

std::optional<std::string> PrepareOCRImage(std::string_view bytes, int min_short_side) {
  const auto b = Bytes(bytes);
  const bool jpeg = bytes.size() >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF;
  const bool png = bytes.size() >= 4 && bytes.substr(1, 3) == "PNG";
  if (jpeg || (png && !imaging::PNGHasAlpha(b))) {
    auto size = jpeg ? imaging::codecs::JpegSize(b) : imaging::codecs::PngSize(b);
    if (!size) return std::nullopt;
    const int64_t shorter = std::min(size->width, size->height), longer = std::max(size->width, size->height);
    if (shorter < min_short_side || longer < kMinLongSide) return std::nullopt;
    return std::string(bytes);
  }
  EngineRows rows(min_short_side);
  if (!imaging::DecodeRows(b, 0, rows)) return std::nullopt;
  auto png_bytes = imaging::EncodePNG(rows.Finish());
  if (!png_bytes) return std::nullopt;
  return std::move(*png_bytes);
}

bool PictureText::SwitchedOff() {
  std::lock_guard lock(mu_);
  return off_;
}

std::string PictureText::RecognizeImages(const base::Context& ctx, const std::vector<OfficeImage>& pictures,
                                         std::string_view file_name, int min_short_side) {
  if (pictures.empty() || SwitchedOff()) return {};
  // The file's budget runs from here, but not while its decodes wait for
  // memory: a file queued behind other files' large pictures would lose its
  // words to waiting. So the deadline moves on by every such wait so far.
  using Clock = base::Context::Clock;
  const Clock::time_point start = Clock::now();
  const Clock::duration waited_before = imaging::MemoryWaited();
  const auto deadline = [&] { return start + budget_ + (imaging::MemoryWaited() - waited_before); };
  std::string out;
  for (const auto& pic : pictures) {
    if (ctx.Done() || Clock::now() > deadline()) break;
    auto prepared = PrepareOCRImage(pic.data, min_short_side);
    if (!prepared) continue;
    // The deadline on the caller's context: the engine stops a recognition
    // that runs past it or that the caller cancels.
    const base::Context budget = ctx.WithDeadline(deadline());
    helpers::ProcessHeadroom().WaitForRoom(budget);
    Recognition r = recognize_(budget, *prepared);
    if (r.unavailable) {
      {
        std::lock_guard lock(mu_);
        off_ = true;
      }
      Log().Warn("Text in pictures won't be read this session (the OCR engine couldn't start: {})",
                 r.unavailable->message());
      break;
    }
    if (r.error) {
      Log().Debug("Couldn't read text in {} of {}: {}", pic.name, file_name, r.error->message());
      continue;
    }
    std::string cleaned = CleanOCRText(r.text);
    if (r.confidence >= kMinConfidence && CountWords(cleaned) > 2) {
      if (!out.empty()) out += "\n\n";
      out += cleaned;
    }
  }
  return out;
}

std::string PictureText::OfficeImageText(const base::Context& ctx, std::string_view bytes,
                                         std::string_view file_name) {
  std::string_view folder = MediaFolder(filetype::Lower(filetype::Ext(file_name)));
  if (folder.empty() || SwitchedOff()) return {};
  return RecognizeImages(ctx, LargestOfficeImages(bytes, folder), file_name, kOfficeMinSide);
}

std::string PictureText::ImageText(const base::Context& ctx, std::string_view bytes, std::string_view file_name) {
  if (!IsImageOCRCandidate(file_name) || bytes.size() > kImageMaxBytes) return {};
  return RecognizeImages(ctx, {{std::string(file_name), std::string(bytes)}}, file_name, kImageFileMinSide);
}

PictureText& PictureText::Default() {
  static PictureText* const instance = new PictureText(RecognizeImage);
  return *instance;
}

std::string OfficeImageText(const base::Context& ctx, std::string_view bytes, std::string_view file_name) {
  return PictureText::Default().OfficeImageText(ctx, bytes, file_name);
}

std::string ImageText(const base::Context& ctx, std::string_view bytes, std::string_view file_name) {
  return PictureText::Default().ImageText(ctx, bytes, file_name);
}

}  // namespace nuvra::ocr
