#include "office/heavy_workbooks.h"

#include <vector>

#include "office/zip_writer.h"

namespace nuvra::office::testing {

std::string FormulaWorkbook(size_t cells) {
  constexpr size_t kPerRow = 50;
  const std::string main = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
  const std::string cell = R"(<c t="str"><f>1</f><v>7</v></c>)";
  std::string full_row = "<row>";
  for (size_t i = 0; i < kPerRow; ++i) full_row += cell;
  full_row += "</row>";
  std::string sheet = "<worksheet xmlns=\"" + main + "\"><sheetData>";
  sheet.reserve(sheet.size() + (cells / kPerRow + 1) * full_row.size() + 64);
  for (size_t i = 0; i < cells / kPerRow; ++i) sheet += full_row;
  if (const size_t rest = cells % kPerRow; rest > 0) {
    sheet += "<row>";
    for (size_t i = 0; i < rest; ++i) sheet += cell;
    sheet += "</row>";
  }
  sheet += "</sheetData></worksheet>";
  const std::string workbook =
      "<workbook xmlns=\"" + main +
      "\" xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\">"
      "<sheets><sheet name=\"Sheet1\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>";
  const std::string rels =
      "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
      "<Relationship Id=\"rId1\" Target=\"worksheets/sheet1.xml\"/></Relationships>";
  std::vector<ZipEntry> entries;
  entries.emplace_back("xl/workbook.xml", workbook);
  entries.emplace_back("xl/_rels/workbook.xml.rels", rels);
  entries.emplace_back("xl/worksheets/sheet1.xml", std::move(sheet));
  return MakeZip(entries);
}

}  // namespace nuvra::office::testing
