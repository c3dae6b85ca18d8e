/*
 * Checks DocxToHTML, which turns the bytes of a .docx zip into one HTML string and passes each
 * embedded picture's content type and base64 data to an optional callback that returns the img
 * src. Convert wraps a body in a package whose styles, numbering, relationships and footnotes
 * parts never change, so each parameterised case can compare exact HTML. Further tests compare a
 * fixture with a golden file, feed deeply nested and damaged main parts, build packages that
 * expand past the element and node bounds, and run the deepest allowed nesting on a thread with a
 * small stack.
 */
#include "office/docx_html.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <fstream>

#include "office/test_support.h"
#include "office/zip_writer.h"
#include "testutil/testutil.h"

namespace nuvra::office {
namespace {

using testing::kWordNamespaces;
using testing::MakeZip;
using testing::ZipEntry;

// Only the style named "heading 2" becomes a heading: the Headings case turns H2 into h2 but
// Heading7, whose name is just its id, into a plain p, so the mapping goes by w:name rather than
// by the id.
const std::string kStyles =
    "<w:styles" + kWordNamespaces + "><w:style w:type=\"paragraph\" w:styleId=\"H2\"><w:name w:val=\"heading 2\"/></w:style>"
    "<w:style w:type=\"paragraph\" w:styleId=\"Heading7\"><w:name w:val=\"Heading7\"/></w:style></w:styles>";
// numId 1 points at definition 0, whose levels have no numFmt and give ol; numId 2 points at
// definition 1, whose bullet levels give ul, as NumberedList and NestedBullets expect.
const std::string kNumbering =
    "<w:numbering" + kWordNamespaces + "><w:abstractNum w:abstractNumId=\"0\"><w:lvl w:ilvl=\"0\"/><w:lvl w:ilvl=\"1\"/></w:abstractNum>"
    "<w:abstractNum w:abstractNumId=\"1\"><w:lvl w:ilvl=\"0\"><w:numFmt w:val=\"bullet\"/></w:lvl>"
    "<w:lvl w:ilvl=\"1\"><w:numFmt w:val=\"bullet\"/></w:lvl></w:abstractNum>"
    "<w:num w:numId=\"1\"><w:abstractNumId w:val=\"0\"/></w:num><w:num w:numId=\"2\"><w:abstractNumId w:val=\"1\"/></w:num>"
    "</w:numbering>";
// rJs and rWeb feed the link cases; rImg resolves to the one media part Convert adds, while rGone
// names a part the zip lacks, so the Images case expects that picture to be left out.
const std::string kRels =
    "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
    "<Relationship Id=\"rJs\" Target=\"javascript:alert(1)\"/><Relationship Id=\"rWeb\" Target=\"https://x.org/?a=1&amp;b=&quot;\"/>"
    "<Relationship Id=\"rImg\" Target=\"media/p.png\"/><Relationship Id=\"rGone\" Target=\"media/gone.png\"/></Relationships>";
// The separator footnote (id 0) never reaches the output; note 2 is the first one shown, so the
// Footnote case numbers it [1] and links footnote-2 and footnote-ref-2 to each other.
const std::string kFootnotes =
    "<w:footnotes" + kWordNamespaces + "><w:footnote w:type=\"separator\" w:id=\"0\"><w:p><w:r><w:t>sep</w:t></w:r></w:p></w:footnote>"
    "<w:footnote w:id=\"2\"><w:p><w:r><w:t>Note</w:t></w:r></w:p></w:footnote></w:footnotes>";

// Paragraph with optional paragraph properties; an empty ppr adds no pPr element.
std::string P(const std::string& inner, const std::string& ppr = "") {
  return "<w:p>" + (ppr.empty() ? "" : "<w:pPr>" + ppr + "</w:pPr>") + inner + "</w:p>";
}
// Run whose text keeps its leading and trailing spaces through xml:space; rpr works as ppr does in
// P.
std::string R(const std::string& text, const std::string& rpr = "") {
  return "<w:r>" + (rpr.empty() ? "" : "<w:rPr>" + rpr + "</w:rPr>") + "<w:t xml:space=\"preserve\">" + text + "</w:t></w:r>";
}
// numPr that puts a paragraph at list level level of numbering instance id, both written as
// decimal attribute values.
std::string Num(int id, int level) {
  return "<w:numPr><w:ilvl w:val=\"" + std::to_string(level) + "\"/><w:numId w:val=\"" + std::to_string(id) + "\"/></w:numPr>";
}
// Inline picture run: descr becomes the img alt, and rel is the relationship id looked up in
// kRels.
std::string Image(const std::string& rel, const std::string& descr) {
  return "<w:r><w:drawing><wp:inline><wp:docPr id=\"1\" descr=\"" + descr + "\"/><a:graphic><a:graphicData><pic:pic>"
         "<pic:blipFill><a:blip r:embed=\"" + rel + "\"/></pic:blipFill></pic:pic></a:graphicData></a:graphic>"
         "</wp:inline></w:drawing></w:r>";
}

// Builds a package around body with the fixed parts above; word/media/p.png holds a few literal
// bytes, enough for the callback to see its content and type.
Result<std::string> Convert(const std::string& body, const DocxImageFn& image = nullptr) {
  std::string zip = MakeZip({
      ZipEntry("word/document.xml", "<w:document" + kWordNamespaces + "><w:body>" + body + "</w:body></w:document>"),
      ZipEntry("word/styles.xml", kStyles), ZipEntry("word/numbering.xml", kNumbering),
      ZipEntry("word/_rels/document.xml.rels", kRels), ZipEntry("word/footnotes.xml", kFootnotes),
      ZipEntry("word/media/p.png", "PNG"),
  });
  return DocxToHTML(zip, image);
}

// One golden case: name becomes the test's suffix, body is the content of w:body, and html is the
// exact expected output.
struct HTMLCase {
  const char* name;
  std::string body;
  std::string html;
};

class DocxHTMLCases : public ::testing::TestWithParam<HTMLCase> {};

TEST_P(DocxHTMLCases, MatchesGolden) {
  // The callback returns data:<type> only for the base64 expected for p.png's bytes and prefixes
  // bad: otherwise, so a wrong encoding shows up in the compared HTML.
  auto html = Convert(GetParam().body, [](std::string_view type, std::string_view b64) {
    return std::string(b64 == "UE5H" ? "" : "bad:") + "data:" + std::string(type);
  });
  ASSERT_TRUE(html.has_value()) << html.error().message();
  EXPECT_EQ(*html, GetParam().html);
}

// Among the goldens: empty paragraphs vanish, adjacent bold runs merge into one strong, a page
// break adds nothing while a line break gives br, vertically merged continuation cells leave an
// empty tr, a table with no header row gets no thead or tbody, and a javascript: relationship or
// field keeps its text but makes no a element.
const HTMLCase kCases[] = {
    {"TwoParagraphsAndEmpty", P(R("a")) + P("") + P(R("b")), "<p>a</p><p>b</p>"},
    {"Bookmark", P("<w:bookmarkStart w:name=\"_Toc1\"/>"), "<p><a id=\"_Toc1\"></a></p>"},
    {"NumberedList", P(R("a"), Num(1, 0)) + P(R("b"), Num(1, 0)), "<ol><li>a</li><li>b</li></ol>"},
    {"NestedBullets", P(R("a"), Num(2, 0)) + P(R("b"), Num(2, 1)), "<ul><li>a<ul><li>b</li></ul></li></ul>"},
    {"Headings", P(R("t"), "<w:pStyle w:val=\"H2\"/>") + P(R("u"), "<w:pStyle w:val=\"Heading7\"/>"),
     "<h2>t</h2><p>u</p>"},
    {"Formatting", P(R("a", "<w:b/>") + R("b", "<w:b/>") + R("c", "<w:b/><w:i/>") + R("d", "<w:vertAlign w:val=\"superscript\"/>")),
     "<p><strong>ab<em>c</em></strong><sup>d</sup></p>"},
    {"Footnote", P(R("x") + "<w:r><w:footnoteReference w:id=\"2\"/></w:r>"),
     "<p>x<sup><a href=\"#footnote-2\" id=\"footnote-ref-2\">[1]</a></sup></p>"
     "<ol><li id=\"footnote-2\"><p>Note <a href=\"#footnote-ref-2\">\u2191</a></p></li></ol>"},
    {"HeaderTable",
     "<w:tbl><w:tr><w:trPr><w:tblHeader/></w:trPr><w:tc>" + P(R("h")) + "</w:tc></w:tr><w:tr><w:tc>" + P("") +
         "</w:tc></w:tr></w:tbl>",
     "<table><thead><tr><th><p>h</p></th></tr></thead><tbody><tr><td></td></tr></tbody></table>"},
    {"PlainTableWithSpan",
     "<w:tbl><w:tr><w:tc><w:tcPr><w:gridSpan w:val=\"2\"/><w:vMerge w:val=\"restart\"/></w:tcPr></w:tc></w:tr>"
     "<w:tr><w:tc><w:tcPr><w:gridSpan w:val=\"2\"/><w:vMerge/></w:tcPr></w:tc></w:tr></w:tbl>",
     "<table><tr><td colspan=\"2\" rowspan=\"2\"></td></tr><tr></tr></table>"},
    {"BreaksAndCheckbox",
     P("<w:r><w:t>a</w:t><w:br/><w:br w:type=\"page\"/><w:t>b</w:t></w:r><w:sdt><w:sdtPr>"
       "<w14:checkbox xmlns:w14=\"http://schemas.microsoft.com/office/word/2010/wordml\"><w14:checked/></w14:checkbox>"
       "</w:sdtPr><w:sdtContent></w:sdtContent></w:sdt>"),
     "<p>a<br />b<input type=\"checkbox\" checked=\"checked\" /></p>"},
    {"Escaping", P(R("1 &lt; 2 &amp; \"q\" 'a'")), "<p>1 &lt; 2 &amp; \"q\" 'a'</p>"},
    {"SafeAndUnsafeLinks",
     P("<w:hyperlink r:id=\"rWeb\">" + R("web") + "</w:hyperlink><w:hyperlink r:id=\"rJs\">" + R("js") +
       "</w:hyperlink><w:hyperlink w:anchor=\"sec\">" + R("in") + "</w:hyperlink>"),
     "<p><a href=\"https://x.org/?a=1&amp;b=&quot;\">web</a>js<a href=\"#sec\">in</a></p>"},
    {"JavascriptFieldIsNoLink",
     P("<w:r><w:fldChar w:fldCharType=\"begin\"/><w:instrText>HYPERLINK \"javascript:alert(1)\"</w:instrText>"
       "<w:fldChar w:fldCharType=\"separate\"/></w:r>" + R("click") + "<w:r><w:fldChar w:fldCharType=\"end\"/></w:r>"),
     "<p>click</p>"},
    {"Images", P(Image("rImg", "a &quot;pic&quot;") + Image("rGone", "gone")), "<p><img alt=\"a &quot;pic&quot;\" src=\"data:image/png\" /></p>"},
};

// Uses each case's name as the parameter suffix; gtest accepts only letters, digits and
// underscores there, which every name keeps.
INSTANTIATE_TEST_SUITE_P(Docx, DocxHTMLCases, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// An empty src from the callback is still written as src="", and an empty descr leaves alt out,
// unlike in the Images case.
TEST(DocxHTML, EmptySrcIsStillWritten) {
  auto html = Convert(P(Image("rImg", "")), [](std::string_view, std::string_view) { return std::string(); });
  ASSERT_TRUE(html.has_value());
  EXPECT_EQ(*html, "<p><img src=\"\" /></p>");
}

// Each failure names its cause: bytes that are no zip, a zip with no main document part, and a
// main part without w:body.
TEST(DocxHTML, Errors) {
  EXPECT_FALSE(DocxToHTML("not a zip", nullptr).has_value());
  auto no_main = DocxToHTML(MakeZip({ZipEntry("word/other.xml", "<a/>")}), nullptr);
  ASSERT_FALSE(no_main.has_value());
  EXPECT_EQ(no_main.error().message(), "Could not find main document part. Are you sure this is a valid .docx file?");
  auto no_body = DocxToHTML(MakeZip({ZipEntry("word/document.xml", "<w:document" + kWordNamespaces + "/>")}), nullptr);
  ASSERT_FALSE(no_body.has_value());
  EXPECT_EQ(no_body.error().message(), "Could not find the body element: are you sure this is a docx file?");
  // The main part need not sit at word/document.xml: the officeDocument relationship in
  // _rels/.rels leads to main/doc.xml, its target written from the package root.
  auto moved = DocxToHTML(
      MakeZip({ZipEntry("_rels/.rels",
                        "<Relationships><Relationship Type=\"http://x/officeDocument\" Target=\"/main/doc.xml\"/></Relationships>"),
               ZipEntry("main/doc.xml", "<w:document" + kWordNamespaces + "><w:body>" + P(R("m")) + "</w:body></w:document>")}),
      nullptr);
  ASSERT_TRUE(moved.has_value()) << moved.error().message();
  EXPECT_EQ(*moved, "<p>m</p>");
}

}  // namespace
}  // namespace nuvra::office

namespace nuvra::office {
namespace {

// A document made by LibreOffice (tests/fixtures/office/make_docx_fixture.sh):
// headings, a nested list, a table with merged cells, a footnote, links, a
// symbol-font character and an inline PNG.
TEST(DocxHTMLFixture, LibreOfficeDocumentMatchesGolden) {
  const std::string dir = std::string(NUVRA_SOURCE_DIR) + "/tests/fixtures/office/";
  std::vector<std::string> types;
  // Records each picture's content type and embeds its base64 as a full data URL, so the golden
  // holds the real picture data.
  auto html = DocxToHTML(testutil::ReadFile(dir + "document.docx"), [&types](std::string_view type, std::string_view b64) {
    types.emplace_back(type);
    return "data:" + std::string(type) + ";base64," + std::string(b64);
  });
  ASSERT_TRUE(html.has_value()) << html.error().message();
  std::string golden = testutil::ReadFile(dir + "document.docx.html");
  // The golden file ends with a newline that the converter does not produce; dropping it keeps the
  // comparison exact.
  if (!golden.empty() && golden.back() == '\n') golden.pop_back();
  // On a mismatch the actual HTML, newline added, goes to gtest's temp dir, ready to be diffed or
  // copied over the golden.
  if (*html != golden) {
    std::ofstream(::testing::TempDir() + "document.docx.html") << *html << '\n';
    ADD_FAILURE() << "differs from the golden; actual written to " << ::testing::TempDir() << "document.docx.html";
  }
  // The fixture holds one picture, a PNG, so the callback runs exactly once; no javascript: text
  // may remain anywhere in the output.
  EXPECT_EQ(types, std::vector<std::string>{"image/png"});
  EXPECT_EQ(html->find("javascript:"), std::string::npos);
}

}  // namespace
}  // namespace nuvra::office

namespace nuvra::office {
namespace {

// A crafted main part must fail alone: deep nesting up to the tree's limit
// converts, beyond it is an error, and cut or flipped bytes never crash.
TEST(DocxHTMLRobustness, DeepNestingAndDamagedParts) {
  // Wraps one run in depth w:ins elements inside document, body and p; w:ins adds no markup, so
  // only the text comes out.
  auto nested = [](int depth) {
    std::string xml = "<w:document" + kWordNamespaces + "><w:body><w:p>";
    for (int i = 0; i < depth; ++i) xml += "<w:ins>";
    xml += "<w:r><w:t>deep</w:t></w:r>";
    for (int i = 0; i < depth; ++i) xml += "</w:ins>";
    return xml + "</w:p></w:body></w:document>";
  };
  // 990 wrappers plus the five elements around and inside them stay within the tree's nesting
  // limit; 1100 pass it, and the conversion fails instead of descending further.
  auto ok = DocxToHTML(MakeZip({ZipEntry("word/document.xml", nested(990))}), nullptr);
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(*ok, "<p>deep</p>");
  EXPECT_FALSE(DocxToHTML(MakeZip({ZipEntry("word/document.xml", nested(1100))}), nullptr).has_value());

  const std::string dir = std::string(NUVRA_SOURCE_DIR) + "/tests/fixtures/office/";
  const std::string fixture = testutil::ReadFile(dir + "document.docx");
  auto zip = OpenZip(fixture);
  ASSERT_TRUE(zip.has_value());
  auto main = zip->Read("word/document.xml");
  ASSERT_TRUE(main.has_value());
  // A fixed seed and a linear congruential step make the 200 damaged variants the same on every
  // run.
  uint32_t seed = 12345;
  for (int round = 0; round < 200; ++round) {
    std::string damaged = *main;
    seed = seed * 1103515245u + 12345u;
    // Even rounds cut the part at a pseudo-random length, which can be zero; odd rounds overwrite
    // eight pseudo-random bytes with the seed's top byte.
    if (round % 2 == 0) {
      damaged.resize(seed % damaged.size());
    } else {
      for (int k = 0; k < 8; ++k) {
        seed = seed * 1103515245u + 12345u;
        damaged[seed % damaged.size()] = static_cast<char>(seed >> 24);
      }
    }
    // The same damaged text also serves as the footnotes part, so both readers meet it; success is
    // allowed, but a failure must carry a message, and a crash ends the whole test binary.
    auto html = DocxToHTML(MakeZip({ZipEntry("word/document.xml", damaged), ZipEntry("word/footnotes.xml", damaged)}),
                           nullptr);
    if (!html) {
      EXPECT_FALSE(html.error().message().empty());
    }
  }
}

}  // namespace
}  // namespace nuvra::office

namespace nuvra::office {
namespace {

std::string Document(const std::string& body) {
  return "<w:document" + kWordNamespaces + "><w:body>" + body + "</w:body></w:document>";
}

// Concatenates n copies of piece, reserving the full size first, since the bound tests build
// strings of millions of elements.
std::string Repeat(std::string_view piece, size_t n) {
  std::string out;
  out.reserve(piece.size() * n);
  for (size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// What a document may expand to is bounded: a small zip holding millions of
// empty elements or runs fails with the bound it passed instead of filling
// memory. The main part and the notes parts share one budget: each half of
// the elements alone converts, both together do not.
TEST(DocxHTMLBounds, DocumentsExpandingPastABoundFail) {
  const std::string nodes = "Document has more than 1500000 XML nodes";
  const size_t n = kMaxTreeNodes + 1;
  // Each part holds n/2 + 1 empty elements, about half of kMaxTreeNodes + 1, plus its own wrapper
  // elements; either part alone stays under the bound, but together they pass it, because both
  // draw on one budget.
  const std::string half = Document(Repeat("<a/>", n / 2 + 1));
  const std::string footnotes = "<w:footnotes" + kWordNamespaces + ">" + Repeat("<a/>", n / 2 + 1) + "</w:footnotes>";
  // Runs inside a hyperlink field: each makes a run and a link.
  const std::string linked_runs = "<w:p><w:r><w:fldChar w:fldCharType=\"begin\"/></w:r><w:r><w:instrText>HYPERLINK \"http://x\""
                                  "</w:instrText></w:r><w:r><w:fldChar w:fldCharType=\"separate\"/></w:r>" +
                                  Repeat("<w:r/>", kMaxDocElements / 2) + "</w:p>";
  // Each case pairs a package with the exact message of the bound it must hit; the runs case holds
  // kMaxDocElements / 2 runs, each adding a run and a link, so together they pass kMaxDocElements.
  struct Case {
    const char* name;
    std::vector<ZipEntry> entries;
    std::string want;
  } cases[] = {
      {"runs", {ZipEntry("word/document.xml", Document(linked_runs))}, "Document has more than 500000 elements"},
      {"flat elements in two parts", {ZipEntry("word/document.xml", half), ZipEntry("word/footnotes.xml", footnotes)}, nodes},
  };
  for (const Case& c : cases) {
    const std::string package = MakeZip(c.entries);
    // The package must stay under 1 MiB, so the failure comes from what the zip expands to, not
    // from its size on disk.
    EXPECT_LT(package.size(), size_t{1} << 20) << c.name;
    auto html = DocxToHTML(package, nullptr);
    ASSERT_FALSE(html.has_value()) << c.name;
    EXPECT_EQ(html.error().message(), c.want) << c.name;
  }
  // The main part alone converts, and its empty a elements produce no HTML at all.
  auto main_only = DocxToHTML(MakeZip({ZipEntry("word/document.xml", half)}), nullptr);
  ASSERT_TRUE(main_only.has_value()) << main_only.error().message();
  EXPECT_EQ(*main_only, "");
}

// Runs a conversion on a thread with a small stack: every walk of the tree,
// the model and the HTML keeps its own stack, so the deepest nesting the
// tree allows needs only a little of the thread's.
std::string ConvertOnSmallStack(const std::string& package) {
  // Carries the input into the thread and the result out; it lives on this function's stack, which
  // pthread_join keeps alive until the thread is done.
  struct Call {
    const std::string* package;
    std::string out;
  } call{&package, {}};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // A quarter of the smallest default thread stack (glibc's 2 MiB when the
  // stack limit is unlimited; usually it is 8 MiB).
  pthread_attr_setstacksize(&attr, 512 << 10);
  pthread_t thread;
  // A lambda without captures converts to the plain function pointer pthread_create needs; errors
  // come back as text starting with error:, so the caller's prefix check fails on them.
  const int started = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        auto* c = static_cast<Call*>(p);
        auto html = DocxToHTML(*c->package, nullptr);
        c->out = html ? *html : "error: " + html.error().message();
        return nullptr;
      },
      &call);
  // Only pthread_create reads the attributes, so they can be destroyed once it returns.
  pthread_attr_destroy(&attr);
  // If no thread starts, the returned text matches no expected prefix and every case fails.
  if (started != 0) return "no thread";
  pthread_join(thread, nullptr);
  return call.out;
}

TEST(DocxHTMLRobustness, DeepestNestingFitsASmallStack) {
  // Ten levels below the limit leave room for document, body, p, r and t around the nested
  // elements.
  const size_t depth = kMaxTreeDepth - 10;
  // open repeated times, then inner, then close as many times.
  auto nest = [](const std::string& open, const std::string& close, size_t times, const std::string& inner) {
    return Repeat(open, times) + inner + Repeat(close, times);
  };
  const std::string run = "<w:r><w:t>deep</w:t></w:r>";
  // Tables spend three elements per level and content controls two, so their counts are divided to
  // reach about the same depth; every link level makes its own a element, while w:ins and content
  // controls add no markup.
  struct Case {
    const char* name;
    std::string body;
    std::string starts;
  } cases[] = {
      {"inserted runs", "<w:p>" + nest("<w:ins>", "</w:ins>", depth, run) + "</w:p>", "<p>deep</p>"},
      {"links", "<w:p>" + nest("<w:hyperlink w:anchor=\"a\">", "</w:hyperlink>", depth, run) + "</w:p>",
       "<p><a href=\"#a\"><a href=\"#a\">"},
      {"tables", nest("<w:tbl><w:tr><w:tc>", "</w:tc></w:tr></w:tbl>", depth / 3, "<w:p>" + run + "</w:p>"),
       "<table><tr><td><table><tr><td>"},
      {"content controls", "<w:p>" + nest("<w:sdt><w:sdtContent>", "</w:sdtContent></w:sdt>", depth / 2, run) + "</w:p>",
       "<p>deep</p>"},
  };
  // Each conversion must finish on the 512 KiB stack, start with the expected markup and keep the
  // innermost text.
  for (const Case& c : cases) {
    const std::string html = ConvertOnSmallStack(MakeZip({ZipEntry("word/document.xml", Document(c.body))}));
    EXPECT_TRUE(html.starts_with(c.starts)) << c.name << ": " << html.substr(0, 200);
    EXPECT_NE(html.find("deep"), std::string::npos) << c.name;
  }
}

}  // namespace
}  // namespace nuvra::office
