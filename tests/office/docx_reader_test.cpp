/*
 * Tests DocxReader, which turns the children of a parsed w:body into a tree of DocEl values using
 * fixed relationship, content-type, style and numbering tables. ReaderTest holds those tables. Its
 * Body method wraps a fragment in a namespaced document, parses it with ParseXMLTree and reads the
 * body. Dump flattens the result into a one-line string, and each parameterized case compares that
 * string with its expected text. Further tests cover the reader's element limit, the
 * field-instruction parser ParseInstr and UriToZipEntryName.
 */
#include "office/docx_reader.h"

#include <gtest/gtest.h>

#include "office/test_support.h"

namespace nuvra::office {
namespace {

// The Word set plus the v, o, mc and w14 prefixes that the VML, alternate-content and
// checkbox-control cases use.
const std::string kNamespaces =
    testing::kWordNamespaces +
    " xmlns:v=\"urn:schemas-microsoft-com:vml\" xmlns:o=\"urn:schemas-microsoft-com:office:office\""
    " xmlns:mc=\"http://schemas.openxmlformats.org/markup-compatibility/2006\""
    " xmlns:w14=\"http://schemas.microsoft.com/office/word/2010/wordml\"";

// Reads a body's content with fixed package tables.
class ReaderTest : public ::testing::Test {
 protected:
  // Heading1 and Grid map style ids to display names. Num 1 points at abstract 0, whose level 0 is
  // ordered and level 1 is not, so numId-only paragraphs read as #0o. ListPara carries its own
  // unordered level 0 through the paragraph style. The png extension gives the image cases their
  // content type.
  ReaderTest() {
    styles_.paragraph["Heading1"] = DocxStyle{"heading 1", true, ""};
    styles_.table["Grid"] = DocxStyle{"Table Grid", true, ""};
    numbering_.nums["1"] = "0";
    numbering_.abstract["0"].levels["0"] = NumLevel{true, "0", "", false};
    numbering_.abstract["0"].levels["1"] = NumLevel{false, "1", "", false};
    numbering_.by_p_style["ListPara"] = NumLevel{false, "0", "ListPara", true};
    types_.extensions["png"] = "image/png";
  }

  // On a parse failure the EXPECT marks the test failed and an empty list comes back, so Dump
  // yields an empty string and the case also fails on its comparison.
  std::vector<DocEl> Body(const std::string& body) {
    auto tree = ParseXMLTree("<w:document" + kNamespaces + "><w:body>" + body + "</w:body></w:document>");
    EXPECT_TRUE(tree.has_value());
    if (!tree) return {};
    // The tree is kept in the fixture rather than a local, so it lives as long as the test and not
    // just this call.
    tree_ = std::move(*tree);
    // A fresh reader per call, with no element limit set, so no state carries over between cases.
    DocxReader reader(rels_, types_, styles_, numbering_);
    return reader.ReadAll(FirstOrEmpty(&tree_, "w:body").children);
  }

