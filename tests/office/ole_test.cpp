#include "office/ole.h"

#include <gtest/gtest.h>

#include <ctime>

#include "office/cfb_writer.h"
#include "office/codepage.h"
#include "office/test_support.h"
#include "testutil/testutil.h"

namespace nuvra::office {
namespace {

using namespace std::chrono;
using namespace std::string_literals;
using testing::CFBWriter;
using testing::FiletimeValue;
using testing::LocalZone;
using testing::Property;
using testing::PropertySet;
using testing::String8Value;
using testing::Utf16;

constexpr uint32_t kCodePage = 1, kAuthor = 4, kCreated = 12;
constexpr uint32_t kI2 = 2, kLPSTR = 30, kLPWSTR = 31, kFILETIME = 64;

std::string CodePageValue(uint16_t cp) { return std::string{static_cast<char>(cp & 0xFF), static_cast<char>(cp >> 8), 0, 0}; }

// FILETIME of an instant given as Unix seconds.
uint64_t Filetime(int64_t unix_seconds) { return 116444736000000000ULL + static_cast<uint64_t>(unix_seconds) * 10000000ULL; }

jsutil::Time At(sys_days day, hours h = hours(0), minutes m = minutes(0)) { return jsutil::Time(day + h + m); }

std::string OleWith(const std::string& summary) {
  CFBWriter w;
  w.AddStream("\x05SummaryInformation", summary);
  return w.Build().bytes;
}

TEST(ReadOLEStreams, MatchesRootStreamsByWantedNameAndSkipsNestedOnes) {
  CFBWriter w;
  w.AddStream("workbook", "wb");
  w.AddStream("SummaryInformation", "si");  // without its usual U+0005
  w.AddStream({"_VBA_PROJECT_CUR"}, "Book", "nested");
  w.AddStream("Other", "x");
  auto streams = ReadOLEStreams(w.Build().bytes, {"Workbook", "Book", "\x05SummaryInformation"});
  ASSERT_TRUE(streams) << streams.error().message();
  EXPECT_EQ(*streams, (OLEStreams{{"Workbook", "wb"}, {"\x05SummaryInformation", "si"}}));
}

TEST(ReadOLEStreams, LaterEntryWithTheSameKeyWins) {
  CFBWriter w;
  w.AddStream("WORKBOOK", "first");
  w.AddStream("Workbook", "second");  // same key; comes later in name order
  auto streams = ReadOLEStreams(w.Build().bytes, {"Workbook"});
  ASSERT_TRUE(streams);
  EXPECT_EQ(streams->at("Workbook"), "second");
}

TEST(ReadOLEStreams, PassesTheReaderErrorOn) {
  auto streams = ReadOLEStreams("not an OLE file at all", {"Workbook"});
  ASSERT_FALSE(streams);
  EXPECT_EQ(streams.error().message(), "ole: file too small");
}

struct SummaryCase {
  const char* name;
  std::vector<Property> props;
  std::string author;
  std::optional<jsutil::Time> created;
};

const std::vector<SummaryCase>& SummaryCases() {
  static const std::vector<SummaryCase> cases = {
      {"UTF16InLPSTR", {{kCodePage, kI2, CodePageValue(1200)}, {kAuthor, kLPSTR, String8Value(Utf16("Bob") + std::string(2, '\0'))}}, "Bob", {}},
      {"CP1252Euro", {{kCodePage, kI2, CodePageValue(1252)}, {kAuthor, kLPSTR, String8Value("\x80 5\0\0"s)}}, "\u20AC 5", {}},
      {"DefaultCodePageIs1252", {{kAuthor, kLPSTR, String8Value("Jos\xE9")}}, "Jos\u00E9", {}},
      {"UTF8CodePage", {{kCodePage, kI2, CodePageValue(65001)}, {kAuthor, kLPSTR, String8Value("Zo\xC3\xAB\0"s)}}, "Zo\u00EB", {}},
      {"InvalidUTF8BecomesReplacement", {{kCodePage, kI2, CodePageValue(65001)}, {kAuthor, kLPSTR, String8Value("a\xFF" "b")}}, "a\uFFFDb", {}},
      {"LPWSTR", {{kAuthor, kLPWSTR, std::string("\x03\0\0\0", 4) + Utf16("Ann") + std::string(2, '\0')}}, "Ann", {}},
      {"LPWSTRCountBeyondValue", {{kAuthor, kLPWSTR, std::string("\xFF\0\0\0", 4) + Utf16("Al") + "x"}}, "Alx", {}},  // value runs to the section end (padded)
      {"OtherTypeIsEmpty", {{kAuthor, kI2, CodePageValue(7)}}, "", {}},
      {"LastAuthorWins", {{kAuthor, kLPSTR, String8Value("first")}, {kAuthor, kLPSTR, String8Value("second")}}, "second", {}},
      {"Created", {{kCreated, kFILETIME, FiletimeValue(Filetime(1700000000) + 1234567)}}, "", jsutil::Time(seconds(1700000000) + milliseconds(123))},
      {"CreatedZero", {{kCreated, kFILETIME, FiletimeValue(0)}}, "", std::nullopt},
      {"CreatedBefore1970", {{kCreated, kFILETIME, FiletimeValue(Filetime(-86400))}}, "", std::nullopt},
      {"CreatedWrongType", {{kCreated, kLPSTR, FiletimeValue(Filetime(1700000000))}}, "", std::nullopt},
  };
  return cases;
}

class SummaryInfoTable : public ::testing::TestWithParam<SummaryCase> {};

TEST_P(SummaryInfoTable, ReadsAuthorAndCreated) {
  auto info = ReadSummaryInfo(OleWith(PropertySet(GetParam().props)));
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->author, GetParam().author);
  EXPECT_EQ(info->created, GetParam().created);
}

INSTANTIATE_TEST_SUITE_P(Cases, SummaryInfoTable, ::testing::ValuesIn(SummaryCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ReadSummaryInfo, ShortStreamHasNoSummaryInformation) {
  auto info = ReadSummaryInfo(OleWith(std::string(47, '\0')));
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().message(), "no SummaryInformation");
}

TEST(ReadSummaryInfo, MissingStreamHasNoSummaryInformation) {
  CFBWriter w;
  w.AddStream("WordDocument", "x");
  auto info = ReadSummaryInfo(w.Build().bytes);
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().message(), "no SummaryInformation");
}

