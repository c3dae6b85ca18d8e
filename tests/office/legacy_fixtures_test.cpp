// The legacy Excel and Word readers on files written by LibreOffice,
// against the text LibreOffice itself exports for the same files
// (tests/fixtures/office/make_legacy_fixtures.sh).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <ctime>
#include <map>
#include <sstream>

#include "jsutil/date.h"
#include "jsutil/number.h"
#include "office/doc.h"
#include "office/test_support.h"
#include "office/xls.h"
#include "testutil/testutil.h"

namespace nuvra::office {
namespace {

using testing::Fixture;
using testing::LocalZone;

std::vector<std::string> Split(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::string field;
  std::istringstream in(text);
  while (std::getline(in, field, sep)) out.push_back(field);
  return out;
}

using Rows = std::vector<std::vector<std::string>>;

// LibreOffice shows cells as their formats print them; this is the text our
// reader gives for the same value: a date and time in the local zone as ISO
// text, an error by its BIFF code, a number in the script language's form.
std::string AsOurs(const std::string& shown) {
  std::tm tm{};
  if (shown.size() == 19 && strptime(shown.c_str(), "%Y-%m-%d %H:%M:%S", &tm)) {
    tm.tm_isdst = -1;
    return jsutil::ISO(jsutil::Time(std::chrono::seconds(std::mktime(&tm))));
  }
  if (shown == "#DIV/0!") return "7";
  // A number, perhaps shown rounded or as "1E+021": compared by value.
  char* end = nullptr;
  const double v = std::strtod(shown.c_str(), &end);
  if (!shown.empty() && end && *end == '\0') return "number:" + jsutil::NumberString(v);
  return shown;
}

bool SameCell(const std::string& ours, const std::string& expected) {
  if (!expected.starts_with("number:")) return ours == expected;
  const double want = std::strtod(expected.c_str() + 7, nullptr);
  const double got = std::strtod(ours.c_str(), nullptr);
  return std::fabs(got - want) <= 1e-9 * std::fabs(want);
}

// One sheet's LibreOffice export: its non-empty cells row by row, rows
// without any left out.
Rows LibreOfficeRows(const std::string& tsv) {
  Rows rows;
  for (const std::string& line : Split(tsv, '\n')) {
    std::vector<std::string> cells;
    for (const std::string& cell : Split(line, '\t')) {
      if (!cell.empty()) cells.push_back(AsOurs(cell));
    }
    if (!cells.empty()) rows.push_back(cells);
  }
  return rows;
}

void ExpectWorkbookMatchesLibreOffice() {
  auto text = XLSText(Fixture("workbook.xls"));
  ASSERT_TRUE(text) << text.error().message();
  // Blocks in workbook order; the empty sheet gives none.
  const std::vector<std::string> sheets = {"Parts", "Hidden", "\xC3\x9C" "bersicht \xCE\xA9"};
  size_t start = 0;
  for (size_t s = 0; s < sheets.size(); ++s) {
    const size_t end = s + 1 < sheets.size() ? text->find("\n\n" + sheets[s + 1] + "\n", start) : text->size();
    ASSERT_NE(end, std::string::npos) << sheets[s + 1];
    const std::vector<std::string> lines = Split(text->substr(start, end - start), '\n');
    start = end + 2;
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], sheets[s]);
    const Rows want = LibreOfficeRows(Fixture("workbook." + sheets[s] + ".lo.tsv"));
    ASSERT_EQ(lines.size() - 1, want.size()) << sheets[s];
    for (size_t r = 0; r < want.size(); ++r) {
      const std::vector<std::string> got = Split(lines[r + 1], '\t');
      ASSERT_EQ(got.size(), want[r].size()) << sheets[s] << " row " << r << ": " << lines[r + 1];
      for (size_t c = 0; c < got.size(); ++c) {
        EXPECT_TRUE(SameCell(got[c], want[r][c])) << sheets[s] << " " << r << "," << c << ": " << got[c] << " vs " << want[r][c];
      }
    }
  }
}

TEST(LegacyFixtures, WorkbookMatchesLibreOfficeInUTC) {
  LocalZone zone("UTC");
  ExpectWorkbookMatchesLibreOffice();
  auto text = XLSText(Fixture("workbook.xls"));
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("\nBolt\t12\t0.1\t2023-03-15T00:00:00.000Z\tBolt-12\t"), std::string::npos);
}

TEST(LegacyFixtures, WorkbookMatchesLibreOfficeInBerlin) {
  LocalZone zone("Europe/Berlin");
  ExpectWorkbookMatchesLibreOffice();
  auto text = XLSText(Fixture("workbook.xls"));
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("\t2023-03-14T23:00:00.000Z\t"), std::string::npos);
}

// filterUnicode's punctuation, as our text has it.
std::string PlainPunctuation(std::string s) {
  const std::pair<const char*, const char*> map[] = {
      {"\xE2\x80\x93", "-"}, {"\xE2\x80\x94", "-"}, {"\xE2\x80\x9C", "\""}, {"\xE2\x80\x9D", "\""},
      {"\xE2\x80\x98", "'"}, {"\xE2\x80\x99", "'"}, {"\xEF\xBB\xBF", ""}};
  for (const auto& [from, to] : map) {
    for (size_t at; (at = s.find(from)) != std::string::npos;) s.replace(at, std::strlen(from), to);
  }
  return s;
}

std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

TEST(LegacyFixtures, DocumentMatchesLibreOffice) {
  auto text = DocBodyText(Fixture("body.doc"));
  ASSERT_TRUE(text) << text.error().message();
  // LibreOffice's text export keeps tracked deletions as text; the reader
  // leaves them out.
  std::string lo = PlainPunctuation(Fixture("body.lo.txt"));
  const size_t deleted = lo.find("deleted words");
  ASSERT_NE(deleted, std::string::npos);
  lo.erase(deleted, std::strlen("deleted words"));
  EXPECT_EQ(Words(*text), Words(lo));

  // Paragraphs end in a line feed, cells in a tab, rows in a tab and a line
  // feed, also in the fourteen-column table whose row ends live in the
  // Data stream.
  EXPECT_NE(text->find("Tracked change stays.\n"), std::string::npos);
  EXPECT_NE(text->find("\nA1\tB1\t\nA2 \xC3\xA9\tB2\t\nBetween tables.\n"), std::string::npos);
  for (int r = 1; r <= 3; ++r) {
    std::string row = "\n";
    for (int c = 1; c <= 14; ++c) row += "r" + std::to_string(r) + "c" + std::to_string(c) + "\t";
    EXPECT_NE(text->find(row + "\n"), std::string::npos) << row;
  }
  EXPECT_TRUE(text->starts_with("Gr\xC3\xBC\xC3\x9F" "e aus K\xC3\xB6ln - \"quoted\" and 'single' - "));
}

TEST(LegacyFixtures, EarlierSamplesStillRead) {
  auto doc = DocBodyText(Fixture("sample.doc"));
  ASSERT_TRUE(doc) << doc.error().message();
  EXPECT_NE(doc->find("A1\tB1\t\nA2\tB2\t\n"), std::string::npos);
  EXPECT_EQ(doc->find("removed words"), std::string::npos);
  auto xls = XLSText(Fixture("sample.xls"));
  ASSERT_TRUE(xls) << xls.error().message();
  EXPECT_EQ(*xls, "Sheet1\nName\t42");
}

}  // namespace
}  // namespace nuvra::office