  // rLink's target already has the fragment #old, which a w:anchor on the hyperlink replaces. rImg
  // is relative, so the reader resolves it under word/ (word/media/image1.png in the image cases).
  RelMap rels_{{"rLink", "http://example.com/page#old"}, {"rImg", "media/image1.png"}};
  ContentTypes types_;
  DocxStyles styles_;
  DocxNumbering numbering_;
  XNode tree_;
};

// A compact picture of the model: kinds with the fields that matter.
std::string Dump(const std::vector<DocEl>& els) {
  // Each element prints its kind, then only the fields that are set. Text is quoted, and bookmarks
  // show it even when empty. Styles print as @id=name and numbering as #level with o or u. Images
  // print path|type|alt, or - for alt when none is present. Cells print colSpan x rowSpan v
  // vMerge. Children are shown in parentheses and siblings are separated by spaces, so a run
  // holding "Hi" reads run(text'Hi').
  std::string out;
  for (const auto& e : els) {
    out += e.kind;
    if (!e.text.empty() || e.kind == "bookmark") out += "'" + e.text + "'";
    if (!e.style_id.empty()) out += "@" + e.style_id + "=" + e.style_name;
    if (e.numbering != nullptr) out += "#" + e.numbering->level + (e.numbering->is_ordered ? "o" : "u");
    if (e.bold) out += "+b";
    if (!e.href.empty()) out += " href=" + e.href;
    if (!e.anchor.empty()) out += " anchor=" + e.anchor;
    if (!e.break_type.empty()) out += ":" + e.break_type;
    if (e.kind == "checkbox") out += e.checked ? "[x]" : "[ ]";
    if (e.kind == "noteRef") out += ":" + e.note_type + e.note_id;
    if (e.kind == "image") out += ":" + e.image_path + "|" + e.content_type + "|" + (e.has_alt ? e.alt_text : "-");
    if (e.kind == "row" && e.is_header) out += "!h";
    if (e.kind == "cell") out += "/" + std::to_string(e.col_span) + "x" + std::to_string(e.row_span) + "v" + std::to_string(e.v_merge);
    if (!e.children.empty()) out += "(" + Dump(e.children) + ")";
    out += " ";
  }
  // Drops the space after the last sibling; an empty list stays empty.
  if (!out.empty()) out.pop_back();
  return out;
}

// name becomes the test's name, body is the fragment placed inside w:body, and want is the
// expected Dump string.
struct ReadCase {
  const char* name;
  const char* body;
  const char* want;
};

class ReaderCases : public ReaderTest, public ::testing::WithParamInterface<ReadCase> {};

// The body is printed on failure so the failing fragment shows beside the two strings.
TEST_P(ReaderCases, ReadsTheModel) { EXPECT_EQ(Dump(Body(GetParam().body)), GetParam().want) << GetParam().body; }

// A paragraph whose mark is deleted joins the next paragraph and takes its style. A restart cell
// gains one row of span for each later continuing cell in the same grid column, and those
// continuing cells disappear. gridSpan shifts the column, so merges line up by column, not by cell
// index. A bookmark between rows breaks the merge, leaving v_merge 1 on the continuing cell. A
// deleted row is dropped. VML pictures move out after their paragraph, while drawings stay in the
// run. AlternateContent is read from its Fallback.
const ReadCase kCases[] = {
    {"StyleAndText", "<w:p><w:pPr><w:pStyle w:val=\"Heading1\"/></w:pPr><w:r><w:t>Hi</w:t></w:r></w:p>",
     "paragraph@Heading1=heading 1(run(text'Hi'))"},
    {"DeletedMarkJoinsNext",
     "<w:p><w:pPr><w:rPr><w:del/></w:rPr></w:pPr><w:r><w:t>a</w:t></w:r></w:p>"
     "<w:p><w:pPr><w:pStyle w:val=\"Heading1\"/></w:pPr><w:r><w:t>b</w:t></w:r></w:p>",
     "paragraph@Heading1=heading 1(run(text'a') run(text'b'))"},
    {"NumberingBothPresent", "<w:p><w:pPr><w:numPr><w:ilvl w:val=\"1\"/><w:numId w:val=\"1\"/></w:numPr></w:pPr></w:p>",
     "paragraph#1u"},
    {"IlvlOnlyUsesStyle", "<w:p><w:pPr><w:pStyle w:val=\"ListPara\"/><w:numPr><w:ilvl w:val=\"1\"/></w:numPr></w:pPr></w:p>",
     "paragraph@ListPara=#0u"},
    {"NumIdOnlyFallsToLevelZero", "<w:p><w:pPr><w:numPr><w:numId w:val=\"1\"/></w:numPr></w:pPr></w:p>", "paragraph#0o"},
    {"BoldValues",
     "<w:p><w:r><w:rPr><w:b w:val=\"0\"/></w:rPr></w:r><w:r><w:rPr><w:b w:val=\"false\"/></w:rPr></w:r>"
     "<w:r><w:rPr><w:b/></w:rPr></w:r><w:r><w:rPr><w:b w:val=\"off\"/></w:rPr></w:r></w:p>",
     "paragraph(run run run+b run+b)"},
    {"HyperlinkFieldWithAnchor",
     "<w:p><w:r><w:fldChar w:fldCharType=\"begin\"/></w:r><w:r><w:instrText> HYPERLINK \\l \"sec\" </w:instrText></w:r>"
     "<w:r><w:fldChar w:fldCharType=\"separate\"/></w:r><w:r><w:t>go</w:t></w:r>"
     "<w:r><w:fldChar w:fldCharType=\"end\"/></w:r><w:r><w:t>after</w:t></w:r></w:p>",
     "paragraph(run run run(hyperlink anchor=sec) run(hyperlink anchor=sec(text'go')) run run(text'after'))"},
    {"CheckboxFieldDefault",
     "<w:p><w:r><w:fldChar w:fldCharType=\"begin\"><w:ffData><w:checkBox><w:default w:val=\"1\"/></w:checkBox>"
     "</w:ffData></w:fldChar></w:r><w:r><w:instrText>FORMCHECKBOX</w:instrText></w:r>"
     "<w:r><w:fldChar w:fldCharType=\"end\"/></w:r></w:p>",
     "paragraph(run run run(checkbox[x]))"},
    {"CheckboxFieldNoData",
     "<w:p><w:r><w:fldChar w:fldCharType=\"begin\"/><w:instrText>FORMCHECKBOX</w:instrText>"
     "<w:fldChar w:fldCharType=\"end\"/></w:r></w:p>",
     "paragraph(run(checkbox[ ]))"},
    {"HyperlinkAnchorReplacesFragment",
     "<w:p><w:hyperlink r:id=\"rLink\" w:anchor=\"new\"><w:r><w:t>x</w:t></w:r></w:hyperlink>"
     "<w:hyperlink><w:r><w:t>y</w:t></w:r></w:hyperlink></w:p>",
     "paragraph(hyperlink href=http://example.com/page#new(run(text'x')) run(text'y'))"},
    {"Breaks",
     "<w:p><w:r><w:br w:type=\"textWrapping\"/><w:br/><w:br w:type=\"page\"/><w:br w:type=\"odd\"/></w:r></w:p>",
     "paragraph(run(break:line break:line break:page))"},
    {"Symbols", "<w:p><w:r><w:sym w:font=\"Wingdings\" w:char=\"F0FC\"/><w:sym w:font=\"Nope\" w:char=\"41\"/></w:r></w:p>",
     "paragraph(run(text'\u2713'))"},
    {"VmlPictureFloatsOut",
     "<w:p><w:r><w:pict><v:shape><v:imagedata r:id=\"rImg\" o:title=\"t\"/></v:shape></w:pict></w:r></w:p>",
     "paragraph(run) image:word/media/image1.png|image/png|t"},
    {"DrawingStaysAndTitleReplacesBlankDescr",
     "<w:p><w:r><w:drawing><wp:inline><wp:docPr id=\"1\" descr=\"  \" title=\"T\"/><a:graphic><a:graphicData>"
     "<pic:pic><pic:blipFill><a:blip r:embed=\"rImg\"/></pic:blipFill></pic:pic></a:graphicData></a:graphic>"
     "</wp:inline></w:drawing></w:r></w:p>",
     "paragraph(run(image:word/media/image1.png|image/png|T))"},
    {"DrawingWithoutAlt",
     "<w:p><w:r><w:drawing><wp:anchor><wp:docPr id=\"1\"/><a:graphic><a:graphicData>"
     "<pic:pic><pic:blipFill><a:blip r:embed=\"missing\"/></pic:blipFill></pic:pic></a:graphicData></a:graphic>"
     "</wp:anchor></w:drawing></w:r></w:p>",
     "paragraph(run(image:word/||-))"},
    {"MergedTable",
     "<w:tbl><w:tblPr><w:tblStyle w:val=\"Grid\"/></w:tblPr>"
     "<w:tr><w:trPr><w:tblHeader w:val=\"0\"/></w:trPr><w:tc><w:tcPr><w:vMerge w:val=\"restart\"/></w:tcPr></w:tc><w:tc/></w:tr>"
     "<w:tr><w:tc><w:tcPr><w:vMerge/></w:tcPr></w:tc><w:tc/></w:tr>"
     "<w:tr><w:tc><w:tcPr><w:vMerge w:val=\"continue\"/></w:tcPr></w:tc><w:tc/></w:tr>"
     "<w:tr><w:trPr><w:del/></w:trPr><w:tc/></w:tr></w:tbl>",
     "table@Grid=Table Grid(row!h(cell/1x3v0 cell/1x1v0) row(cell/1x1v0) row(cell/1x1v0))"},
    {"GridSpanMovesColumn",
     "<w:tbl><w:tr><w:tc><w:tcPr><w:gridSpan w:val=\"2\"/></w:tcPr></w:tc><w:tc><w:tcPr><w:vMerge w:val=\"restart\"/></w:tcPr></w:tc></w:tr>"
     "<w:tr><w:tc/><w:tc/><w:tc><w:tcPr><w:vMerge/></w:tcPr></w:tc></w:tr></w:tbl>",
     "table(row(cell/2x1v0 cell/1x2v0) row(cell/1x1v0 cell/1x1v0))"},
    {"ContinueInFirstRowStays", "<w:tbl><w:tr><w:tc><w:tcPr><w:vMerge/></w:tcPr></w:tc></w:tr></w:tbl>",
     "table(row(cell/1x1v0))"},
    {"BookmarkBetweenRowsLeavesSpans",
     "<w:tbl><w:tr><w:tc><w:tcPr><w:vMerge w:val=\"restart\"/></w:tcPr></w:tc></w:tr><w:bookmarkStart w:name=\"b\"/>"
     "<w:tr><w:tc><w:tcPr><w:vMerge/></w:tcPr></w:tc></w:tr></w:tbl>",
     "table(row(cell/1x1v0) bookmark'b' row(cell/1x1v1))"},
    {"CheckboxControlReplacesFirstText",
     "<w:sdt><w:sdtPr><w14:checkbox><w14:checked w14:val=\"1\"/></w14:checkbox></w:sdtPr><w:sdtContent>"
     "<w:r><w:t></w:t><w:t>\u2612</w:t><w:t>rest</w:t></w:r></w:sdtContent></w:sdt>",
     "run(text checkbox[x] text'rest')"},
    {"CheckboxControlWithoutText",
     "<w:sdt><w:sdtPr><w14:checkbox/></w:sdtPr><w:sdtContent><w:r><w:tab/></w:r></w:sdtContent></w:sdt>",
     "checkbox[ ]"},
    {"BookmarksNotesAndDropped",
     "<w:p><w:bookmarkStart w:name=\"_GoBack\"/><w:bookmarkStart/><w:r><w:footnoteReference w:id=\"2\"/>"
     "<w:endnoteReference w:id=\"3\"/><w:delText>gone</w:delText></w:r><w:del><w:r><w:t>gone</w:t></w:r></w:del>"
     "<w:fldSimple><w:r><w:t>gone</w:t></w:r></w:fldSimple><w:ins><w:r><w:t>kept</w:t></w:r></w:ins></w:p>",
     "paragraph(bookmark'' run(noteRef:footnote2 noteRef:endnote3) run(text'kept'))"},
    {"AlternateContentReadsFallback",
     "<w:p><mc:AlternateContent><mc:Choice><w:r><w:t>new</w:t></w:r></mc:Choice>"
     "<mc:Fallback><w:r><w:t>old</w:t></w:r></mc:Fallback></mc:AlternateContent></w:p>",
     "paragraph(run(text'old'))"},
};

// Each case's name becomes its test name, so names must be unique and usable as identifiers.
INSTANTIATE_TEST_SUITE_P(Docx, ReaderCases, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Past its element limit the reader makes no more elements and says so; the
// count it reports is what a later reader of the same document (its notes)
// may be limited by, so a limit of exactly that count reads it all.
TEST_F(ReaderTest, StopsAtTheElementLimit) {
  // One paragraph holding three runs, each with one text, gives a small known element count to
  // limit.
  auto tree = ParseXMLTree("<w:document" + kNamespaces + "><w:body><w:p><w:r><w:t>a</w:t></w:r><w:r><w:t>b</w:t></w:r>"
                           "<w:r><w:t>c</w:t></w:r></w:p></w:body></w:document>");
  ASSERT_TRUE(tree.has_value());
  const auto& body = FirstOrEmpty(&*tree, "w:body").children;
  const std::string whole = "paragraph(run(text'a') run(text'b') run(text'c'))";
  // With no limit set, this reader's elements() after reading is the count the other readers are
  // limited by.
  DocxReader all(rels_, types_, styles_, numbering_);
  EXPECT_EQ(Dump(all.ReadAll(body)), whole);
  EXPECT_FALSE(all.exhausted());

  DocxReader exact(rels_, types_, styles_, numbering_);
  // A limit equal to the count is reached but not passed, so everything is read and the reader is
  // not exhausted.
  exact.LimitElements(all.elements());
  EXPECT_EQ(Dump(exact.ReadAll(body)), whole);
  EXPECT_FALSE(exact.exhausted());

  DocxReader one_short(rels_, types_, styles_, numbering_);
  // One fewer than the count is enough to mark the reader exhausted.
  one_short.LimitElements(all.elements() - 1);
  one_short.ReadAll(body);
  EXPECT_TRUE(one_short.exhausted());

  DocxReader limited(rels_, types_, styles_, numbering_);
  // Elements are made depth-first, so run b and its text come before run c is reached.
  limited.LimitElements(4);
  // The paragraph, two runs and their texts: the fifth passed the limit.
  EXPECT_EQ(Dump(limited.ReadAll(body)), "paragraph(run(text'a') run(text'b'))");
  EXPECT_TRUE(limited.exhausted());
}

// Covers a quoted URL with a space, a bare URL cut off at a switch such as \o, and \l whose quoted
// value becomes the anchor. Other instructions read as unknown. FORMCHECKBOX gives a checkbox even
// with a leading character before it.
TEST(DocxInstr, ParsesHyperlinkForms) {
  struct Case {
    const char* instr;
    const char* kind;
    const char* href;
    const char* anchor;
  } cases[] = {
      {" HYPERLINK \"http://a/b c\" ", "hyperlink", "http://a/b c", ""},
      {"HYPERLINK http://a/x \\o tip", "hyperlink", "http://a/x", ""},
      {"HYPERLINK \\l \"part\"", "hyperlink", "", "part"},
      {" REF x \\h", "unknown", "", ""},
      {"xFORMCHECKBOX", "checkbox", "", ""},
  };
  for (const auto& c : cases) {
    // EmptyNode stands for the field's begin node, so no checkbox data is available and only the
    // instruction text decides the result.
    ComplexField f = ParseInstr(c.instr, &EmptyNode());
    EXPECT_EQ(f.kind, c.kind) << c.instr;
    EXPECT_EQ(f.href, c.href) << c.instr;
    EXPECT_EQ(f.anchor, c.anchor) << c.instr;
  }
  // A leading slash makes the target package-absolute and drops the base; a relative target is
  // joined under the base, giving word/media/x.png.
  EXPECT_EQ(UriToZipEntryName("word", "/media/x.png"), "media/x.png");
  EXPECT_EQ(UriToZipEntryName("word", "media/x.png"), "word/media/x.png");
}

}  // namespace
}  // namespace nuvra::office