TEST(ReadSummaryInfo, SectionOffsetPastTheStreamIsBadPropertySet) {
  std::string set = PropertySet({{kAuthor, kLPSTR, String8Value("x")}});
  set[44] = static_cast<char>(0xF0);
  set[45] = static_cast<char>(0xFF);
  auto info = ReadSummaryInfo(OleWith(set));
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().message(), "bad property set");
}

TEST(ReadSummaryInfo, PropertiesOutsideTheSectionAreSkipped) {
  std::string set = PropertySet({{kAuthor, kLPSTR, String8Value("x")}, {kCreated, kFILETIME, FiletimeValue(Filetime(86400))}});
  // Point the author's offset far outside the section; claim a huge count.
  set[48 + 12] = static_cast<char>(0xFF);
  set[48 + 13] = static_cast<char>(0xFF);
  set[48 + 4] = static_cast<char>(0xFF);
  set[48 + 5] = static_cast<char>(0xFF);
  set[48 + 6] = static_cast<char>(0xFF);
  auto info = ReadSummaryInfo(OleWith(set));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->author, "");
  EXPECT_EQ(info->created, jsutil::Time(seconds(86400)));
}

TEST(ReadSummaryInfo, NotACompoundFileGivesTheReaderError) {
  auto info = ReadSummaryInfo(std::string(600, 'x'));
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().message(), "ole: not a compound file");
}

TEST(Codepage, DecodersMapEveryByte) {
  EXPECT_EQ(DecodeCP1252("\x80\x81\x9F\xA0\xFF"), "\u20AC\uFFFD\u0178\u00A0\u00FF");
  EXPECT_EQ(DecodeUTF16LE("A\0"s "\x3D\xD8\x00\xDE"s "\x00\xD8"s "B\0"s "C"), "A\U0001F600\uFFFDB");
  EXPECT_EQ(DecodeUTF16LE("\x00\xDC" "a\0"s), "\uFFFDa");
}

// A Word 97 WordDocument stream whose FIB points at a DOP in the table stream.
struct WordFile {
  uint32_t dttm = 0;
  bool use_1table = false;
  uint32_t lcb_dop = 0x220;
  uint16_t magic = 0xA5EC;
  std::string table_name = "";  // defaults to the one the FIB names

