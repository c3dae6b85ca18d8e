/*
 * Turns the bytes of an office package into an HTML preview fragment, choosing the renderer by the
 * kind string that KindFor derives from a file name. The Excel path reads only the window of
 * sheets, rows and columns the preview shows, writes each visible sheet as a table with its first
 * row as header cells, and checks every cell's escaped size against the byte cap before appending
 * it. The PowerPoint path reads each slide part through a SlideTextReader in paragraph form and
 * cuts its paragraphs to the unit budget. The first paragraph becomes the heading and the rest
 * become paragraphs. Word packages go to RenderWord.
 */
#include "office/preview.h"

#include <ctime>

#include <fmt/format.h>

#include "jsutil/number.h"
#include "jsutil/text.h"
#include "jsutil/utf8.h"
#include "office/docx_preview.h"
#include "office/ooxml_package.h"
#include "office/ooxml_text.h"
#include "office/zip_archive.h"

namespace nuvra::office {
namespace {

// Requires cells sorted by column. Gives the first cell of that column, or null when the row has
// none.
const CellValue* CellAt(const std::vector<XlsxCell>& cells, int64_t col) {
  // Cells are sorted by column: the first of a column is found by search.
  auto it = std::lower_bound(cells.begin(), cells.end(), col,
                             [](const XlsxCell& c, int64_t want) { return c.col < want; });
  return it != cells.end() && it->col == col ? &it->value : nullptr;
}

// PreviewCellText without copying a cell's own text: a view of the book's
// texts for strings and errors, of `scratch` for what is made here.
std::string_view CellTextView(const CellValue& value, bool date1904, std::string& scratch) {
  // Strings and errors are views of the value's own storage. Other kinds are formatted into
  // scratch, so their view lasts only until the next call with the same scratch.
  switch (value.kind) {
    case CellKind::kString:
    case CellKind::kRichText:
      return value.str;
    case CellKind::kError:
      return value.err();
    default:
      return scratch = PreviewCellText(value, date1904);
  }
}

// The length of a text once escaped.
size_t EscapedSize(std::string_view text) {
  // Each special character adds its entity's length minus the one byte it replaces. For example,
  // "a<b" is 3 + 3 = 6 bytes, the length of "a&lt;b". This must stay in step with
  // AppendEscapedHTML.
  size_t n = text.size();
  for (const char c : text) {
    switch (c) {
      case '&': n += 4; break;
      case '<': case '>': n += 3; break;
      case '"': n += 5; break;
      case '\'': n += 4; break;
      default: break;
    }
  }
  return n;
}

void AppendEscapedHTML(std::string& out, std::string_view text) {
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c; break;
    }
  }
}

