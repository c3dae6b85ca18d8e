// Read-only HTML previews of office packages for the desktop front end: a
// fragment of a few elements with fixed classes ("sheet", "table", "slide",
// "slide-no", "empty") that the front end styles. Every text taken from a
// document is HTML-escaped.
//
// Pure functions of the caller's bytes; the patterns are built once. Safe
// from any thread. Callers bound the input (the file catalogue refuses
// files over 50 MiB); the previews bound their output by sheets, rows,
// columns, slides and the text of each slide.
#pragma once

#include <string>
#include <string_view>

#include "apperr/error.h"
#include "jsutil/date.h"
#include "office/xlsx.h"

namespace nuvra::office {

struct Preview {
  std::string kind;  // "word", "excel" or "powerpoint"
  std::string html;
  bool truncated = false;  // part of the document is left out
};

// Limits of the Excel and PowerPoint previews.
inline constexpr size_t kPreviewSheets = 5;
inline constexpr int64_t kPreviewRows = 300;
inline constexpr int64_t kPreviewColumns = 40;
inline constexpr size_t kPreviewSlides = 200;
// The text a slide shows, in UTF-16 code units of its paragraphs together:
// far more than a slide holds, while 200 slides that each inflate to
// hundreds of megabytes of text preview in some tens of megabytes. A slide
// with more shows its first units and marks the preview truncated.
inline constexpr size_t kPreviewSlideTextUnits = size_t{1} << 15;
// The Excel preview's HTML: its 60,000 cells stay far below unless they name
// long shared texts, stored once but shown in every cell; past this the
// preview fails with "Excel preview is larger than 64 MiB".
inline constexpr size_t kMaxPreviewHTMLBytes = size_t{64} << 20;

// The preview kind of a file name, by its extension (case-insensitive):
// "word" for .docx, "excel" for .xlsx and .xlsm, "powerpoint" for .pptx,
// empty for everything else.
std::string KindFor(std::string_view filename);

// The preview of a package of a kind: "excel" shows the first five sheet
// positions (hidden ones skipped), "powerpoint" the first 200 slides (and
// of each, its first kPreviewSlideTextUnits of text). Any
// other kind fails with "unsupported preview kind"; a package that does not
// read fails with the reader's error.
Result<Preview> Render(std::string_view kind, std::string_view data);

// & < > " ' as entities, each character once.
std::string EscapeHTML(std::string_view text);

// A cell's text in the Excel preview: dates as their UTC day, formula
// dates in the script language's local date text.
std::string PreviewCellText(const CellValue& value, bool date1904);

// The script language's Date toString in the process's local zone:
// "Wed Mar 15 2023 00:00:00 GMT+0000 (UTC)".
std::string JSDateString(jsutil::Time t);

}  // namespace nuvra::office
