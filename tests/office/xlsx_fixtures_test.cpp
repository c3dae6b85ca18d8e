// The XLSX reader and the Excel and PowerPoint previews on files written by
// LibreOffice (tests/fixtures/office/make_legacy_fixtures.sh), against
// committed goldens, and the same workbook read from its .xls and .xlsx
// forms.
#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <sstream>

#include "office/preview.h"
#include "office/test_support.h"
#include "office/xls.h"
#include "office/xlsx.h"
#include "testutil/testutil.h"

namespace nuvra::office {
namespace {

using testing::Fixture;
using testing::LocalZone;

TEST(XlsxFixtures, TextMatchesGoldens) {
  for (const char* name : {"workbook.xlsx", "workbook1904.xlsx"}) {
    auto text = XlsxText(Fixture(name));
    ASSERT_TRUE(text) << name << ": " << text.error().message();
    EXPECT_EQ(*text, Fixture(std::string(name) + ".txt")) << name;
  }
}

TEST(XlsxFixtures, TextDoesNotDependOnTheLocalZone) {
  LocalZone zone("Europe/Berlin");
  auto text = XlsxText(Fixture("workbook.xlsx"));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, Fixture("workbook.xlsx.txt"));
}

TEST(XlsxFixtures, ExcelPreviewMatchesGolden) {
  {
    LocalZone zone("UTC");
    auto p = Render(KindFor("workbook.xlsx"), Fixture("workbook.xlsx"));
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->html, Fixture("workbook.xlsx.preview.html"));
    EXPECT_FALSE(p->truncated);
  }
  // A formula's date follows the local zone; a date cell stays the UTC day.
  LocalZone zone("Europe/Berlin");
  auto p = Render("excel", Fixture("workbook.xlsx"));
  ASSERT_TRUE(p);
  EXPECT_NE(p->html.find("<td>2023-03-15</td><td>Bolt-12</td><td>1.2</td><td>Thu Mar 16 2023 01:00:00 GMT+0100 (CET)</td>"),
            std::string::npos);
}

TEST(XlsxFixtures, PowerPointPreviewMatchesGolden) {
  auto p = Render(KindFor("sample.pptx"), Fixture("sample.pptx"));
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->html, Fixture("sample.pptx.preview.html"));
  EXPECT_FALSE(p->truncated);
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The non-empty fields of a line.
std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string f; std::getline(in, f, '\t');) {
    if (!f.empty()) out.push_back(f);
  }
  return out;
}

// The two readers differ where their Parts say so: the legacy reader gives
// no field to a missing cell and an error's BIFF code, the XLSX reader one
// empty slot per column and "[object Object]" for a formula's error. Cached
// formula numbers may be written rounded in the XML.
bool SameCell(const std::string& xls, const std::string& xlsx) {
  if (xls == xlsx) return true;
  if (xls == "7" && xlsx == "[object Object]") return true;
  char* e1 = nullptr;
  char* e2 = nullptr;
  const double a = std::strtod(xls.c_str(), &e1), b = std::strtod(xlsx.c_str(), &e2);
  return *e1 == '\0' && *e2 == '\0' && std::fabs(a - b) <= 1e-12 * std::fabs(a);
}

TEST(XlsxFixtures, SameWorkbookAsXlsAndXlsx) {
  LocalZone zone("UTC");  // the legacy reader's dates are local, XLSX dates UTC
  auto xls = XLSText(Fixture("workbook.xls"));
  auto xlsx = XlsxText(Fixture("workbook.xlsx"));
  ASSERT_TRUE(xls) << xls.error().message();
  ASSERT_TRUE(xlsx) << xlsx.error().message();
  const auto a = Lines(*xls), b = Lines(*xlsx);
  ASSERT_EQ(a.size(), b.size()) << *xls << "\n---\n" << *xlsx;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto fa = Fields(a[i]), fb = Fields(b[i]);
    ASSERT_EQ(fa.size(), fb.size()) << a[i] << " | " << b[i];
    for (size_t k = 0; k < fa.size(); ++k) EXPECT_TRUE(SameCell(fa[k], fb[k])) << fa[k] << " vs " << fb[k];
  }
  // The row with empty cells before its date: fields in one, slots in the other.
  EXPECT_NE(xls->find("\n<tag>\t1899-12-30T06:00:00.000Z\tneg\n"), std::string::npos);
  EXPECT_NE(xlsx->find("\n<tag>\t\t\t1899-12-30T06:00:00.000Z\tneg\n"), std::string::npos);
}

}  // namespace
}  // namespace nuvra::office
