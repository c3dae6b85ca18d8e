// The parser side of the engine: reading and rendering one PDF with poppler.
// Runs only inside the helper process (nuvra-pdfx), never in the worker.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "apperr/error.h"

namespace nuvra::pdfx {

// Extract's result as the parser gives it: the date still as text.
struct RawInfo {
  std::string text;
  std::string title;
  std::string author;
  std::string producer;
  std::string creation_date;
  int64_t page_count = 0;
  int64_t version_x10 = 0;  // 17 for PDF-1.7; 0 when unknown
};

// Error texts of a document that does not open: the engine's password and
// format errors, which FriendlyError turns into the user's texts.
inline constexpr std::string_view kPasswordError = "the document needs a password";
inline constexpr std::string_view kFormatError = "file format error: not a readable PDF";

// The largest first-page picture rendered, in pixels: a page of extreme
// proportions would otherwise ask for gigabytes at 512 pixels wide.
inline constexpr int kMaxRenderWidth = 16384;
inline constexpr int kMaxRenderHeight = 16384;

// Reads the document's information entries (RawInfo without text), handed
// to info as soon as the document is open, then the cleaned text of its
// pages from first_page on (at most page_count of them; all with 0), each
// handed to page with its index as it is read, until the pages read reach
// max_chars bytes (checked before a page).
Status ReadDocument(std::string_view data, int64_t first_page, int64_t page_count, int64_t max_chars,
                      const std::function<void(const RawInfo&)>& info,
                      const std::function<void(int64_t index, std::string text)>& page);
// Renders page 1 width pixels wide over white and encodes it as PNG.
Result<std::string> RenderDocumentFirstPage(std::string_view data, int width);

// "No password given" for the password error, "Invalid PDF structure." for
// the format error, any other error unchanged.
Error FriendlyError(const Error& err);

}  // namespace nuvra::pdfx
