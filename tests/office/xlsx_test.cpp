#include "office/xlsx.h"

#include <gtest/gtest.h>

#include "base/context.h"
#include "extract/media_extractors.h"
#include "jsutil/text.h"
#include "office/preview.h"
#include "office/zip_writer.h"

namespace nuvra::office {
namespace {

using testing::MakeZip;
using testing::ZipEntry;

constexpr const char* kMain = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr const char* kRel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

std::string Sheet(const std::string& body) {
  return std::string("<worksheet xmlns=\"") + kMain + "\"><sheetData>" + body + "</sheetData></worksheet>";
}

// A workbook of the given sheets (name, state, part name, part XML); rels
// point at the parts.
struct Book {
  struct S {
    std::string name, state, part, xml;
  };
  std::vector<S> sheets;
  std::string shared, styles, workbook_pr;
  bool rels = true;

  std::string Build() const {
    std::string wb = std::string("<workbook xmlns=\"") + kMain + "\" xmlns:r=\"" + kRel + "\">" + workbook_pr + "<sheets>";
    std::string rel = "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
    std::vector<ZipEntry> entries;
    for (size_t i = 0; i < sheets.size(); ++i) {
      const std::string id = "rId" + std::to_string(i + 1);
      wb += "<sheet name=\"" + sheets[i].name + "\" sheetId=\"" + std::to_string(i + 1) + "\" r:id=\"" + id + "\"" +
            (sheets[i].state.empty() ? "" : " state=\"" + sheets[i].state + "\"") + "/>";
      rel += "<Relationship Id=\"" + id + "\" Target=\"" + sheets[i].part + "\"/>";
      const std::string& part = sheets[i].part;
      const std::string path = part[0] == '/' ? part.substr(1) : part.starts_with("../") ? part.substr(3) : "xl/" + part;
      if (!sheets[i].xml.empty()) entries.emplace_back(path, sheets[i].xml);
    }
    wb += "</sheets></workbook>";
    rel += "</Relationships>";
    entries.emplace_back("xl/workbook.xml", wb);
    if (rels) entries.emplace_back("xl/_rels/workbook.xml.rels", rel);
    if (!shared.empty()) entries.emplace_back("xl/sharedStrings.xml", shared);
    if (!styles.empty()) entries.emplace_back("xl/styles.xml", styles);
    return MakeZip(entries);
  }
};

// Styles: 0 General, 1 built-in date 14, 2 custom date 164, 3 id 15 made a
// number by a custom code.
const std::string kStyles = std::string("<styleSheet xmlns=\"") + kMain +
                            "\"><numFmts><numFmt numFmtId=\"164\" formatCode=\"dd/mm/yyyy\"/>"
                            "<numFmt numFmtId=\"15\" formatCode=\"0.00\"/></numFmts>"
                            "<cellStyleXfs><xf numFmtId=\"14\"/></cellStyleXfs>"
                            "<cellXfs><xf numFmtId=\"0\"/><xf numFmtId=\"14\"/><xf numFmtId=\"164\"/><xf numFmtId=\"15\"/></cellXfs></styleSheet>";

const std::string kShared = std::string("<sst xmlns=\"") + kMain +
                            "\"><si><t>plain</t></si><si><r><t>ri</t></r><r><t>ch</t></r></si>"
                            "<si><t>kan</t><rPh><t>KANA</t></rPh></si></sst>";

std::string TextOf(const std::string& sheet_xml, const std::string& pr = "") {
  Book b{{{"S", "", "worksheets/sheet1.xml", Sheet(sheet_xml)}}, kShared, kStyles, pr};
  auto text = XlsxText(b.Build());
  EXPECT_TRUE(text) << text.error().message();
  return text ? *text : "<error>";
}

TEST(XlsxText, CellTable) {
  struct Case {
    const char* name;
    std::string xml;
    std::string want;
  } cases[] = {
      {"number", R"(<row r="1"><c r="A1"><v>12</v></c><c r="B1"><v>0.1</v></c><c r="C1"><v>1e21</v></c></row>)",
       "S\n12\t0.1\t1e+21"},
      {"date style", R"(<row r="3"><c r="C3" s="1"><v>45000</v></c></row>)", "S\n2023-03-15T00:00:00.000Z"},
      {"custom date style", R"(<row><c r="A1" s="2"><v>45000.5</v></c></row>)", "S\n2023-03-15T12:00:00.000Z"},
      {"custom code overrides builtin", R"(<row><c r="A1" s="3"><v>45000</v></c></row>)", "S\n45000"},
      {"serial 60 and 61, no leap-year fix", R"(<row><c s="1"><v>60</v></c><c s="1"><v>61</v></c></row>)",
       "S\n1900-02-28T00:00:00.000Z\t1900-03-01T00:00:00.000Z"},
      {"a and c", R"(<row r="1"><c r="A1" t="str"><v>a</v></c><c r="C1" t="str"><v>c</v></c></row>)", "S\na\t\tc"},
      {"booleans", R"(<row><c t="b"><v>1</v></c><c t="b"><v>0</v></c><c t="b"><v>TRUE</v></c></row>)",
       "S\ntrue\tfalse\tfalse"},
      {"error alone", R"(<row><c t="e"><v>#DIV/0!</v></c></row>)", ""},
      {"formula results", R"(<row><c t="e"><f>1/0</f><v>#DIV/0!</v></c><c><f>A1</f></c><c t="str"><f>x</f><v>s</v></c></row>)",
       "S\n[object Object]\t\ts"},
      {"shared strings", R"(<row><c t="s"><v> 0 </v></c><c t="s"><v>1</v></c><c t="s"><v>2</v></c><c t="s"><v>3</v></c></row>)",
       "S\nplain\trich\tkan"},
      {"inline string", R"(<row><c t="inlineStr"><is><t>in</t><r><t>line</t></r></is></c><c t="inlineStr"/></row>)",
       "S\ninline"},
      {"unparseable number dropped", R"(<row><c><v>abc</v></c><c><v>2</v></c><c><v>3</v></c></row>)", "S\n2\t3"},
      {"row attribute and running rows", R"(<row r="5"><c><v>1</v></c></row><row><c><v>2</v></c></row>)", "S\n1\n2"},
      {"later cell of a column replaces", R"(<row r="1"><c r="A1"><v>1</v></c><c r="A1"><v>2</v></c></row>)", "S\n2"},
      {"leading blanks trimmed", R"(<row><c r="D1" t="str"><v>x</v></c></row>)", "S\nx"},
      {"column 0 and beyond XFD ignored",
       R"(<row r="1"><c r="$A1"><v>1</v></c><c r="XFE1"><v>2</v></c><c r="ZZZZZZZZZZ1"><v>3</v></c><c r="XFD1"><v>4</v></c></row>)",
       "S\n4"},
  };
  for (const auto& c : cases) EXPECT_EQ(TextOf(c.xml), c.want) << c.name;
}

TEST(XlsxText, Date1904) {
  EXPECT_EQ(TextOf(R"(<row><c s="1"><v>0</v></c></row>)", "<workbookPr date1904=\"true\"/>"),
            "S\n1904-01-01T00:00:00.000Z");
  EXPECT_EQ(TextOf(R"(<row><c s="1"><v>0</v></c></row>)", "<workbookPr date1904=\"TRUE\"/>"),
            "S\n1899-12-30T00:00:00.000Z");
}

TEST(XlsxText, MergedRangeFillsPresentCellsOnly) {
  const std::string xml = std::string("<worksheet xmlns=\"") + kMain +
                          R"("><sheetData><row r="1"><c r="A1" t="str"><v>x</v></c><c r="B1"/></row></sheetData>)"
                          R"(<mergeCells><mergeCell ref="A1:B2"/><mergeCell ref="C1"/></mergeCells></worksheet>)";
  Book b{{{"S", "", "worksheets/sheet1.xml", xml}}, "", "", ""};
  auto text = XlsxText(b.Build());
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, "S\nx\tx");
}

