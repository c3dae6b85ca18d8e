#include "office/xls.h"

#include <gtest/gtest.h>

#include <ctime>

#include "base/context.h"
#include "extract/media_extractors.h"
#include "jsutil/text.h"
#include "office/cfb_writer.h"
#include "office/legacy_builders.h"
#include "office/test_support.h"
#include "testutil/testutil.h"

namespace nuvra::office {
namespace {

using testing::BiffBook;
using testing::BiffRecord;
using testing::BoolErrCell;
using testing::FormulaNumber;
using testing::FormulaResult;
using testing::LabelSSTCell;
using testing::LocalZone;
using testing::Le16;
using testing::Le32;
using testing::NumberCell;
using testing::RKCell;
using testing::XLString;

// A BIFF8 book whose XF 0 is General, XF 1 built-in date 14, XF 2 the
// custom format 164 and XF 3 built-in 14 overridden by the book.
BiffBook DatedBook(const std::string& custom = "yyyy-mm-dd hh:mm") {
  BiffBook book;
  book.XF(0);
  book.XF(14);
  book.XF(164);
  book.Format(164, custom);
  return book;
}

std::string SheetTextOf(const std::string& records, BiffBook book = DatedBook()) {
  book.Sheet("S", records);
  auto text = XLSText(book.File());
  EXPECT_TRUE(text) << text.error().message();
  return text ? *text : std::string();
}

TEST(IsDateFormatString, Table) {
  struct Case {
    const char* code;
    bool date;
  } cases[] = {
      {"General", false},   {"@", false},         {"0.00E+00", false},       {"[Red]0.00", false},
      {"d-mmm-yy", true},   {"h:mm AM/PM", true}, {"[h]:mm:ss", true},       {"yyyy-mm-dd", true},
      {"\"days\" 0", false}, {"0 \"ymd\"", false}, {"#,##0.00 _m", false},    {"[$-409]mmmm d, yyyy", true},
      {"\\d0", false},      {"[Red", true},      {"dd/mm/yyyy;@", true},    {"0.00", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsDateFormatString(c.code), c.date) << c.code;
}

TEST(XLSText, CellRecordsTable) {
  LocalZone zone("UTC");
  struct Case {
    const char* name;
    std::string records;
    const char* want;
  } cases[] = {
      {"number", NumberCell(0, 0, 0, 12.5), "S\n12.5"},
      {"A and D with one tab", NumberCell(0, 0, 0, 1) + NumberCell(0, 3, 0, 4), "S\n1\t4"},
      {"rows sorted, empty rows left out", NumberCell(5, 1, 0, 2) + NumberCell(0, 0, 0, 1), "S\n1\n2"},
      {"RK integer /100", RKCell(0, 0, 0, (12345u << 2) | 3), "S\n123.45"},
      {"RK float", RKCell(0, 0, 0, 0x3FF80000u), "S\n1.5"},
      {"RK negative integer", RKCell(0, 0, 0, static_cast<uint32_t>(-7 << 2) | 2), "S\n-7"},
      {"BOOLERR true", BoolErrCell(0, 0, 1, false), "S\n1"},
      {"BOOLERR #N/A", BoolErrCell(0, 0, 42, true), "S\n42"},
      {"formula number", FormulaNumber(0, 0, 0, 3), "S\n3"},
      {"formula boolean", FormulaResult(0, 0, 1, 1), "S\n1"},
      {"formula without STRING keeps nothing", FormulaResult(0, 0, 0) + NumberCell(1, 0, 0, 1), "S\n1"},
      {"later record replaces", NumberCell(0, 0, 0, 1) + NumberCell(0, 0, 0, 2), "S\n2"},
      {"MULRK", BiffRecord(0x00BD, Le16(0) + Le16(1) + Le16(0) + Le32(0x3FF00000u) + Le16(0) + Le32((5u << 2) | 2) + Le16(2)),
       "S\n1\t5"},
      {"short records skipped", BiffRecord(0x0203, Le16(0) + Le16(0) + Le16(0) + "xx") + NumberCell(0, 1, 0, 9), "S\n9"},
      {"date 45000", NumberCell(0, 0, 1, 45000), "S\n2023-03-15T00:00:00.000Z"},
      {"date 0.5", NumberCell(0, 0, 1, 0.5), "S\n1899-12-30T12:00:00.000Z"},
      {"serial 60 is a number", NumberCell(0, 0, 1, 60), "S\n60"},
      {"serial 61", NumberCell(0, 0, 1, 61), "S\n1900-03-01T00:00:00.000Z"},
      {"serial 0", NumberCell(0, 0, 1, 0), "S\n1899-12-30T00:00:00.000Z"},
      {"negative serial is a number", NumberCell(0, 0, 1, -1), "S\n-1"},
      {"custom date format", NumberCell(0, 0, 2, 45000.25), "S\n2023-03-15T06:00:00.000Z"},
      {"seconds round, a day's end carries", NumberCell(0, 0, 1, 45000.9999999), "S\n2023-03-16T00:00:00.000Z"},
      {"XF beyond the list", NumberCell(0, 0, 9, 45000), "S\n45000"},
      {"date via RK", RKCell(0, 0, 1, (45000u << 2) | 2), "S\n2023-03-15T00:00:00.000Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(SheetTextOf(c.records), c.want) << c.name;
}

TEST(XLSText, DatesAreLocalTime) {
  LocalZone zone("Europe/Berlin");
  EXPECT_EQ(SheetTextOf(NumberCell(0, 0, 1, 45000)), "S\n2023-03-14T23:00:00.000Z");
  EXPECT_EQ(SheetTextOf(NumberCell(0, 0, 1, 45000.5)), "S\n2023-03-15T11:00:00.000Z");
  // Summer time: local midnight is 22:00 UTC.
  EXPECT_EQ(SheetTextOf(NumberCell(0, 0, 1, 45100)), "S\n2023-06-22T22:00:00.000Z");
}

TEST(XLSText, Date1904System) {
  LocalZone zone("UTC");
  BiffBook book = DatedBook();
  book.Global(0x0022, Le16(1));
  EXPECT_EQ(SheetTextOf(NumberCell(0, 0, 1, 0) + NumberCell(1, 0, 1, 30), book),
            "S\n1904-01-01T00:00:00.000Z\n1904-01-31T00:00:00.000Z");
}

TEST(XLSText, BookFormatOverridesBuiltinDateId) {
  BiffBook book;
  book.XF(14);
  book.Format(14, "0.00");
  EXPECT_EQ(SheetTextOf(NumberCell(0, 0, 0, 45000), book), "S\n45000");
}

TEST(XLSText, FormulaStringResultFromItsStringRecord) {
  BiffBook book = DatedBook();
  // Excel writes SHRFMLA and ARRAY records between a formula and its STRING.
  const std::string records = FormulaResult(0, 0, 0) + book.StringRecord("direct") + FormulaResult(1, 0, 0) +
                              BiffRecord(0x04BC, std::string(10, '\0')) + book.StringRecord("after shared") +
                              FormulaResult(2, 0, 0) + BiffRecord(0x0221, std::string(14, '\0')) +
                              book.StringRecord("after array") + FormulaResult(3, 0, 0) + NumberCell(4, 0, 0, 1) +
                              book.StringRecord("not its own");
  EXPECT_EQ(SheetTextOf(records, book), "S\ndirect\nafter shared\nafter array\n1");
}

TEST(XLSText, SharedStringsAcrossContinueRecords) {
  BiffBook book;
  // "abc" whole; "defgh" split after "de", going on in 16-bit characters;
  // then one with rich-text runs and an extension that run into the next
  // CONTINUE, then a plain one.
  std::string sst = Le32(4) + Le32(4) + XLString("abc", false) + Le16(5) + std::string(1, 0) + "de";
  std::string cont1 = std::string(1, 1) + std::string("f\0g\0h\0", 6);
  std::string rich = Le16(2) + std::string(1, 0x0C) + Le16(1) + Le32(3) + "xy" + "RRRR";
  std::string cont2 = "EEE" + XLString("zz", false);
  book.Global(0x00FC, sst);
  book.Global(0x003C, cont1 + rich);
  book.Global(0x003C, cont2);
  const std::string cells = LabelSSTCell(0, 0, 0) + LabelSSTCell(0, 1, 1) + LabelSSTCell(0, 2, 2) +
                            LabelSSTCell(0, 3, 3) + LabelSSTCell(0, 4, 4);
  EXPECT_EQ(SheetTextOf(cells, book), "S\nabc\tdefgh\txy\tzz");
}

TEST(XLSText, BrokenSharedStringsFailTheWorkbook) {
  BiffBook book;
  book.Global(0x00FC, Le32(1) + Le32(1) + Le16(4) + std::string(1, 0) + "ab");
  book.Global(0x003C, "");
  book.Sheet("S", LabelSSTCell(0, 0, 0));
  auto text = XLSText(book.File());
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(), "Malformed Excel workbook: empty CONTINUE record inside a shared string");

  BiffBook header;
  header.Global(0x00FC, Le32(1) + Le32(1) + Le16(4) + std::string(1, 0x08) + "a");  // run count cut off
  header.Sheet("S", LabelSSTCell(0, 0, 0));
  EXPECT_FALSE(XLSText(header.File()));
}

TEST(XLSText, SheetSelectionAndJoining) {
  BiffBook book;
  book.Sheet("Chart", NumberCell(0, 0, 0, 1), 2);
  book.Sheet("Hidden", book.LabelCell(0, 0, "secret"), 0, 1);
  book.Sheet("Empty", "");
  book.Sheet("Macro", NumberCell(0, 0, 0, 1), 1);
  book.Sheet("Last", book.LabelCell(1, 1, "x") + book.LabelCell(0, 0, "y"));
  auto text = XLSText(book.File());
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, "Hidden\nsecret\n\nLast\ny\nx");
}

TEST(XLSText, Biff5Book) {
  BiffBook book(0x0500);
  book.XF(0);
  book.Format(164, "d/m/yy");
  book.XF(164);
  book.Sheet("Old", book.LabelCell(0, 0, "caf\xE9") + FormulaResult(1, 0, 0) + book.StringRecord("str") +
                        NumberCell(2, 0, 1, 45000));
  LocalZone zone("UTC");
  auto text = XLSText(book.File("Book"));
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, "Old\ncaf\xC3\xA9\nstr\n2023-03-15T00:00:00.000Z");
}

TEST(XLSText, Errors) {
  testing::CFBWriter other;
  other.AddStream("Other", "x");
  EXPECT_EQ(XLSText(other.Build().bytes).error().message(), "Can't find workbook in OLE2 compound document");

  testing::CFBWriter biff4;
  biff4.AddStream("Workbook", BiffRecord(0x0409, Le16(0) + Le16(0x10)));
  EXPECT_EQ(XLSText(biff4.Build().bytes).error().message(), "Expected BOF record");

  testing::CFBWriter v4;
  v4.AddStream("Workbook", BiffRecord(0x0809, Le16(0x0400) + Le16(5)));
  EXPECT_EQ(XLSText(v4.Build().bytes).error().message(),
            "Unsupported Excel version (only Excel 95 and later are supported)");

  BiffBook encrypted(0x0500);
  encrypted.Global(0x002F, Le16(0) + Le16(0));
  encrypted.Sheet("S", NumberCell(0, 0, 0, 1));
  EXPECT_EQ(XLSText(encrypted.File()).error().message(), "Workbook is encrypted");

  EXPECT_FALSE(XLSText("not a compound file"));

  // Characters that would start beyond their record.
  BiffBook cut;
  cut.Sheet("S", BiffRecord(0x0204, Le16(0) + Le16(0) + Le16(0) + Le16(3) + std::string(1, 0x0C)));
  EXPECT_FALSE(XLSText(cut.File()));
}

// A book whose shared string 0 is 65,535 CJK characters (about 192 KiB of
// UTF-8), split over CONTINUE records as Excel writes long strings.
BiffBook BookWithLongString() {
  BiffBook book;
  std::string chars;
  for (int i = 0; i < 65535; ++i) chars += std::string("\x00\x4E", 2);  // U+4E00
  book.Global(0x00FC, Le32(1) + Le32(1) + Le16(65535) + std::string(1, 1) + chars.substr(0, 8000));
  for (size_t at = 8000; at < chars.size(); at += 8000) book.Global(0x003C, std::string(1, 1) + chars.substr(at, 8000));
  return book;
}

std::string LongString() {
  std::string s;
  for (int i = 0; i < 65535; ++i) s += "\xE4\xB8\x80";
  return s;
}

TEST(XLSText, SheetRecordsNamingOneSheet) {
  BiffBook book;
  book.Sheet("S", NumberCell(0, 0, 0, 1) + book.LabelCell(1, 0, "x"));
  book.SheetAlias("T", 0);
  book.Sheet("Empty", "");
  book.SheetAlias("E", 2);
  auto text = XLSText(book.File());
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, "S\n1\nx\n\nT\n1\nx");
}

// Cells name a shared string rather than copy it, and what the workbook's
// text may grow to is bounded, however many cells or sheet records name it.
TEST(XLSText, LongSharedStringNamedAgainAndAgain) {
  const std::string s = LongString();
  BiffBook few = BookWithLongString();
  few.Sheet("S", LabelSSTCell(0, 0, 0) + LabelSSTCell(0, 2, 0) + LabelSSTCell(3, 1, 0));
  auto text = XLSText(few.File());
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, "S\n" + s + "\t" + s + "\n" + s);

