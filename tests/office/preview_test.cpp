/*
 * Tests the office preview module: how KindFor maps file names to preview kinds, how EscapeHTML
 * escapes text, and what HTML Render produces for Excel and PowerPoint packages built in memory
 * with MakeZip. Workbook and Deck assemble those packages, and Excel wraps Render so a failed
 * render is recorded instead of aborting the test. The tests fix the limits on sheets, rows,
 * columns, slides and per-slide text, and when the truncated flag is set. They also cover how
 * slide paragraphs and runs become text, including text that falls across inflation chunk
 * boundaries. Dates are checked under local zones pinned with LocalZone.
 */
#include "office/preview.h"

#include <gtest/gtest.h>

#include <ctime>

#include "jsutil/text.h"
#include "office/test_support.h"
#include "office/zip_writer.h"
#include "testutil/testutil.h"

namespace nuvra::office {
namespace {

using testing::LocalZone;
using testing::MakeZip;
using testing::ZipEntry;

// Namespace placed on the workbook, worksheet and styleSheet roots built below.
constexpr const char* kMain = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";

// A workbook whose sheets are (name, hidden, sheetData body), found through
// the fallback part names.
std::string Workbook(const std::vector<std::tuple<std::string, bool, std::string>>& sheets,
                     const std::string& styles = "") {
  std::string wb = std::string("<workbook xmlns=\"") + kMain + "\"><sheets>";
  std::vector<ZipEntry> entries;
  for (size_t i = 0; i < sheets.size(); ++i) {
    const auto& [name, hidden, body] = sheets[i];
    wb += "<sheet name=\"" + name + "\"" + (hidden ? " state=\"hidden\"" : "") + "/>";
    // Sheet i is written as part number i + 1, in sheet order, and no relationship parts are
    // written.
    entries.emplace_back("xl/worksheets/sheet" + std::to_string(i + 1) + ".xml",
                         std::string("<worksheet xmlns=\"") + kMain + "\"><sheetData>" + body + "</sheetData></worksheet>");
  }
  entries.emplace_back("xl/workbook.xml", wb + "</sheets></workbook>");
  // The styles part is written only when given, so cells in other workbooks carry no number
  // formats.
  if (!styles.empty()) entries.emplace_back("xl/styles.xml", styles);
  return MakeZip(entries);
}

// Records a failed render with its error message, then returns an empty Preview so that the test's
// later expectations fail instead of crashing.
Preview Excel(const std::string& bytes) {
  auto p = Render("excel", bytes);
  EXPECT_TRUE(p) << p.error().message();
  return p ? *p : Preview{};
}

// Matching ignores case and uses the name's ending: "a.b.XLSX" and even a bare "xlsx" give excel.
// Legacy binary formats and .docm/.pptm give empty, while .xlsm still maps to excel.
TEST(KindFor, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"Report.DOCX", "word"}, {"model.xlsm", "excel"}, {"deck.pptx", "powerpoint"}, {"a.b.XLSX", "excel"},
      {"notes.doc", ""},       {"book.xls", ""},        {"old.ppt", ""},            {"macro.docm", ""},
      {"macro.pptm", ""},      {"noext", ""},           {"xlsx", "excel"}};
  for (const auto& [name, kind] : cases) EXPECT_EQ(KindFor(name), kind) << name;
}

TEST(EscapeHTML, EachCharacterOnce) {
  // The input "&amp;" becomes "&amp;amp;", so text that is already escaped gets escaped again, and
  // the single quote becomes &#39;.
  EXPECT_EQ(EscapeHTML("a&b<c>d\"e'f &amp;"), "a&amp;b&lt;c&gt;d&quot;e&#39;f &amp;amp;");
}

// Kinds are case-sensitive: "Word" is rejected here, while "word" reaches its renderer below.
TEST(Render, UnsupportedKinds) {
  for (const char* kind : {"", "pdf", "Word"}) {
    auto p = Render(kind, "x");
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message(), "unsupported preview kind");
  }
  // A Word document goes to its own renderer, which finds no package here.
  auto word = Render("word", "x");
  ASSERT_FALSE(word);
  EXPECT_NE(word.error().message(), "unsupported preview kind");
}