  std::string Build() const {
    std::string doc(1024, '\0');
    auto put16 = [&](std::string& s, size_t off, uint16_t v) {
      s[off] = static_cast<char>(v & 0xFF);
      s[off + 1] = static_cast<char>(v >> 8);
    };
    auto put32 = [&](std::string& s, size_t off, uint32_t v) {
      for (int i = 0; i < 4; ++i) s[off + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    put16(doc, 0, magic);
    put16(doc, 10, use_1table ? 0x0200 : 0);
    put16(doc, 32, 14);       // csw
    put16(doc, 62, 22);       // cslw
    put16(doc, 152, 93);      // cbRgFcLcb
    put32(doc, 402, 0x100);   // fcDop
    put32(doc, 406, lcb_dop); // lcbDop
    std::string table(0x400, '\0');
    put32(table, 0x100 + 20, dttm);
    CFBWriter w;
    w.AddStream("WordDocument", doc);
    w.AddStream(table_name.empty() ? (use_1table ? "1Table" : "0Table") : table_name, table);
    return w.Build().bytes;
  }
};

uint32_t Dttm(int year, int month, int day, int hour, int minute) {
  return static_cast<uint32_t>(minute | (hour << 6) | (day << 11) | (month << 16) | ((year - 1900) << 20));
}

TEST(DocCreated, ReadsDttmCreatedInLocalTime) {
  const std::string file = WordFile{.dttm = Dttm(2023, 3, 15, 14, 30), .use_1table = true}.Build();
  {
    LocalZone zone("UTC");
    EXPECT_EQ(DocCreated(file), At(sys_days(2023y / 3 / 15), hours(14), minutes(30)));
  }
  {
    LocalZone zone("Europe/Berlin");
    EXPECT_EQ(DocCreated(file), At(sys_days(2023y / 3 / 15), hours(13), minutes(30)));
  }
}

TEST(DocCreated, NormalisesHourAndMinuteOverflow) {
  LocalZone zone("UTC");
  EXPECT_EQ(DocCreated(WordFile{.dttm = Dttm(2020, 2, 28, 24, 61)}.Build()), At(sys_days(2020y / 2 / 29), hours(1), minutes(1)));
}

struct DocCase {
  const char* name;
  WordFile file;
};

class DocCreatedZero : public ::testing::TestWithParam<DocCase> {};

TEST_P(DocCreatedZero, GivesNoTime) { EXPECT_EQ(DocCreated(GetParam().file.Build()), std::nullopt); }

INSTANTIATE_TEST_SUITE_P(
    Cases, DocCreatedZero,
    ::testing::Values(DocCase{"Month13", {.dttm = Dttm(2023, 13, 1, 0, 0)}},
                      DocCase{"Day0", {.dttm = Dttm(2023, 3, 0, 0, 0)}},
                      DocCase{"Zero", {.dttm = 0}},
                      DocCase{"Word95Magic", {.dttm = Dttm(2023, 3, 1, 0, 0), .magic = 0xA5DC}},
                      DocCase{"ShortDop", {.dttm = Dttm(2023, 3, 1, 0, 0), .lcb_dop = 23}},
                      DocCase{"DopBeyondTable", {.dttm = Dttm(2023, 3, 1, 0, 0), .lcb_dop = 0xFFFFFFF0}},
                      DocCase{"MissingTableStream", {.dttm = Dttm(2023, 3, 1, 0, 0), .use_1table = true, .table_name = "0Table"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DocCreated, NotACompoundFileGivesNoTime) { EXPECT_EQ(DocCreated("plain text"), std::nullopt); }

TEST(FiletimeToTime, BoundariesAndFarFuture) {
  EXPECT_EQ(FiletimeToTime(0), std::nullopt);
  EXPECT_EQ(FiletimeToTime(116444736000000000ULL - 1), std::nullopt);
  EXPECT_EQ(FiletimeToTime(116444736000000000ULL), jsutil::Time(milliseconds(0)));
  // Beyond 2262 a nanosecond count would overflow; milliseconds do not.
  EXPECT_EQ(FiletimeToTime(0xFFFFFFFFFFFFFFFFULL), jsutil::Time(milliseconds((0xFFFFFFFFFFFFFFFFULL - 116444736000000000ULL) / 10000)));
}

}  // namespace
}  // namespace nuvra::office