  // 800 cells of it would be 150 MiB of text.
  BiffBook cells = BookWithLongString();
  std::string records;
  for (uint16_t i = 0; i < 800; ++i) records += LabelSSTCell(i, 0, 0);
  cells.Sheet("S", records);
  const std::string file = cells.File();
  ASSERT_LT(file.size(), 200u << 10);
  auto many = XLSText(file);
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().message(), "Workbook text is larger than 128 MiB");

  // So would 200 sheet records naming one sheet of four such cells.
  BiffBook named = BookWithLongString();
  named.Sheet("S", LabelSSTCell(0, 0, 0) + LabelSSTCell(1, 0, 0) + LabelSSTCell(2, 0, 0) + LabelSSTCell(3, 0, 0));
  for (int i = 0; i < 200; ++i) named.SheetAlias("T" + std::to_string(i), 0);
  auto repeated = XLSText(named.File());
  ASSERT_FALSE(repeated);
  EXPECT_EQ(repeated.error().message(), "Workbook text is larger than 128 MiB");
}

// Sheet records at every position of a long run of records without an EOF
// would walk it once each: the records read are bounded.
TEST(XLSText, OverlappingSheetsAreBoundedInRecords) {
  constexpr uint32_t kSheets = 2000, kRecords = 40000;
  const std::string bof = BiffRecord(0x0809, Le16(0x0600) + Le16(5) + std::string(12, '\0'));
  const std::string eof = BiffRecord(0x000A, "");
  auto bound = [](uint32_t pos) { return BiffRecord(0x0085, Le32(pos) + std::string(2, '\0') + XLString("S", true)); };
  const uint32_t region = static_cast<uint32_t>(bof.size() + kSheets * bound(0).size() + eof.size());
  std::string stream = bof;
  for (uint32_t i = 0; i < kSheets; ++i) stream += bound(region + 4 * i);
  stream += eof;
  for (uint32_t i = 0; i < kRecords; ++i) stream += BiffRecord(0x0001, "");
  testing::CFBWriter w;
  w.AddStream("Workbook", stream);
  auto text = XLSText(w.Build().bytes);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(), "Workbook has more than 67108864 records");
}