// The first row renders as th header cells and later rows as td; a cell with no t attribute shows
// its number text as written.
TEST(RenderExcel, SheetWithHeaderRow) {
  const Preview p = Excel(Workbook({{"Sheet1", false,
                                     R"(<row r="1"><c r="A1" t="str"><v>Name</v></c><c r="B1" t="str"><v>Qty</v></c></row>)"
                                     R"(<row r="2"><c r="A2" t="str"><v>Bolt</v></c><c r="B2"><v>12</v></c></row>)"}}));
  EXPECT_EQ(p.kind, "excel");
  EXPECT_FALSE(p.truncated);
  EXPECT_EQ(p.html,
            "<section class=\"sheet\"><h2>Sheet1</h2><div class=\"table\"><table>"
            "<tr><th>Name</th><th>Qty</th></tr><tr><td>Bolt</td><td>12</td></tr></table></div></section>");
}

TEST(RenderExcel, CellTexts) {
  const std::string styles = std::string("<styleSheet xmlns=\"") + kMain +
                             "\"><cellXfs><xf numFmtId=\"0\"/><xf numFmtId=\"14\"/></cellXfs></styleSheet>";
  // Pins the local zone so that the formula date cell's JS-style string has a fixed offset.
  LocalZone zone("Europe/Berlin");
  const Preview p = Excel(Workbook(
      {{"S", false,
        R"(<row><c t="str"><v>&lt;b&gt;</v></c><c t="e"><v>#DIV/0!</v></c><c t="b"><v>1</v></c><c t="b"><v>0</v></c>)"
        R"(<c s="1"><v>45000</v></c><c s="1"><f>A1</f><v>45000</v></c><c t="e"><f>1/0</f><v>#N/A</v></c><c><f>x</f></c></row>)"}},
      styles));
  // Everything sits in one row, so every cell is a th. The escaped text is XML-decoded and then
  // escaped again, and booleans 1 and 0 become true and false. Style 1 (numFmtId 14) turns 45000
  // into a plain date, but the same value under a formula becomes a full date string: UTC midnight
  // shown as 01:00 in Berlin. An error under a formula gives [object Object], and a formula with
  // no value gives an empty cell.
  EXPECT_EQ(p.html,
            "<section class=\"sheet\"><h2>S</h2><div class=\"table\"><table><tr><th>&lt;b&gt;</th><th>#DIV/0!</th>"
            "<th>true</th><th>false</th><th>2023-03-15</th><th>Wed Mar 15 2023 01:00:00 GMT+0100 (CET)</th>"
            "<th>[object Object]</th><th></th></tr></table></div></section>");
}

TEST(RenderExcel, SheetLimits) {
  std::vector<std::tuple<std::string, bool, std::string>> six;
  for (int i = 1; i <= 6; ++i) six.emplace_back("S" + std::to_string(i), i == 6, R"(<row><c><v>1</v></c></row>)");
  const Preview p6 = Excel(Workbook(six));
  // Only S6 is hidden, yet the preview is truncated, so a sixth sheet counts against the limit
  // whether or not it is visible.
  EXPECT_TRUE(p6.truncated);
  EXPECT_EQ(p6.html.find("S6"), std::string::npos);

  std::vector<std::tuple<std::string, bool, std::string>> first_hidden;
  for (int i = 1; i <= 5; ++i) first_hidden.emplace_back("S" + std::to_string(i), i == 1, R"(<row><c><v>1</v></c></row>)");
  first_hidden.emplace_back("S6", false, R"(<row><c><v>1</v></c></row>)");
  const Preview ph = Excel(Workbook(first_hidden));
  size_t sections = 0;
  // Counts "<section" occurrences; ++at moves past each match so the next find does not return it
  // again.
  for (size_t at = 0; (at = ph.html.find("<section", at)) != std::string::npos; ++at) ++sections;
  // With S1 hidden, only S2 to S5 show and S6 is never reached, so hidden sheets still use up the
  // first five places.
  EXPECT_EQ(sections, 4u);
  EXPECT_EQ(ph.html.find("<h2>S1</h2>"), std::string::npos);

  std::string rows;
  for (int r = 1; r <= 301; ++r) rows += "<row><c><v>" + std::to_string(r) + "</v></c></row>";
  const Preview p301 = Excel(Workbook({{"Long", false, rows}}));
  EXPECT_TRUE(p301.truncated);
  // The row limit is 300: row 300 shows and row 301 is cut.
  EXPECT_NE(p301.html.find("<td>300</td>"), std::string::npos);
  EXPECT_EQ(p301.html.find("<td>301</td>"), std::string::npos);

  // A lone row numbered 5000 lies past the row limit, so it sets truncated while the sheet still
  // reads as empty.
  const Preview sparse = Excel(Workbook({{"Sparse", false, R"(<row r="5000"/>)"}}));
  EXPECT_TRUE(sparse.truncated);
  EXPECT_EQ(sparse.html, "<section class=\"sheet\"><h2>Sparse</h2><p class=\"empty\">Empty sheet</p></section>");

  std::string wide = "<row>";
  for (int c = 1; c <= 41; ++c) wide += "<c><v>" + std::to_string(c) + "</v></c>";
  const Preview pw = Excel(Workbook({{"Wide", false, wide + "</row>"}}));
  EXPECT_TRUE(pw.truncated);
  // The column limit is 40: the header row ends right after its 40th cell.
  EXPECT_NE(pw.html.find("<th>40</th></tr>"), std::string::npos);

  const Preview none = Excel(Workbook({{"H", true, R"(<row><c><v>1</v></c></row>)"}}));
  // When no sheet is visible, the only output is a message with no sections, and the preview is
  // not truncated.
  EXPECT_EQ(none.html, "<p class=\"empty\">No visible sheets</p>");
  EXPECT_FALSE(none.truncated);
}

