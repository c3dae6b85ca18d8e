// Text of legacy Excel workbooks: the BIFF5 (Excel 5.0 and 95) and BIFF8
// (Excel 97-2003) record streams inside an OLE compound file. Every
// worksheet becomes one block: its name, then one line per row with the
// row's cell texts separated by tabs. Numbers print as the front end's script
// language prints them; date-formatted numbers print as the ISO text of the
// local date and time they stand for.
//
// Pure functions of the caller's bytes, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "apperr/error.h"

namespace nuvra::office {

// The workbook's worksheets (hidden ones included; macro sheets, charts and
// modules left out), each as "name\nrow\nrow", joined by an empty line;
// sheets without cells give nothing. Errors: the compound-file reader's,
// "Can't find workbook in OLE2 compound document", "Expected BOF record",
// "Unsupported Excel version (only Excel 95 and later are supported)",
// "Workbook is encrypted", and "Malformed Excel workbook: ..." for strings
// that run out of their records.
Result<std::string> XLSText(std::string_view data);

// Whether a number-format code formats dates: once quoted passages, escaped
// and padding characters, separators and bracketed parts are removed, it
// holds more date letters (y, m, d, h, s) than digit placeholders (0 # ?).
bool IsDateFormatString(std::string_view code);

}  // namespace nuvra::office
