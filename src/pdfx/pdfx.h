// The PDF engine: the backend's only way into PDF files.
//
// Extract reads a PDF held in memory for its page count, the cleaned text of
// its pages (up to a budget), four document-information entries and its file
// version; RenderFirstPage renders the first page as a PNG picture on white.
//
// The parser (poppler) never runs in the calling process: each engine
// instance is a helper child process ("nuvra-pdfx"), so a file that crashes
// or hangs the parser fails that one call and its instance is replaced. Each
// call bounds the memory of its instance by what the document needs (a call
// that needs more runs once more under a fixed ceiling, and only what fails
// that fails; a page whose text fails it is left out with a warning) and
// reserves those bytes through the calling thread's
// imaging::MemoryReserveScope while the instance serves it. The
// instances form one process-wide pool, created by the first Warm, Extract or
// RenderFirstPage: at most clamp(processors / 2, 1, 6) instances, at most 2
// kept idle, none started ahead of demand; a call waits at most 120 s for an
// instance and is allowed 60 s inside it.
//
// The helper program is NUVRA_PDF_HELPER_PATH when set, otherwise
// "nuvra-pdfx" in the folder of the running executable.
//
// Thread-safe: any number of threads may call at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "apperr/error.h"
#include "jsutil/date.h"

namespace nuvra::pdfx {

// What Extract reads from a document.
struct Info {
  std::string text;      // cleaned page texts joined by "\n"
  std::string title;     // document information "Title"
  std::string author;    // "Author"
  std::optional<jsutil::Time> created;  // "CreationDate" read by ParsePDFDate; none when absent or malformed
  int64_t page_count = 0;
  std::string producer;  // "Producer"
  double version = 0;    // file version, 1.7 for PDF-1.7; 0 when unknown
  // Why some pages' text is missing (pages that could not be read within
  // the memory a document may take); empty when every page was read.
  std::string warning;
};

// Creates the pool when it does not exist yet; says nothing about the outcome.
void Warm();
// Reads data (a whole PDF file). max_chars is a text budget in bytes, checked
// before each page, so the text can pass it by up to one page.
Result<Info> Extract(std::string_view data, int64_t max_chars);
// The first page as PNG bytes, width pixels wide, its height following the
// page's proportions (rounded up), transparent areas white.
Result<std::string> RenderFirstPage(std::string_view data, int width);

// A PDF date ("D:YYYYMMDDHHmmSSOHH'mm'") in UTC; none when the text does not
// have that form. Out-of-range fields fall back or carry as the PDF rules say.
std::optional<jsutil::Time> ParsePDFDate(std::string_view text);

}  // namespace nuvra::pdfx