TEST(XlsxText, SheetsRelsAndParts) {
  Book b;
  b.sheets = {{"Visible", "", "worksheets/sheet1.xml", Sheet(R"(<row><c t="str"><v>v</v></c></row>)")},
              {"Hidden", "hidden", "/xl/worksheets/h.xml", Sheet(R"(<row><c t="str"><v>h</v></c></row>)")},
              {"Chart", "", "chartsheets/sheet1.xml", Sheet(R"(<row><c t="str"><v>chart</v></c></row>)")},
              {"Up", "", "../up.xml", Sheet(R"(<row><c t="str"><v>up</v></c></row>)")},
              {"Missing", "", "worksheets/missing.xml", ""},
              {"Empty", "", "worksheets/e.xml", Sheet("")}};
  auto book = ReadXLSX(b.Build());
  ASSERT_TRUE(book) << book.error().message();
  ASSERT_EQ(book->sheets.size(), 4u);
  EXPECT_EQ(book->sheets[1].name, "Hidden");
  EXPECT_TRUE(book->sheets[1].hidden);
  EXPECT_EQ(book->sheets[2].name, "Up");  // "../up.xml" is the part "up.xml"
  auto text = XlsxText(b.Build());
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "Visible\nv\n\nHidden\nh\n\nUp\nup");

  // Without relationships, sheet k is xl/worksheets/sheetk.xml.
  Book fallback{{{"First", "", "worksheets/sheet1.xml", Sheet(R"(<row><c t="str"><v>1</v></c></row>)")}}, "", "", ""};
  fallback.rels = false;
  EXPECT_EQ(*XlsxText(fallback.Build()), "First\n1");
}