// Writes the given parts in the given order, plus a [Content_Types].xml stub.
std::string Deck(const std::vector<std::pair<std::string, std::string>>& slides) {
  std::vector<ZipEntry> entries;
  for (const auto& [name, xml] : slides) entries.emplace_back(name, xml);
  entries.emplace_back("[Content_Types].xml", "<Types/>");
  return MakeZip(entries);
}

TEST(RenderPowerPoint, SlidesInNumberOrder) {
  // The parts are zipped as slides 10, 2 and 1, plus a notes slide. The output orders slides by
  // the number in the part name, numbers them by position (slide10 shows as 3) and leaves notes
  // out.
  auto p = Render("powerpoint", Deck({{"ppt/slides/slide10.xml", "<a:p><a:t>Ten</a:t></a:p>"},
                                      {"ppt/slides/slide2.xml", "<a:p><a:r><a:t> </a:t></a:r></a:p>"},
                                      {"ppt/slides/slide1.xml",
                                       "<a:p><a:t>Ti</a:t><a:t>tle &amp; &lt;x&gt;</a:t></a:p><a:p><a:t>Body\xFF</a:t></a:p>"},
                                      {"ppt/notesSlides/notesSlide1.xml", "<a:p><a:t>note</a:t></a:p>"}}));
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->kind, "powerpoint");
  EXPECT_FALSE(p->truncated);
  // The first paragraph becomes the h2 and the rest become p. Runs in a paragraph join without a
  // separator, the invalid byte becomes a replacement character, and a slide whose text is only
  // white space gets the "Untitled slide" heading.
  EXPECT_EQ(p->html,
            "<section class=\"slide\"><div class=\"slide-no\">1</div><h2>Title &amp; &lt;x&gt;</h2><p>Body\xEF\xBF\xBD</p></section>"
            "<section class=\"slide\"><div class=\"slide-no\">2</div><h2 class=\"empty\">Untitled slide</h2></section>"
            "<section class=\"slide\"><div class=\"slide-no\">3</div><h2>Ten</h2></section>");
}

TEST(RenderPowerPoint, LimitsAndEmptyDecks) {
  std::vector<std::pair<std::string, std::string>> many;
  for (int i = 1; i <= 250; ++i) many.emplace_back("ppt/slides/slide" + std::to_string(i) + ".xml", "<a:p><a:t>s</a:t></a:p>");
  // Of 250 slides, only the first 200 show and the preview is marked truncated.
  auto p = Render("powerpoint", Deck(many));
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->truncated);
  EXPECT_NE(p->html.find("<div class=\"slide-no\">200</div>"), std::string::npos);
  EXPECT_EQ(p->html.find("<div class=\"slide-no\">201</div>"), std::string::npos);

  // A package with no ppt/slides parts renders a message rather than failing.
  auto none = Render("powerpoint", Deck({{"ppt/presentation.xml", "<p/>"}}));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->html, "<p class=\"empty\">No slides</p>");

  EXPECT_FALSE(Render("powerpoint", "not a zip"));
  // A shown slide that cannot be read fails the preview.
  testing::ZipEntry bad("ppt/slides/slide1.xml", "<a:p/>");
  bad.Crc(1);
  EXPECT_FALSE(Render("powerpoint", MakeZip({bad})));
}

