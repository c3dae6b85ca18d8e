// Text of legacy Excel workbooks: the BIFF5 (Excel 5.0 and 95) and BIFF8
// (Excel 97-2003) record streams inside an OLE compound file. Every
// worksheet becomes one block: its name, then one line per row with the
// row's cell texts separated by tabs. Numbers print as the front end's script
// language prints them; date-formatted numbers print as the ISO text of the
// local date and time they stand for.
//
// Pure functions of the caller's bytes, safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "apperr/error.h"

namespace nuvra::office {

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
// that run out of their records, and the bounds above. Sheet records that
// name one position read its records once.
Result<std::string> XLSText(std::string_view data);

// Whether a number-format code formats dates: once quoted passages, escaped
// and padding characters, separators and bracketed parts are removed, it
// holds more date letters (y, m, d, h, s) than digit placeholders (0 # ?).
bool IsDateFormatString(std::string_view code);

}  // namespace nuvra::office
