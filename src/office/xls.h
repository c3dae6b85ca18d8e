// Text of legacy Excel workbooks: the BIFF5 (Excel 5.0 and 95) and BIFF8
// (Excel 97-2003) record streams inside an OLE compound file. Every
// worksheet becomes one block: its name, then one line per row with the
// row's cell texts separated by tabs. Numbers print as the front end's script
// language prints them; date-formatted numbers print as the ISO text of the
// local date and time they stand for.
//
// Pure functions of the caller's bytes, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "apperr/error.h"

namespace nuvra::base {
class Context;
}

namespace nuvra::office {

// What a caller keeps of a workbook's text, and the context its read
// belongs to. Once the rows read so far give the caller's max_units UTF-16
// code units, the Excel readers stop keeping (and, where they can, reading)
// cells of later rows and sheets: the text they return then begins with
// the workbook's first max_units code units and may end anywhere after
// them. A context that ends stops the read with the context's error.
struct ExcelTextLimits {
  size_t max_units = std::numeric_limits<size_t>::max();
  const base::Context* ctx = nullptr;
  // When set, receives how many record headers the legacy reader read, the
  // measure of its work.
  uint64_t* records_read = nullptr;
};

// What one workbook may expand to. Ordinary large workbooks stay well below
// (a full Excel 97 sheet of 65,536 rows by 20 columns is 1.3 million cells);
// the bounds keep a crafted one (a long shared string named by every cell,
// a sheet named by thousands of sheet records, a stream of empty records)
// well under 1 GiB and a few seconds. Past them the read fails with
// "Workbook has more than 5000000 cells", "Workbook has more than 67108864
// records" or "Workbook text is larger than 128 MiB".
inline constexpr uint64_t kMaxXlsCells = 5'000'000;            // cell records and shared strings
inline constexpr uint64_t kMaxXlsRecords = uint64_t{1} << 26;      // records read, globals and sheets
inline constexpr uint64_t kMaxXlsTextBytes = uint64_t{128} << 20;  // shared strings, and the text

// The workbook's worksheets (hidden ones included; macro sheets, charts and
// modules left out), each as "name\nrow\nrow", joined by an empty line;
// sheets without cells give nothing. Errors: the compound-file reader's,
// "Can't find workbook in OLE2 compound document", "Expected BOF record",
// "Unsupported Excel version (only Excel 95 and later are supported)",
// "Workbook is encrypted", "Malformed Excel workbook: ..." for strings
// that run out of their records, and the bounds above. Every record is
// read once at most: sheet records that name one position, or a position
// inside records already read, share what was read.
Result<std::string> XLSText(std::string_view data);
Result<std::string> XLSText(std::string_view data, const ExcelTextLimits& limits);

// Whether a number-format code formats dates: once quoted passages, escaped
// and padding characters, separators and bracketed parts are removed, it
// holds more date letters (y, m, d, h, s) than digit placeholders (0 # ?).
bool IsDateFormatString(std::string_view code);

}  // namespace nuvra::office