Result<Preview> RenderExcel(std::string_view data) {
  // Only the cells the preview shows are kept.
  auto book = ReadXLSXWindow(data, XlsxWindow{kPreviewSheets, kPreviewRows, kPreviewColumns});
  if (!book) return Fail(book.error());
  // Truncated from the start when the book has more sheets than the preview shows.
  Preview p{"excel", {}, book->sheets.size() > kPreviewSheets};
  const size_t shown = std::min(book->sheets.size(), kPreviewSheets);
  for (size_t s = 0; s < shown; ++s) {
    const XlsxSheet& sheet = book->sheets[s];
    if (sheet.hidden) continue;
    // A sheet without values gets zero rows and so shows "Empty sheet", whatever its row count.
    const int64_t rows = sheet.has_values ? std::min(sheet.row_count, kPreviewRows) : 0;
    const int64_t cols = std::min(sheet.col_count, kPreviewColumns);
    if (sheet.row_count > kPreviewRows || sheet.col_count > kPreviewColumns) p.truncated = true;
    p.html += "<section class=\"sheet\"><h2>" + EscapeHTML(sheet.name) + "</h2>";
    if (rows > 0) {
      p.html += "<div class=\"table\"><table>";
      static const std::vector<XlsxCell> kNoCells;
      std::string scratch;
      for (int64_t r = 1; r <= rows; ++r) {
        auto row = sheet.rows.find(r);
        const std::vector<XlsxCell>& cells = row == sheet.rows.end() ? kNoCells : row->second;
        p.html += "<tr>";
        for (int64_t c = 1; c <= cols; ++c) {
          const CellValue* v = CellAt(cells, c);
          // The check below reserves 9 bytes for the cell's tags ("<td></td>" or "<th></th>"). The
          // min keeps the room at zero, not wrapped, if the tags pushed the HTML past the cap.
          const std::string_view text = v ? CellTextView(*v, book->date1904, scratch) : std::string_view();
          // A shared text is stored once but shown in every cell that names
          // it.
          if (EscapedSize(text) + 9 > kMaxPreviewHTMLBytes - std::min(p.html.size(), kMaxPreviewHTMLBytes)) {
            return Fail(fmt::format("Excel preview is larger than {} MiB", kMaxPreviewHTMLBytes >> 20));
          }
          // The sheet's first row is written as header cells.
          p.html += r == 1 ? "<th>" : "<td>";
          AppendEscapedHTML(p.html, text);
          p.html += r == 1 ? "</th>" : "</td>";
        }
        p.html += "</tr>";
      }
      p.html += "</table></div>";
    } else {
      p.html += "<p class=\"empty\">Empty sheet</p>";
    }
    p.html += "</section>";
  }
  // The HTML stays empty only when the book has no sheets or every shown one is hidden.
  if (p.html.empty()) p.html = "<p class=\"empty\">No visible sheets</p>";
  return p;
}

// Cuts paragraphs to their first `units` UTF-16 code units together,
// between whole characters, a cut paragraph losing its trailing white space
// (or itself, when nothing else is left); true when anything is cut.
bool CutParagraphs(std::vector<std::string>& paragraphs, size_t units) {
  // Spends the budget one character at a time, a character costing its UTF-16 length. With units 3
  // and ["ab", "c😀"], "ab" leaves 1 and "c" leaves 0. The emoji needs 2, so the cut leaves ["ab",
  // "c"] and returns true.
  for (size_t k = 0; k < paragraphs.size(); ++k) {
    std::string& text = paragraphs[k];
    size_t at = 0;
    while (at < text.size()) {
      const size_t length = jsutil::DecodeAt(text, at).length;
      const size_t n = jsutil::Len(std::string_view(text).substr(at, length));
      if (n > units) break;
      units -= n;
      at += length;
    }
    // This paragraph fit whole, so the next one is tried with what is left.
    if (at == text.size()) continue;
    text = jsutil::TrimJS(std::string_view(text).substr(0, at));
    // Everything after the cut paragraph is dropped, and the cut paragraph is dropped too when
    // trimming empties it.
    paragraphs.resize(text.empty() ? k : k + 1);
    return true;
  }
  return false;
}

Result<Preview> RenderPowerPoint(std::string_view data) {
  auto zip = OpenZip(data);
  if (!zip) return Fail(zip.error());
  const std::vector<NumberedPart> slides = NumberedParts(*zip, kSlidePartPattern);
  // Truncated from the start when the deck holds more slides than the preview shows.
  Preview p{"powerpoint", {}, slides.size() > kPreviewSlides};
  for (size_t i = 0; i < slides.size() && i < kPreviewSlides; ++i) {
    // A slide is read as it inflates and only the text it shows is kept, and
    // one unit more to tell whether it shows all of it.
    SlideTextReader reader(kPreviewSlideTextUnits + 1, nullptr, SlideTextReader::Form::kParagraphs);
    const Status read = zip->ReadChunks(slides[i].name, [&](std::string_view chunk) { return reader.Feed(chunk); });
    // One unreadable slide fails the whole preview.
    if (!read) return Fail(read.error());
    // A run or paragraph still open when the part ends gives no text.
    reader.Finish();
    std::vector<std::string> paragraphs = reader.TakeParagraphs();
    // The reader kept one unit more than the budget, so the cut reports true exactly when the
    // slide holds more text than is shown.
    if (CutParagraphs(paragraphs, kPreviewSlideTextUnits)) p.truncated = true;
    // The number shown is the slide's position in the list, starting at 1.
    p.html += "<section class=\"slide\"><div class=\"slide-no\">" + std::to_string(i + 1) + "</div>";
    if (paragraphs.empty()) {
      p.html += "<h2 class=\"empty\">Untitled slide</h2>";
    } else {
      p.html += "<h2>" + EscapeHTML(paragraphs[0]) + "</h2>";
      for (size_t k = 1; k < paragraphs.size(); ++k) p.html += "<p>" + EscapeHTML(paragraphs[k]) + "</p>";
    }
    p.html += "</section>";
  }
  if (slides.empty()) p.html = "<p class=\"empty\">No slides</p>";
  return p;
}

}  // namespace

