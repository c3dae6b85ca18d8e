// The office readers on real files written by LibreOffice, checked against
// what independent readers (python3-olefile, unzip) found in them when they
// were made; see tests/fixtures/office/README.md.
#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <sstream>

#include "jsutil/date.h"
#include "office/ole.h"
#include "office/ooxml_props.h"
#include "office/ooxml_text.h"
#include "office/test_support.h"
#include "testutil/testutil.h"

namespace nuvra::office {
namespace {

using testing::Fixture;
using testing::LocalZone;

// One line of expected.tsv: the fixture file, which reader it checks (summary, core or dop), the
// author and the creation time as the independent reader printed it.
struct ExpectedRow {
  std::string file, source, author, created;
};

// Fields are split on tabs, and a line with fewer fields leaves the rest empty. A trailing newline
// adds no row, because getline fails at the end of input.
std::vector<ExpectedRow> Expected() {
  std::vector<ExpectedRow> rows;
  std::istringstream in(Fixture("expected.tsv"));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    ExpectedRow r;
    std::getline(fields, r.file, '\t');
    std::getline(fields, r.source, '\t');
    std::getline(fields, r.author, '\t');
    std::getline(fields, r.created, '\t');
    rows.push_back(r);
  }
  return rows;
}

// "2021-06-15T09:30:00Z" as toISOString prints it.
std::string WithMilliseconds(std::string iso) {
  // Only a 20-character UTC stamp without a fraction gains ".000" before its Z at index 19, so
  // "2021-06-15T09:30:00Z" becomes "2021-06-15T09:30:00.000Z". Any other string passes through
  // unchanged.
  if (iso.size() == 20 && iso.back() == 'Z') iso.insert(19, ".000");
  return iso;
}

// Zones whose offsets on the fixtures' dates are known: the DOP stores local
// wall time, so the instant depends on the zone.
struct Zone {
  const char* tz;
  std::string dop_instant;  // sample.doc's dttmCreated (2021-06-15 09:30 local)
};
// Berlin is two hours ahead of UTC on that date, so 09:30 local wall time is 07:30Z.
const Zone kZones[] = {{"UTC", "2021-06-15T09:30:00.000Z"}, {"Europe/Berlin", "2021-06-15T07:30:00.000Z"}};

// Keeps the other tests from passing vacuously if rows are lost or gained.
TEST(OfficeFixtures, ExpectedTableCoversEveryOutput) { EXPECT_EQ(Expected().size(), 7u); }

// Summary information stores instants, so the expected value is the same in both zones.
TEST(OfficeFixtures, SummaryInformationMatchesOlefile) {
  for (const Zone& zone : kZones) {
    LocalZone tz(zone.tz);
    for (const auto& row : Expected()) {
      if (row.source != "summary") continue;
      auto info = ReadSummaryInfo(Fixture(row.file));
      ASSERT_TRUE(info) << row.file << ": " << info.error().message();
      EXPECT_EQ(info->author, row.author) << row.file;
      ASSERT_TRUE(info->created) << row.file;
      EXPECT_EQ(jsutil::ISO(*info->created), row.created) << row.file << " " << zone.tz;
    }
  }
}

// The DOP holds local wall time, so the instant moves with the zone while the wall time stays
// fixed.
TEST(OfficeFixtures, WordDopCreationDateIsLocalWallTime) {
  const auto rows = Expected();
  auto dop = std::find_if(rows.begin(), rows.end(), [](const ExpectedRow& r) { return r.source == "dop"; });
  ASSERT_NE(dop, rows.end());
  ASSERT_EQ(dop->created, "2021-06-15 09:30");  // the instants below assume this wall time
  const std::string doc = Fixture(dop->file);
  for (const Zone& zone : kZones) {
    LocalZone tz(zone.tz);
    auto created = DocCreated(doc);
    ASSERT_TRUE(created) << zone.tz;
    EXPECT_EQ(jsutil::ISO(*created), zone.dop_instant) << zone.tz;
  }
}

// Core properties carry UTC stamps without milliseconds, which WithMilliseconds aligns with what
// ISO prints.
TEST(OfficeFixtures, CorePropertiesMatchUnzip) {
  for (const Zone& zone : kZones) {
    LocalZone tz(zone.tz);
    for (const auto& row : Expected()) {
      if (row.source != "core") continue;
      auto props = ReadCoreProps(Fixture(row.file));
      ASSERT_TRUE(props) << row.file;
      EXPECT_EQ(props->creator, row.author) << row.file;
      ASSERT_TRUE(props->created) << row.file;
      EXPECT_EQ(jsutil::ISO(*props->created), WithMilliseconds(row.created)) << row.file << " " << zone.tz;
    }
  }
}

// Each reader rejects the other family's container with its own error, rather than returning
// partial data.
TEST(OfficeFixtures, EachFamilyRefusesTheOther) {
  for (const char* name : {"sample.docx", "sample.xlsx", "sample.pptx"}) {
    auto info = ReadSummaryInfo(Fixture(name));
    ASSERT_FALSE(info) << name;
    EXPECT_EQ(info.error().message(), "ole: not a compound file");
    EXPECT_EQ(DocCreated(Fixture(name)), std::nullopt);
  }
  for (const char* name : {"sample.doc", "sample.xls", "sample.ppt"}) {
    EXPECT_FALSE(ReadCoreProps(Fixture(name))) << name;
    auto text = DocxRawText(Fixture(name));
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().message(), "zip: not a valid zip file");
  }
  // Only Word files carry a DOP.
  EXPECT_EQ(DocCreated(Fixture("sample.xls")), std::nullopt);
  EXPECT_EQ(DocCreated(Fixture("sample.ppt")), std::nullopt);
}