// The HTML of one slide's section, given its paragraphs' HTML.
std::string Slide(int n, const std::string& body) {
  return "<section class=\"slide\"><div class=\"slide-no\">" + std::to_string(n) + "</div>" + body + "</section>";
}

// A package holding only slide1, stored or deflated, with no content-types part.
std::string OneSlide(const std::string& xml, bool deflated = true) {
  return MakeZip({ZipEntry("ppt/slides/slide1.xml", xml, deflated)});
}

// What a slide's paragraphs and runs give, where they open and close.
struct SlideCase {
  // Label passed to SCOPED_TRACE.
  const char* name;
  // Slide markup that the caller may wrap or pad.
  std::string xml;
  // Expected HTML between the slide-number div and the closing section tag.
  std::string body;
};

const std::vector<SlideCase>& SlideCases() {
  // Built once, and copied by SameTextWhereverTheChunksEnd, which appends its own cases. The
  // trailing three-byte character in the first case is trimmed along with the spaces. In the
  // entities case, an unknown &nbsp; stays literal, a surrogate reference becomes a replacement
  // character, and "&am" plus "p;" in separate runs never combine into one reference.
  static const std::vector<SlideCase> cases = {
      {"runs joined as they stand, the paragraph trimmed",
       "<a:p><a:r><a:t> Hel</a:t></a:r><a:r><a:t>lo  </a:t></a:r><a:r><a:t>world\xE3\x80\x80</a:t></a:r></a:p>",
       "<h2>Hello  world</h2>"},
      {"empty paragraphs are left out", "<a:p></a:p><a:p><a:t> \t</a:t></a:p><a:p><a:t>T</a:t></a:p><a:p><a:t>B</a:t></a:p>",
       "<h2>T</h2><p>B</p>"},
      {"a run that does not close within its paragraph is none",
       "<a:p><a:t>lost</a:p><a:p><a:t>kept</a:t><a:t>lost too</a:p>", "<h2>kept</h2>"},
      {"runs outside paragraphs are not shown", "<a:t>out</a:t><a:p><a:t>in</a:t></a:p><a:t>out</a:t>", "<h2>in</h2>"},
      {"a paragraph ends at the first closing tag",
       "<a:p><a:t>a</a:t><a:p><a:t>b</a:t></a:p><a:t>c</a:t></a:p><a:p><a:t>d</a:t></a:p>", "<h2>ab</h2><p>d</p>"},
      {"an unclosed paragraph is none", "<a:p><a:t>one</a:t></a:p><a:p><a:t>two</a:t>", "<h2>one</h2>"},
      {"only plain tags count",
       "<a:pPr/><a:p x=\"1\"><a:t>no</a:t></a:p><a:p><a:t xml:space=\"preserve\">no</a:t><a:t>yes</a:t></a:p>",
       "<h2>yes</h2>"},
      {"entities decode per run", "<a:p><a:t>&amp;lt;&#x41;&#65;&#xD800;&nbsp;&am</a:t><a:t>p;</a:t></a:p>",
       "<h2>&amp;lt;AA\xEF\xBF\xBD&amp;nbsp;&amp;amp;</h2>"},
      {"invalid bytes become replacement characters",
       "<a:p><a:t>\xE2\x82</a:t><a:t>\xAC</a:t>\xFF</a:p><a:p>\xC3<a:t>ok</a:t></a:p>",
       "<h2>\xEF\xBF\xBD\xEF\xBF\xBD</h2><p>ok</p>"},
      {"white space between runs stays", "<a:p><a:t>a</a:t><a:t> \xC2\xA0 </a:t><a:t>b</a:t><a:t> </a:t></a:p>",
       "<h2>a \xC2\xA0 b</h2>"},
  };
  return cases;
}