std::string KindFor(std::string_view filename) {
  const size_t dot = filename.rfind('.');
  // Without a dot the whole name is taken as the extension. "Report.XLSX" gives "xlsx" and so
  // "excel"; "a.tar.docx" gives "docx".
  const std::string ext = jsutil::ASCIILower(dot == std::string_view::npos ? filename : filename.substr(dot + 1));
  if (ext == "docx") return "word";
  if (ext == "pptx") return "powerpoint";
  if (ext == "xlsx" || ext == "xlsm") return "excel";
  return "";
}

Result<Preview> Render(std::string_view kind, std::string_view data) {
  if (kind == "word") return RenderWord(data);
  if (kind == "excel") return RenderExcel(data);
  if (kind == "powerpoint") return RenderPowerPoint(data);
  return Fail("unsupported preview kind");
}

std::string EscapeHTML(std::string_view text) {
  std::string out;
  // The reservation is a lower bound; escaping only lengthens the text.
  out.reserve(text.size());
  AppendEscapedHTML(out, text);
  return out;
}

std::string PreviewCellText(const CellValue& value, bool date1904) {
  switch (value.kind) {
    case CellKind::kString:
    case CellKind::kRichText:
      return std::string(value.str);
    case CellKind::kNumber:
      return jsutil::NumberString(value.num);
    case CellKind::kBool:
      // Any number other than exactly 1 reads as false.
      return value.num == 1 ? "true" : "false";
    case CellKind::kDate: {
      auto t = ExcelSerialToTime(date1904, value.num);
      // A plain date cell keeps only the "YYYY-MM-DD" head of its ISO text. A serial that does not
      // convert gives an empty text.
      return t ? jsutil::ISO(*t).substr(0, 10) : std::string();
    }
    case CellKind::kError:
      return std::string(value.err());
    case CellKind::kFormula: {
      const std::optional<CellValue> result = value.result();
      if (!result) return {};
      if (result->kind == CellKind::kDate) {
        auto t = ExcelSerialToTime(date1904, result->num);
        return t ? JSDateString(*t) : std::string("Invalid Date");
      }
      // Error results of formulas show this fixed text, not the error code. Other results are
      // formatted by their own kind.
      if (result->kind == CellKind::kError) return "[object Object]";
      return PreviewCellText(*result, date1904);
    }
  }
  return {};
}

std::string JSDateString(jsutil::Time t) {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Whole seconds, rounded down as the script language's fields are.
  const auto ms = t.time_since_epoch().count();
  // Floor division for negative times: ms = -1 gives (-1 - 999) / 1000 = -1, the second before the
  // epoch, where plain division would give 0.
  const std::time_t secs = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  std::tm tm{};
  localtime_r(&secs, &tm);
  const long offset = tm.tm_gmtoff;
  // tm_gmtoff is seconds east of UTC. An offset of -19800 gives 330 minutes and prints "GMT-0530".
  const long abs_min = (offset < 0 ? -offset : offset) / 60;
  char buf[128];
  std::snprintf(buf, sizeof buf, "%s %s %02d %04d %02d:%02d:%02d GMT%c%02ld%02ld (%s)", kDays[tm.tm_wday],
                kMonths[tm.tm_mon], tm.tm_mday, tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec,
                offset < 0 ? '-' : '+', abs_min / 60, abs_min % 60, tm.tm_zone ? tm.tm_zone : "");
  return buf;
}

}  // namespace nuvra::office
