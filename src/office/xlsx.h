// XLSX workbooks (SpreadsheetML in an OOXML package): a typed cell model
// of every readable worksheet, read by the Excel preview, and the plain
// text of the workbook for indexing.
//
// Pure functions of the caller's bytes; the date-format tables are constant.
// Safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apperr/error.h"
#include "jsutil/date.h"
#include "office/text_util.h"
#include "office/xls.h"

namespace nuvra::office {

enum class CellKind : uint8_t {
  kString = 1,    // a shared string without runs, a formula string or an inline string
  kNumber = 2,    // a number in a style that is not a date format
  kBool = 3,      // num is 1 for true, 0 for false
  kDate = 4,      // a number in a date-formatted style; num is the serial
  kError = 5,     // err() holds the error text (#DIV/0!)
  kFormula = 6,   // result() holds the cached value, or nothing
  kRichText = 7,  // a shared string with formatted runs
};

// A cell's value, small enough to hold millions: a formula's cached value
// is kept inline (its kind, text and number), not as a value of its own.
// Texts are views of the book's text storage (XlsxBook::texts): a shared
// string named by many cells, or copied over a merged range, is held once.
// A value read from a book is valid while any copy of that book lives.
struct CellValue {
  CellKind kind = CellKind::kString;
  // Formulas: the kind of the cached value; kFormula when there is none.
  CellKind result_kind = CellKind::kFormula;
  // The text of a string or rich-text value, the error text of an error
  // value (of the cached value, for a formula).
  std::string_view str;
  double num = 0;  // numbers, dates and booleans (of the cached value, for a formula)

  std::string_view err() const { return str; }
  // A formula's cached value as a value of its own; nullopt for a formula
  // without one and for every other kind.
  std::optional<CellValue> result() const {
    if (kind != CellKind::kFormula || result_kind == CellKind::kFormula) return std::nullopt;
    return CellValue{result_kind, CellKind::kFormula, str, num};
  }
};

struct XlsxCell {
  int64_t col = 0;  // 1-based
  CellValue value;
};

struct XlsxSheet {
  std::string name;
  bool hidden = false;
  // Row number to that row's cells, sorted by column (document order
  // within one column).
  std::map<int64_t, std::vector<XlsxCell>> rows;
  int64_t row_count = 0;  // greatest row number of any row or cell element
  int64_t col_count = 0;  // greatest column over the rows that hold values
  // Some row holds a value cell (also when a window keeps none of them).
  bool has_values = false;
};

struct XlsxBook {
  std::vector<XlsxSheet> sheets;  // readable worksheets in workbook order
  bool date1904 = false;
  std::shared_ptr<const TextArena> texts;  // what the cells' texts view
};

// Columns beyond this one (XFD) are not part of a worksheet; cells that
// claim them, or column 0, are left out.
inline constexpr int64_t kMaxXlsxColumn = 16384;

// What one workbook may expand to. Ordinary large workbooks stay well below
// (100,000 rows of 10 columns are a million cells and a few MB of text);
// the bounds keep the cell model (about 40 bytes a cell), the texts and the
// text of a crafted one (a long shared string named by every cell, millions
// of empty cells from a small zip) well under 1 GiB. Past either the read
// fails with "Workbook has more than 5000000 cells" or "Workbook text is
// larger than 128 MiB".
inline constexpr uint64_t kMaxXlsxCells = 5'000'000;           // cell elements and shared strings
inline constexpr uint64_t kMaxXlsxTextBytes = uint64_t{128} << 20;  // stored texts, and the text of XlsxText

// Reads the workbook. Fails on an unreadable archive, "Corrupted zip or bug:
// expected xl/workbook.xml" when the workbook part is missing, the XML
// error of a malformed workbook part, or when the workbook passes
// kMaxXlsxCells or kMaxXlsxTextBytes; every other part that is missing or
// malformed counts as empty. A part named by several sheets is read once.
Result<XlsxBook> ReadXLSX(std::string_view data);

// What the Excel preview shows of a workbook: the first `sheets` sheet
// positions, and of each rows 1..rows and columns 1..cols.
struct XlsxWindow {
  size_t sheets = 0;
  int64_t rows = 0;
  int64_t cols = 0;
};

// ReadXLSX for a preview: the book's sheets up to position window.sheets
// (one more when there is one, so a caller sees that more follow). Visible
// sheets among the first window.sheets hold the cells of the window only,
// with row_count, col_count and has_values as ReadXLSX gives them; hidden
// ones and the one after them are read only to see that they are readable,
// and hold no cells.
Result<XlsxBook> ReadXLSXWindow(std::string_view data, const XlsxWindow& window);

// Every sheet (hidden ones included) with at least one non-empty line, as
// its name, a line feed and its rows (cells tab-separated from column 1,
// trimmed), blocks joined by an empty line. Fails as ReadXLSX does, and
// when the text would pass kMaxXlsxTextBytes. With limits, sheets and rows
// past what the caller keeps are not kept (see ExcelTextLimits).
Result<std::string> XlsxText(std::string_view data);
Result<std::string> XlsxText(std::string_view data, const ExcelTextLimits& limits);

// The instant of a date serial, in UTC, without the 1900 leap-year
// correction; nullopt when the serial is not a finite date the script
// language can represent.
std::optional<jsutil::Time> ExcelSerialToTime(bool date1904, double serial);

// A cell's text for indexing: strings as they are, numbers in the script
// language's form, booleans "true"/"false", dates as ISO text, errors
// empty, formulas by their cached value ("[object Object]" for an error).
std::string TextForExtraction(const CellValue& value, bool date1904);

// The row of a cell reference: from its first digit to its end as a
// decimal integer; 0 without a digit or when that is not an integer.
int64_t RowIndex(std::string_view ref);

// The column of a cell reference: its leading capital letters in base 26
// (A is 1, AA 27); 0 when it does not start with one. Saturates above
// kMaxXlsxColumn.
int64_t ColumnIndex(std::string_view ref);

}  // namespace nuvra::office