TEST(XlsxText, AuxiliaryPartsMissingOrMalformed) {
  // No shared strings: "s" cells disappear; styles that do not decode: no
  // dates; a truncated sheet keeps what it read.
  Book b{{{"S", "", "worksheets/sheet1.xml",
           std::string("<worksheet xmlns=\"") + kMain +
               R"("><sheetData><row><c t="s"><v>0</v></c><c s="1"><v>45000</v></c></row><row><c><v>7</v></c></row><row><c><v>8)"}},
         "", std::string("<styleSheet xmlns=\"") + kMain + "\"><cellXfs><xf numFmtId=\"x\"/></cellXfs></styleSheet>", ""};
  auto text = XlsxText(b.Build());
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, "S\n45000\n7");
}

TEST(XlsxText, Errors) {
  EXPECT_FALSE(XlsxText("not a zip"));
  auto no_workbook = XlsxText(MakeZip({ZipEntry("xl/other.xml", "<x/>")}));
  ASSERT_FALSE(no_workbook);
  EXPECT_EQ(no_workbook.error().message(), "Corrupted zip or bug: expected xl/workbook.xml");
  auto bad = XlsxText(MakeZip({ZipEntry("xl/workbook.xml", "<workbook><sheets>")}));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("XML syntax error")) << bad.error().message();
}

// One shared string of 8 MiB named by 20 cells and copied over a merged
// range: the book holds its text once, while the workbook's text (160 MiB)
// and its preview would pass their bounds.
TEST(XlsxBounds, SharedStringNamedByEveryCellIsStoredOnce) {
  const std::string big(8 << 20, 'x');
  std::string rows;
  for (int r = 1; r <= 20; ++r) rows += "<row r=\"" + std::to_string(r) + "\"><c t=\"s\"><v>0</v></c></row>";
  rows += R"(<row r="21"><c r="A21" t="s"><v>0</v></c><c r="B21"/><c r="C21"/></row>)";
  const std::string xml = std::string("<worksheet xmlns=\"") + kMain + "\"><sheetData>" + rows +
                          R"(</sheetData><mergeCells><mergeCell ref="A21:C21"/></mergeCells></worksheet>)";
  Book b{{{"S", "", "worksheets/sheet1.xml", xml}}, std::string("<sst xmlns=\"") + kMain + "\"><si><t>" + big + "</t></si></sst>",
         "", ""};
  const std::string package = b.Build();
  ASSERT_LT(package.size(), 100u << 10);

  auto book = ReadXLSX(package);
  ASSERT_TRUE(book) << book.error().message();
  ASSERT_TRUE(book->texts);
  EXPECT_EQ(book->texts->bytes(), big.size());
  const XlsxSheet& sheet = book->sheets[0];
  ASSERT_EQ(sheet.rows.size(), 21u);
  ASSERT_EQ(sheet.rows.at(21).size(), 3u);  // the merged range filled B21 and C21
  // Every cell shows the text, while the book holds it once (above).
  for (const auto& [row, cells] : sheet.rows) {
    for (const XlsxCell& cell : cells) {
      EXPECT_TRUE(cell.value.str == big) << "row " << row << " column " << cell.col;
    }
  }

  auto all = XlsxText(package);
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().message(), "Workbook text is larger than 128 MiB");
  auto preview = Render("excel", package);
  ASSERT_FALSE(preview);
  EXPECT_EQ(preview.error().message(), "Excel preview is larger than 64 MiB");
}