TEST(XLSText, LengthsPastTheStreamAreCut) {
  BiffBook book;
  // A LABEL that claims more characters than it holds, and a LABELSST
  // index beyond the table.
  book.Sheet("S", BiffRecord(0x0204, Le16(0) + Le16(0) + Le16(0) + Le16(50) + std::string(1, 0) + "abc") +
                      LabelSSTCell(0, 1, 7));
  auto text = XLSText(book.File());
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "S\nabc");
}

}  // namespace
}  // namespace nuvra::office

namespace nuvra::office {
namespace {

BiffBook ThreeSheets() {
  BiffBook book;
  book.XF(0);
  for (const char* name : {"A", "B", "C"}) {
    std::string records;
    for (uint16_t r = 0; r < 300; ++r) records += NumberCell(r, 0, 0, r) + book.LabelCell(r, 1, std::string(name) + "x");
    // Records that go back to early rows: emptied labels remove their cells.
    for (uint16_t r = 0; r < 200; r += 3) records += book.LabelCell(r, 1, "");
    book.Sheet(name, records);
  }
  return book;
}

// A limited read gives the start of the whole text and leaves later sheets
// unread.
TEST(XLSText, LimitedTextStartsLikeTheWholeText) {
  const std::string file = ThreeSheets().File();
  auto whole = XLSText(file);
  ASSERT_TRUE(whole) << whole.error().message();
  for (const size_t limit : {size_t{1}, size_t{100}, size_t{2000}, whole->size()}) {
    ExcelTextLimits limits;
    limits.max_units = limit;
    auto part = XLSText(file, limits);
    ASSERT_TRUE(part) << part.error().message();
    EXPECT_EQ(jsutil::Truncate(*part, limit), jsutil::Truncate(*whole, limit)) << limit;
    if (limit < 2000) {
      EXPECT_EQ(part->find("\n\nB\n"), std::string::npos) << limit;
    }
  }
}

// An ended context ends the reader and the Excel extractor with its error.
TEST(XLSText, EndedContextStopsTheRead) {
  const std::string file = ThreeSheets().File();
  const base::Context ctx = base::Context::Background().WithCancel();
  ctx.Cancel();
  ExcelTextLimits limits;
  limits.ctx = &ctx;
  auto text = XLSText(file, limits);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(), ctx.Err().message());