// A Word file has exactly one of the two table streams, so the count of the pair must be one.
TEST(OfficeFixtures, LegacyStreamsAreFound) {
  auto doc = ReadOLEStreams(Fixture("sample.doc"), {"WordDocument", "0Table", "1Table"});
  ASSERT_TRUE(doc);
  EXPECT_TRUE(doc->contains("WordDocument"));
  EXPECT_EQ(doc->contains("0Table") + doc->contains("1Table"), 1);
  auto xls = ReadOLEStreams(Fixture("sample.xls"), {"Workbook", "Book"});
  ASSERT_TRUE(xls);
  EXPECT_EQ(xls->count("Workbook"), 1u);
  EXPECT_GT(xls->at("Workbook").size(), 100u);
  // Both spellings of the summary stream are asked for, to show how the reader matches the U+0005
  // prefix.
  auto ppt = ReadOLEStreams(Fixture("sample.ppt"), {"PowerPoint Document", "\005SummaryInformation", "SummaryInformation"});
  ASSERT_TRUE(ppt);
  // Only the wanted name is stripped of U+0005: "SummaryInformation" does
  // not find "\005SummaryInformation".
  EXPECT_EQ(ppt->size(), 2u);
  EXPECT_GT(ppt->at("\005SummaryInformation").size(), 4096u);  // a regular-sector stream (thumbnail inside)
}

// Raw text must match the stored extraction byte for byte.
TEST(OfficeFixtures, DocxTextMatchesExpected) {
  auto text = DocxRawText(Fixture("sample.docx"));
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, Fixture("sample.docx.txt"));
}

// The expected file holds one returned string per line, in order.
TEST(OfficeFixtures, PptxTextMatchesExpected) {
  auto texts = PptxText(Fixture("sample.pptx"));
  ASSERT_TRUE(texts) << texts.error().message();
  std::vector<std::string> expected;
  std::istringstream in(Fixture("sample.pptx.txt"));
  for (std::string line; std::getline(in, line);) expected.push_back(line);
  EXPECT_EQ(*texts, expected);
}

}  // namespace
}  // namespace nuvra::office