// Sheet entries naming one part give equal sheets, read once; their cells
// count against the workbook's bound each time, so a small zip of empty
// cells named again and again fails instead of filling memory.
TEST(XlsxBounds, CellsOfEverySheetEntryCount) {
  constexpr int64_t kRows = static_cast<int64_t>(kMaxXlsxCells / 3 / kMaxXlsxColumn) + 1;
  std::string row = "<row>";
  for (int64_t c = 0; c < kMaxXlsxColumn; ++c) row += "<c/>";
  row += "</row>";
  std::string body;
  for (int64_t r = 0; r < kRows; ++r) body += row;
  body += R"(<row><c t="str"><v>last</v></c></row>)";
  const std::string part = Sheet(body);
  Book two{{{"A", "", "worksheets/sheet1.xml", part}, {"B", "", "worksheets/sheet1.xml", ""}}, "", "", ""};
  auto text = XlsxText(two.Build());
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, "A\nlast\n\nB\nlast");
  auto book = ReadXLSX(two.Build());
  ASSERT_TRUE(book);
  ASSERT_EQ(book->sheets.size(), 2u);
  EXPECT_EQ(book->sheets[1].row_count, kRows + 1);

  Book three = two;
  three.sheets.push_back({"C", "", "worksheets/sheet1.xml", ""});
  const std::string package = three.Build();
  ASSERT_LT(package.size(), 1u << 20);
  auto over = ReadXLSX(package);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "Workbook has more than 5000000 cells");
}

TEST(XlsxModel, RowCountColCountAndReferences) {
  Book b{{{"S", "", "worksheets/sheet1.xml",
           Sheet(R"(<row r="2"><c r="B2"><v>1</v></c><c r="E2"/></row><row r="9"><c r="H9"/></row>)")}},
         "", "", ""};
  auto book = ReadXLSX(b.Build());
  ASSERT_TRUE(book);
  const XlsxSheet& s = book->sheets[0];
  EXPECT_EQ(s.row_count, 9);
  EXPECT_EQ(s.col_count, 5);  // row 9 holds no value
  // References outside A..XFD make no cell at all.
  Book wide{{{"S", "", "worksheets/sheet1.xml",
              Sheet(R"(<row r="1"><c r="$A1"><v>1</v></c><c r="ZZZZZZZZZZZZZZ1"><v>3</v></c><c r="XFD1"><v>4</v></c></row>)")}},
            "", "", ""};
  auto wide_book = ReadXLSX(wide.Build());
  ASSERT_TRUE(wide_book);
  ASSERT_EQ(wide_book->sheets[0].rows.at(1).size(), 1u);
  EXPECT_EQ(wide_book->sheets[0].rows.at(1)[0].col, kMaxXlsxColumn);
  EXPECT_EQ(RowIndex("A1B"), 0);
  EXPECT_EQ(RowIndex("AB12"), 12);
  EXPECT_EQ(ColumnIndex("A1"), 1);
  EXPECT_EQ(ColumnIndex("Z1"), 26);
  EXPECT_EQ(ColumnIndex("AA1"), 27);
  EXPECT_EQ(ColumnIndex("$A1"), 0);
  EXPECT_EQ(ColumnIndex("a1"), 0);
}

TEST(ExcelSerialToTime, Table) {
  struct Case {
    bool d1904;
    double serial;
    const char* iso;
  } cases[] = {{false, 0, "1899-12-30T00:00:00.000Z"}, {false, 60, "1900-02-28T00:00:00.000Z"},
               {false, 61, "1900-03-01T00:00:00.000Z"}, {false, 45000.5, "2023-03-15T12:00:00.000Z"},
               {false, -1, "1899-12-29T00:00:00.000Z"}, {true, 0, "1904-01-01T00:00:00.000Z"}};
  for (const auto& c : cases) EXPECT_EQ(jsutil::ISO(*ExcelSerialToTime(c.d1904, c.serial)), c.iso) << c.serial;
  EXPECT_FALSE(ExcelSerialToTime(false, 1e300));
}

}  // namespace
}  // namespace nuvra::office