  const extract::Metadata xls = extract::ExtractExcel(ctx, file, "book.xls");
  EXPECT_EQ(xls.String("extractionError").first, ctx.Err().message());
  EXPECT_FALSE(xls.Has("fullTextContent"));
  const extract::Metadata live = extract::ExtractExcel(base::Context::Background(), file, "book.xls");
  EXPECT_FALSE(live.Has("extractionError"));
  EXPECT_TRUE(live.Has("fullTextContent"));
}

}  // namespace
}  // namespace nuvra::office

namespace nuvra::office {
namespace {

// Sheet records that name one position again and again, or the positions
// of records another sheet has read, read no record twice, and each sheet
// still shows the cells of the records from its own position on.
TEST(XLSText, SheetsInsideReadRecordsReadEachRecordOnce) {
  constexpr uint32_t kCells = 2000, kInside = 1000, kRepeats = 3000;
  const std::string bof = BiffRecord(0x0809, Le16(0x0600) + Le16(5) + std::string(12, '\0'));
  const std::string eof = BiffRecord(0x000A, "");
  auto bound = [](uint32_t pos, const std::string& name) {
    return BiffRecord(0x0085, Le32(pos) + std::string(2, '\0') + XLString(name, true));
  };
  std::string globals_bounds;
  uint32_t head = static_cast<uint32_t>(bof.size() + eof.size());
  std::vector<std::string> names;
  for (uint32_t i = 0; i < kInside + kRepeats; ++i) {
    names.push_back("S" + std::to_string(i));
    head += static_cast<uint32_t>(bound(0, names.back()).size());
  }
  const std::string cell = NumberCell(0, 0, 0, 0);
  for (uint32_t i = 0; i < kInside + kRepeats; ++i) {
    // Sheet i < kInside starts at the i-th cell record; the rest at the first.
    const uint32_t at = head + static_cast<uint32_t>(bof.size() + (i < kInside ? i : 0) * cell.size());
    globals_bounds += bound(at, names[i]);
  }
  std::string sheet = bof;
  for (uint32_t r = 0; r < kCells; ++r) sheet += NumberCell(static_cast<uint16_t>(r), 0, 0, r);
  sheet += eof;
  const std::string stream = bof + globals_bounds + eof + sheet;
  ASSERT_EQ(bof.size() + globals_bounds.size() + eof.size(), head);
  testing::CFBWriter w;
  w.AddStream("Workbook", stream);
  uint64_t records = 0;
  ExcelTextLimits limits;
  limits.records_read = &records;
  auto text = XLSText(w.Build().bytes, limits);
  ASSERT_TRUE(text) << text.error().message();
  // The globals, the sheet, and looking one record ahead of each formula at
  // most: read once, where reading every sheet would read 1.5 million.
  const uint64_t stream_records = 2 + (kInside + kRepeats) + 2 + kCells;
  EXPECT_LE(records, 2 * stream_records);

  std::string want;
  auto rows_from = [&](uint32_t first) {
    std::string rows;
    for (uint32_t r = first; r < kCells; ++r) rows += "\n" + std::to_string(r);
    return rows;
  };
  for (uint32_t i = 0; i < kInside + kRepeats; ++i) {
    if (!want.empty()) want += "\n\n";
    want += names[i] + rows_from(i < kInside ? i : 0);
  }
  EXPECT_TRUE(*text == want);
}

}  // namespace
}  // namespace nuvra::office