TEST(RenderPowerPoint, ParagraphsAndRuns) {
  for (const SlideCase& c : SlideCases()) {
    SCOPED_TRACE(c.name);
    // Each case is wrapped in p:sld and p:txBody, and none of them marks the preview truncated.
    auto p = Render("powerpoint", OneSlide("<p:sld><p:txBody>" + c.xml + "</p:txBody></p:sld>"));
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->html, Slide(1, c.body));
    EXPECT_FALSE(p->truncated);
  }
}

// A slide is read in chunks as it inflates: whatever falls across a chunk's
// end, the slide shows what it shows read whole.
TEST(RenderPowerPoint, SameTextWhereverTheChunksEnd) {
  // Chunk size of 64 KiB.
  constexpr size_t kChunk = size_t{1} << 16;
  // A run of two chunks, with references, characters of two and three bytes
  // and white space at both ends (kept at its end, where a run follows),
  // whose closing tags end near the second chunk's end.
  std::string long_run = "  ";
  std::string long_text;
  // long_run is built up to just under two chunks. long_text is its expected HTML: each &#x263A;
  // decoded to its three bytes, &amp; escaped back to &amp;, and the two leading spaces dropped
  // because they begin the paragraph.
  for (int i = 0; long_run.size() < 2 * kChunk - 40; ++i) {
    long_run += i % 4 == 3 ? "w\xC3\xA9 " : "&#x263A;&#x263A;&#x263A;&amp;";
    long_text += i % 4 == 3 ? "w\xC3\xA9 " : "\xE2\x98\xBA\xE2\x98\xBA\xE2\x98\xBA&amp;";
  }
  // These trailing blanks stay in the output because the "!" run follows them within the same
  // paragraph.
  long_run += " \t";
  std::vector<SlideCase> cases = SlideCases();
  cases.push_back({"a run longer than a chunk", "<a:p><a:t>" + long_run + "</a:t><a:t>!</a:t></a:p>",
                   "<h2>" + long_text + " \t!</h2>"});
  cases.push_back({"a run longer than a chunk that its paragraph cuts off",
                   "<a:p><a:t>a</a:t><a:t>" + long_run + "</a:p><a:p><a:t>b</a:t></a:p>", "<h2>a</h2><p>b</p>"});

  for (const SlideCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The slide's tags and characters are moved across a chunk's end one
    // byte at a time: a short slide's across the first chunk's end, a long
    // run's bytes across the first and its closing tags across the second.
    const bool short_slide = c.xml.size() < kChunk;
    // For a 100-byte slide, pad runs from 65428 to 65544. At the start the slide ends 8 bytes
    // before the first chunk boundary, and at the end it begins 8 bytes after it, so every byte of
    // the slide lands on the boundary once. A long case pads only by 0 to 160, which shifts the
    // run's end across the second boundary.
    const size_t from = short_slide ? kChunk - c.xml.size() - 8 : 0;
    const size_t to = short_slide ? kChunk + 8 : 160;
    // Chunks of a stored or a deflated slide both end every 64 KiB of the
    // slide's bytes.
    for (const bool deflated : {false, true}) {
      for (size_t pad = from; pad <= to; ++pad) {
        auto p = Render("powerpoint", OneSlide(std::string(pad, ' ') + c.xml, deflated));
        ASSERT_TRUE(p) << p.error().message() << " after " << pad << " bytes";
        ASSERT_EQ(p->html, Slide(1, c.body)) << "after " << pad << " bytes, deflated " << deflated;
        ASSERT_FALSE(p->truncated);
      }
    }
  }
}

// The paragraphs' texts in a slide's HTML.
std::vector<std::string> Paragraphs(const std::string& html) {
  std::vector<std::string> out;
  for (size_t at = 0;;) {
    // The first search looks for "<h2" and later ones for "<p>". The text starts after the tag's
    // closing '>' and ends at the next "</". Once find returns npos, find('>', npos) is also npos,
    // which ends the loop.
    const size_t open = html.find('>', html.find(out.empty() ? "<h2" : "<p>", at));
    if (open == std::string::npos) break;
    const size_t close = html.find("</", open);
    out.push_back(html.substr(open + 1, close - open - 1));
    at = close;
  }
  return out;
}