namespace nuvra::office {
namespace {

// A sheet of `rows` rows written in a scrambled order (some rows split in
// two elements), with strings, numbers, dates, blank styled cells,
// formulas, errors and merged ranges, some of them far down or wide.
std::string ScrambledSheet(int rows, uint32_t seed) {
  uint32_t state = seed;
  auto next = [&state] { return state = state * 1664525u + 1013904223u; };
  std::vector<int> order(rows);
  for (int i = 0; i < rows; ++i) order[i] = i + 1;
  for (int i = rows - 1; i > 0; --i) std::swap(order[i], order[next() % (i + 1)]);
  std::string body;
  for (const int r : order) {
    const std::string n = std::to_string(r);
    body += "<row r=\"" + n + "\">";
    const int cols = 1 + static_cast<int>(next() % 45);
    for (int c = 1; c <= cols; ++c) {
      const std::string ref = std::string(c > 26 ? 1 : 0, 'A') + static_cast<char>('A' + (c - 1) % 26) + n;
      switch (next() % 7) {
        case 0: body += "<c r=\"" + ref + "\" t=\"str\"><v>t" + std::to_string(next() % 1000) + " \xC3\xA9</v></c>"; break;
        case 1: body += "<c r=\"" + ref + "\"><v>" + std::to_string(next() % 100000) + ".5</v></c>"; break;
        case 2: body += "<c r=\"" + ref + "\" s=\"1\"><v>45000</v></c>"; break;
        case 3: body += "<c r=\"" + ref + "\" s=\"2\"/>"; break;
        case 4: body += "<c r=\"" + ref + "\"><f>A1</f><v>7</v></c>"; break;
        case 5: body += "<c r=\"" + ref + "\" t=\"e\"><v>#N/A</v></c>"; break;
        default: break;
      }
    }
    body += "</row>";
  }
  return std::string("<worksheet xmlns=\"") + kMain + "\"><sheetData>" + body +
         "</sheetData><mergeCells><mergeCell ref=\"A2:C4\"/><mergeCell ref=\"AE7:AS9\"/>"
         "<mergeCell ref=\"B" + std::to_string(rows - 3) + ":AS" + std::to_string(rows) + "\"/></mergeCells></worksheet>";
}

// What a limited read keeps is the start of the whole text, however the
// rows come, for any limit.
TEST(XlsxText, LimitedTextStartsLikeTheWholeText) {
  Book b;
  b.styles = kStyles;
  // Rows whose cells come in falling column order, and a last row that
  // writes its first rows' cells again, emptied.
  std::string back;
  for (int r = 1; r <= 200; ++r) {
    back += "<row r=\"" + std::to_string(r) + "\">";
    for (int c = 9; c >= 1; --c) {
      back += "<c r=\"" + std::string(1, static_cast<char>('A' + c - 1)) + std::to_string(r) + "\" t=\"str\"><v>r" +
              std::to_string(r) + "c" + std::to_string(c) + "</v></c>";
    }
    back += "</row>";
  }
  for (int r = 1; r <= 150; ++r) back += "<row r=\"" + std::to_string(r) + "\"><c r=\"A" + std::to_string(r) + "\" t=\"str\"><v></v></c></row>";
  b.sheets = {{"One", "", "worksheets/sheet1.xml", ScrambledSheet(400, 1)},
              {"Back", "", "worksheets/sheet4.xml", Sheet(back)},
              {"Two", "", "worksheets/sheet2.xml", ScrambledSheet(60, 2)},
              {"Again", "", "worksheets/sheet1.xml", ""},
              {"Three", "", "worksheets/sheet3.xml", Sheet(R"(<row><c t="str"><v>end</v></c></row>)")}};
  const std::string package = b.Build();
  auto whole = XlsxText(package);
  ASSERT_TRUE(whole) << whole.error().message();
  const size_t units = jsutil::Len(*whole);
  for (const size_t limit : {size_t{1}, size_t{7}, size_t{300}, size_t{5000}, units / 3, units - 2, units, units + 10}) {
    ExcelTextLimits limits;
    limits.max_units = limit;
    auto part = XlsxText(package, limits);
    ASSERT_TRUE(part) << part.error().message();
    EXPECT_EQ(jsutil::Truncate(*part, limit), jsutil::Truncate(*whole, limit)) << "limit " << limit;
    if (limit < units / 2) {
      EXPECT_LT(part->size(), whole->size()) << "limit " << limit;
    }
  }
}

// The preview's read keeps the window's cells only, with the counts of the
// whole sheet: a merged range far down that fills a blank row wider than
// any other widens the shown columns just as a whole read does.
TEST(XlsxWindow, KeepsTheWindowAndTheWholeSheetsCounts) {
  const std::string wide_blank = "<row r=\"900\"><c r=\"A900\" t=\"str\"><v>o</v></c></row>"
                                 "<row r=\"901\"><c r=\"B901\"/><c r=\"AX901\"/></row>";
  Book b;
  b.styles = kStyles;
  b.sheets = {{"S", "", "worksheets/sheet1.xml", ScrambledSheet(700, 3)},
              {"H", "hidden", "worksheets/sheet2.xml", Sheet(R"(<row><c><v>1</v></c></row>)")},
              {"Far", "", "worksheets/sheet3.xml",
               std::string("<worksheet xmlns=\"") + kMain + "\"><sheetData>" + wide_blank +
                   "</sheetData><mergeCells><mergeCell ref=\"A900:B901\"/></mergeCells></worksheet>"},
              {"Late", "", "worksheets/sheet4.xml", Sheet(R"(<row r="400"><c r="C400"><v>1</v></c></row>)")}};
  const std::string package = b.Build();
  auto whole = ReadXLSX(package);
  auto window = ReadXLSXWindow(package, XlsxWindow{3, 300, 40});
  ASSERT_TRUE(whole && window);
  ASSERT_EQ(window->sheets.size(), 4u);
  EXPECT_EQ(whole->sheets[2].col_count, 50);  // the fill gave row 901 a value
  for (const size_t s : {size_t{0}, size_t{2}}) {
    const XlsxSheet& w = window->sheets[s];
    const XlsxSheet& all = whole->sheets[s];
    EXPECT_EQ(w.row_count, all.row_count) << s;
    EXPECT_EQ(w.col_count, all.col_count) << s;
    EXPECT_EQ(w.has_values, all.has_values) << s;
    size_t shown = 0;
    for (const auto& [row, cells] : all.rows) {
      if (row > 300) continue;
      std::vector<std::string> want, got;
      for (const auto& c : cells) {
        if (c.col <= 40) want.push_back(std::to_string(c.col) + "=" + TextForExtraction(c.value, false));
      }
      if (auto it = w.rows.find(row); it != w.rows.end()) {
        for (const auto& c : it->second) got.push_back(std::to_string(c.col) + "=" + TextForExtraction(c.value, false));
      }
      EXPECT_EQ(got, want) << "sheet " << s << " row " << row;
      shown += !want.empty();
    }
    EXPECT_EQ(w.rows.size(), shown) << s;
  }
  EXPECT_TRUE(window->sheets[1].rows.empty());  // hidden: not shown
  EXPECT_TRUE(window->sheets[3].rows.empty());  // past the shown positions
  EXPECT_TRUE(window->sheets[1].hidden);
}

TEST(XlsxText, EndedContextStopsTheRead) {
  Book b{{{"S", "", "worksheets/sheet1.xml", ScrambledSheet(3000, 4)}}, "", kStyles, ""};
  const std::string package = b.Build();
  const base::Context ctx = base::Context::Background().WithCancel();
  ctx.Cancel();
  ExcelTextLimits limits;
  limits.ctx = &ctx;
  auto text = XlsxText(package, limits);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(), ctx.Err().message());
  const base::Context live = base::Context::Background();
  limits.ctx = &live;
  EXPECT_TRUE(XlsxText(package, limits));

  // The Excel extractor reads with the job's context.
  const extract::Metadata ended = extract::ExtractExcel(ctx, package, "book.xlsx");
  EXPECT_EQ(ended.String("extractionError").first, ctx.Err().message());
  EXPECT_FALSE(ended.Has("fullTextContent"));
  EXPECT_TRUE(extract::ExtractExcel(live, package, "book.xlsx").Has("fullTextContent"));
}

}  // namespace
}  // namespace nuvra::office
