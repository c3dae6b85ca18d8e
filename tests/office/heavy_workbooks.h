// Workbooks that are small on disk but large once read, for tests of how
// much the readers keep. Built at test time from the standard library and
// the test zip writer.
#pragma once

#include <cstddef>
#include <string>

namespace nuvra::office::testing {

// An XLSX package with one sheet ("Sheet1") whose rows of 50 cells hold
// `cells` formula cells in all, each <c t="str"><f>1</f><v>7</v></c> (a
// last shorter row takes the rest). FormulaWorkbook(5'000'000) is a few
// hundred KB that inflate to a sheet part of about 170 MB.
std::string FormulaWorkbook(size_t cells);

}  // namespace nuvra::office::testing