// A slide holding more text than a slide shows: its first paragraphs are
// shown, cut between whole characters, and the preview is marked truncated;
// the same slide holding only what is shown shows the same, untruncated.
TEST(RenderPowerPoint, ASlideOfVeryLongTextShowsItsBeginning) {
  // Characters of two UTF-16 units (four bytes), so that a cut may fall
  // inside one.
  std::string para1(30'001, 'a');
  std::string para2;
  // 20000 'b' bytes alternating with 20000 four-byte characters.
  for (int i = 0; i < 40'000; ++i) para2 += i % 2 ? "\xF0\x9F\x98\x80" : "b";
  const std::string xml = "<a:p><a:t>" + para1 + "</a:t></a:p><a:p><a:t>" + para2 + "</a:t></a:p><a:p><a:t>c</a:t></a:p>";
  auto p = Render("powerpoint", Deck({{"ppt/slides/slide1.xml", xml}, {"ppt/slides/slide2.xml", "<a:p><a:t>2</a:t></a:p>"}}));
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_TRUE(p->truncated);
  // Valid UTF-8 shows that the cut fell between whole characters.
  EXPECT_TRUE(jsutil::IsValidUTF8(p->html));
  const size_t second = p->html.find("<section", 1);
  ASSERT_NE(second, std::string::npos);
  EXPECT_EQ(p->html.substr(second), Slide(2, "<h2>2</h2>"));
  const std::vector<std::string> shown = Paragraphs(p->html.substr(0, second));
  // para1 shows whole, para2 shows only a proper prefix, and the third paragraph "c" is dropped.
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0], para1);
  ASSERT_GT(shown[1].size(), 0u);
  EXPECT_LT(shown[1].size(), para2.size());
  EXPECT_TRUE(para2.starts_with(shown[1]));

  // The same slide rebuilt from exactly the shown text renders identically and is not truncated,
  // so text up to the cut fits within the limit.
  const std::string exact = "<a:p><a:t>" + shown[0] + "</a:t></a:p><a:p><a:t>" + shown[1] + "</a:t></a:p>";
  auto whole = Render("powerpoint", Deck({{"ppt/slides/slide1.xml", exact}, {"ppt/slides/slide2.xml", "<a:p><a:t>2</a:t></a:p>"}}));
  ASSERT_TRUE(whole);
  EXPECT_FALSE(whole->truncated);
  EXPECT_EQ(whole->html, p->html);
}

// Long text that is no paragraph's shows nothing and leaves nothing out.
TEST(RenderPowerPoint, LongTextOutsideClosedParagraphsIsNotShown) {
  const std::string text(100'000, 'x');
  const std::vector<SlideCase> cases = {
      {"a long paragraph that never closes", "<a:p><a:t>a</a:t></a:p><a:p><a:t>" + text + "</a:t>",
       "<h2>a</h2>"},
      {"a long run that its paragraph cuts off", "<a:p><a:t>" + text + "</a:p><a:p><a:t>b</a:t></a:p>",
       "<h2>b</h2>"},
      {"long white space", "<a:p><a:t>" + std::string(100'000, ' ') + "</a:t></a:p>",
       "<h2 class=\"empty\">Untitled slide</h2>"},
  };
  // Text in an unclosed paragraph, a cut-off run, or a paragraph of white space is dropped without
  // marking the preview truncated.
  for (const SlideCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = Render("powerpoint", OneSlide(c.xml));
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->html, Slide(1, c.body));
    EXPECT_FALSE(p->truncated);
  }
}

TEST(JSDateString, LocalZones) {
  // Midnight UTC on March 15, 2023.
  const jsutil::Time t{std::chrono::sys_days{std::chrono::March / 15 / 2023}};
  {
    LocalZone zone("UTC");
    EXPECT_EQ(JSDateString(t), "Wed Mar 15 2023 00:00:00 GMT+0000 (UTC)");
  }
  {
    LocalZone zone("America/New_York");
    // The same instant falls on the previous evening in New York at -0400, so the weekday, date
    // and zone name all come from local time.
    EXPECT_EQ(JSDateString(t), "Tue Mar 14 2023 20:00:00 GMT-0400 (EDT)");
  }
}

}  // namespace
}  // namespace nuvra::office
