#include "office/ooxml_text.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>

#include "base/context.h"
#include "jsutil/text.h"
#include "office/heavy_word_files.h"
#include "office/ooxml_package.h"
#include "office/zip_writer.h"

namespace nuvra::office {
namespace {

using testing::MakeZip;
using testing::ZipEntry;

// A DOCX whose body is the given WordprocessingML fragment.
std::string Docx(const std::string& body, const std::string& ns = "http://schemas.openxmlformats.org/wordprocessingml/2006/main") {
  return MakeZip({{"word/document.xml",
                   "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<w:document xmlns:w=\"" + ns +
                       "\" xmlns:mc=\"http://schemas.openxmlformats.org/markup-compatibility/2006\" "
                       "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\"><w:body>" +
                       body + "</w:body></w:document>"}});
}

std::string P(const std::string& runs) { return "<w:p>" + runs + "</w:p>"; }
std::string R(const std::string& text) { return "<w:r><w:t>" + text + "</w:t></w:r>"; }

struct DocxCase {
  const char* name;
  std::string body;
  std::string text;
};

const std::vector<DocxCase>& DocxCases() {
  static const std::vector<DocxCase> cases = {
      {"TwoParagraphs", P(R("Hello")) + P(R("World")), "Hello\n\nWorld\n\n"},
      {"TabBetweenRuns", P(R("A") + "<w:r><w:tab/><w:t>B</w:t></w:r>"), "A\tB\n\n"},
      {"TabStopDefinitionsAreProperties", P("<w:pPr><w:tabs><w:tab w:val=\"left\" w:pos=\"720\"/></w:tabs></w:pPr>" + R("x")), "x\n\n"},
      {"DrawingTabIsNotAWordTab", P(R("a") + "<a:tab/>" + R("b")), "ab\n\n"},
      {"DeletedRun", P("<w:del w:id=\"1\"><w:r><w:delText>gone</w:delText></w:r></w:del>" + R("kept")), "kept\n\n"},
      {"FieldInstruction", P("<w:r><w:fldChar w:fldCharType=\"begin\"/></w:r><w:r><w:instrText> PAGE </w:instrText></w:r>" + R("3")), "3\n\n"},
      {"AlternateContentTakenOnce",
       P("<w:r><mc:AlternateContent><mc:Choice Requires=\"wps\"><w:p>" + R("Box") + "</w:p></mc:Choice><mc:Fallback><w:p>" + R("Box") +
         "</w:p></mc:Fallback></mc:AlternateContent></w:r>"),
       "Box\n\n\n\n"},
      {"Hyphens", P("<w:r><w:t>co</w:t><w:softHyphen/><w:t>op</w:t><w:noBreakHyphen/></w:r>"), "co\u00ADop\u2011\n\n"},
      {"BreaksAddNothing", P("<w:r><w:t>a</w:t><w:br/><w:cr/><w:t>b</w:t></w:r>"), "ab\n\n"},
      {"TextOutsideRunTextIgnored", P("<w:r>junk<w:t>x</w:t>junk</w:r>"), "x\n\n"},
      {"RunPropertiesSkipped", P("<w:r><w:rPr><w:t>no</w:t></w:rPr><w:t>yes</w:t></w:r>"), "yes\n\n"},
      {"NoteReferenceMarks", P("<w:r><w:footnoteRef/><w:endnoteRef/></w:r>" + R("n")), "n\n\n"},
      {"EntitiesAndSpaces", P("<w:r><w:t xml:space=\"preserve\"> R&amp;D &#x263A; </w:t></w:r>"), " R&D \u263A \n\n"},
      {"CDATA", P("<w:r><w:t><![CDATA[<x>]]></w:t></w:r>"), "<x>\n\n"},
      {"TableCells", "<w:tbl><w:tblPr><w:tblW w:w=\"0\"/></w:tblPr><w:tr><w:trPr/><w:tc><w:tcPr/>" + P(R("c1")) + "</w:tc><w:tc>" +
                         P(R("c2")) + "</w:tc></w:tr></w:tbl><w:sectPr><w:t>s</w:t></w:sectPr>",
       "c1\n\nc2\n\n"},
      {"EmptyBody", "", ""},
  };
  return cases;
}

class DocxText : public ::testing::TestWithParam<DocxCase> {};

TEST_P(DocxText, Table) {
  const std::string docx = Docx(GetParam().body);
  auto text = DocxRawText(docx);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Cases, DocxText, ::testing::ValuesIn(DocxCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DocxText, StrictNamespaceStillGivesTabsAndParagraphs) {
  const std::string docx = Docx(P(R("a") + "<w:r><w:tab/></w:r>" + R("b")), "http://purl.oclc.org/ooxml/wordprocessingml/main");
  EXPECT_EQ(*DocxRawText(docx), "a\tb\n\n");
}

TEST(DocxText, ParagraphInOtherNamespaceAddsNoBreak) {
  const std::string docx = Docx(P(R("a")), "urn:not-word");
  EXPECT_EQ(*DocxRawText(docx), "a");
}

TEST(DocxText, MainPartFromRelationships) {
  const std::string docx = MakeZip(
      {{"_rels/.rels", "<Relationships><Relationship Type=\"http://x/officeDocument\" Target=\"/word/document2.xml\"/></Relationships>"},
       {"word/document2.xml", "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:p><w:r><w:t>two</w:t></w:r></w:p></w:document>"}});
  EXPECT_EQ(*DocxRawText(docx), "two\n\n");
}

struct DocxError {
  const char* name;
  std::string bytes;
  std::string message;
};

class DocxTextError : public ::testing::TestWithParam<DocxError> {};

TEST_P(DocxTextError, FailsWithMessage) {
  auto text = DocxRawText(GetParam().bytes);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DocxTextError,
    ::testing::Values(
        DocxError{"NotAZip", "plain text, not a package", "zip: not a valid zip file"},
        DocxError{"NoMainPart", MakeZip({{"docProps/core.xml", "<x/>"}}),
                  "Could not find main document part. Are you sure this is a valid .docx file?"},
        DocxError{"Truncated", MakeZip({{"word/document.xml", "<w:document xmlns:w=\"u\">\n<w:body><w:p>"}}),
                  "XML syntax error on line 2: unexpected EOF"},
        DocxError{"UnknownEntity", MakeZip({{"word/document.xml", "<w:document xmlns:w=\"u\"><w:t>&nbsp;</w:t></w:document>"}}),
                  "XML syntax error on line 1: invalid character entity &nbsp;"},
        DocxError{"Mismatched", MakeZip({{"word/document.xml", "<a><b></a>"}}), "XML syntax error on line 1: element <b> closed by </a>"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DocxText, DeepNestingIsAnErrorNotACrash) {
  std::string xml = "<w:document xmlns:w=\"u\">";
  for (int i = 0; i < 100000; ++i) xml += "<w:x>";
  const std::string docx = MakeZip({{"word/document.xml", xml}});
  auto text = DocxRawText(docx);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(), "XML syntax error on line 1: elements nested deeper than 1000 levels");
}

std::string Slide(const std::string& runs) {
  return "<p:sld xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" "
         "xmlns:p=\"http://schemas.openxmlformats.org/presentationml/2006/main\"><p:cSld><p:spTree>" +
         runs + "</p:spTree></p:cSld></p:sld>";
}

TEST(PptxText, SlidesInNumberOrderThenNotes) {
  const std::string pptx = MakeZip({{"ppt/notesSlides/notesSlide1.xml", Slide("<a:t>note one</a:t>")},
                                    {"ppt/slides/slide10.xml", Slide("<a:t>ten</a:t>")},
                                    {"ppt/slides/slide2.xml", Slide("<a:t>two</a:t>")},
                                    {"ppt/slides/slide3.xml", Slide("<a:r><a:rPr/></a:r>")},
                                    {"ppt/slides/slide1.xml", Slide("<a:t>one</a:t><a:t>  </a:t>")},
                                    {"ppt/slideLayouts/slideLayout1.xml", Slide("<a:t>layout</a:t>")}});
  auto texts = PptxText(pptx);
  ASSERT_TRUE(texts) << texts.error().message();
  EXPECT_EQ(*texts, (std::vector<std::string>{"one", "two", "ten", "note one"}));
}

struct SlideCase {
  const char* name;
  std::string runs;
  std::string text;  // empty: the slide gives no entry
};

class PptxSlide : public ::testing::TestWithParam<SlideCase> {};

TEST_P(PptxSlide, Table) {
  const std::string pptx = MakeZip({{"ppt/slides/slide1.xml", Slide(GetParam().runs)}});
  auto texts = PptxText(pptx);
  ASSERT_TRUE(texts);
  if (GetParam().text.empty()) {
    EXPECT_TRUE(texts->empty());
  } else {
    EXPECT_EQ(*texts, std::vector<std::string>{GetParam().text});
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PptxSlide,
    ::testing::Values(SlideCase{"JoinedWithOneSpace", "<a:r><a:t>R&amp;D</a:t></a:r><a:r><a:t> x </a:t></a:r>", "R&D x"},
                      SlideCase{"AcrossLines", "<a:t>line\none</a:t>", "line\none"},
                      SlideCase{"AttributesNotMatched", "<a:t xml:space=\"preserve\">lost</a:t><a:t>kept</a:t>", "kept"},
                      SlideCase{"ScriptSpaceTrimmed", "<a:t>\u00A0\uFEFFmid\u3000</a:t>", "mid"},
                      SlideCase{"InvalidUTF8MadeValid", "<a:t>a\xC3(b</a:t><a:t>\xFF</a:t>", "a\uFFFD(b \uFFFD"},
                      SlideCase{"UnknownEntityKept", "<a:t>&nbsp;&#x41;</a:t>", "&nbsp;A"},
                      SlideCase{"NoRunText", "<a:r><a:rPr lang=\"en\"/></a:r>", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PptxText, UnreadableSlidesAreLeftOut) {
  const std::string pptx = MakeZip({ZipEntry("ppt/slides/slide1.xml", Slide("<a:t>bad</a:t>"), false).Crc(1),
                                    ZipEntry("ppt/slides/slide2.xml", Slide("<a:t>good</a:t>"))});
  EXPECT_EQ(*PptxText(pptx), std::vector<std::string>{"good"});
}

TEST(PptxText, NotAZipFails) {
  auto texts = PptxText("nope");
  ASSERT_FALSE(texts);
  EXPECT_EQ(texts.error().message(), "zip: not a valid zip file");
}

TEST(PptxText, EmptyPackageGivesNoTexts) {
  const std::string pptx = MakeZip({{"[Content_Types].xml", "<Types/>"}});
  auto texts = PptxText(pptx);
  ASSERT_TRUE(texts);
  EXPECT_TRUE(texts->empty());
}

// The slide and notes texts joined as the PowerPoint extractor joins them.
std::string Joined(const std::vector<std::string>& texts) {
  std::string out;
  for (const auto& t : texts) out += (out.empty() ? "" : "\n\n") + t;
  return out;
}

std::string Repeat(std::string_view piece, size_t n) {
  std::string out;
  out.reserve(piece.size() * n);
  for (size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// Run texts far longer than any real run, to read in pieces: references,
// characters, invalid bytes and white space fall on every kind of cut.
std::vector<std::pair<std::string, std::string>> LongRuns() {
  return {
      {"words and references", Repeat("ab&amp;c &#x41;&lt;", 20000)},
      {"multi-byte characters", Repeat("\xC3\xA9\xF0\x9F\x98\x80x", 30000)},
      {"invalid bytes", Repeat("a\xE2\x82 \x80\x80\x80\x80\x80\xF0\x9F", 20000)},
      {"space around and inside", Repeat(" \t&#32;\xE3\x80\x80", 30000) + "first" + Repeat(" &#x20;", 40000) + "second" +
                                      Repeat("\xC2\xA0 ", 50000)},
      {"long unknown name", "x&" + std::string(100000, 'q') + ";y"},
      {"long unended name", "x&" + std::string(100000, 'q') + " y"},
      {"number padded with zeros", "x&#" + std::string(100000, '0') + "65;y&#x" + std::string(100000, '0') + "42;"},
      {"padded number out of range", "x&#" + std::string(100000, '0') + "99999999;y"},
      {"padded number with a letter", "x&#" + std::string(100000, '0') + "6a;y"},
  };
}

// What a slide of these runs gives: each run's text decoded, trimmed, kept
// when not empty, joined by one space and made valid UTF-8.
std::string SlideOf(const std::vector<std::string>& runs) {
  std::string joined;
  for (const auto& raw : runs) {
    const std::string text = jsutil::TrimJS(DecodeXMLEntities(raw));
    if (text.empty()) continue;
    if (!joined.empty()) joined += ' ';
    joined += text;
  }
  return jsutil::DecodeUTF8(joined);
}

TEST(PptxText, LongRunsGiveWhatShortOnesDo) {
  for (const auto& [name, run] : LongRuns()) {
    SCOPED_TRACE(name);
    const std::string pptx = MakeZip({{"ppt/slides/slide1.xml", Slide("<a:t>before</a:t><a:t>" + run + "</a:t><a:t>after</a:t>")}});
    auto texts = PptxText(pptx);
    ASSERT_TRUE(texts) << texts.error().message();
    ASSERT_EQ(texts->size(), 1u);
    EXPECT_TRUE((*texts)[0] == SlideOf({"before", run, "after"}));
  }
}

// Read for a kept length, a deck gives the text that cutting its whole text
// to that length gives, and is read no further than that length needs.
TEST(PptxText, StopsOnceTheKeptTextIsReached) {
  std::vector<ZipEntry> entries;
  int n = 0;
  for (const auto& [name, run] : LongRuns()) {
    entries.emplace_back("ppt/slides/slide" + std::to_string(++n) + ".xml", Slide("<a:t> " + name + " </a:t><a:t>" + run + "</a:t>"));
  }
  entries.emplace_back("ppt/notesSlides/notesSlide1.xml", Slide("<a:t>note</a:t>"));
  const std::string pptx = MakeZip(entries);
  auto whole = PptxText(pptx);
  ASSERT_TRUE(whole) << whole.error().message();
  const std::string all = Joined(*whole);
  const auto ctx = base::Context::Background();
  for (size_t want : {size_t{0}, size_t{1}, size_t{5}, size_t{6}, size_t{70000}, size_t{150000}, jsutil::Len(all),
                      std::numeric_limits<size_t>::max()}) {
    SCOPED_TRACE(want);
    auto kept = PptxText(pptx, ctx, want);
    ASSERT_TRUE(kept) << kept.error().message();
    const std::string joined = Joined(*kept);
    EXPECT_TRUE(jsutil::Truncate(joined, want) == jsutil::Truncate(all, want));
    if (want < jsutil::Len(all)) {
      // Some text past the cut may be kept, not a whole long run of it.
      EXPECT_LT(jsutil::Len(joined), want + 70000);
      EXPECT_LT(kept->size(), whole->size());
    } else {
      EXPECT_EQ(*kept, *whole);
    }
  }
}

TEST(PptxText, BigSlidesAreNotReadPastTheKeptText) {
  const std::string pptx = testing::BigSlidesPptx(4, 4u << 20);
  auto kept = PptxText(pptx, base::Context::Background(), 400000);
  ASSERT_TRUE(kept) << kept.error().message();
  // The first slide alone holds more than is kept: the others are not read.
  ASSERT_EQ(kept->size(), 1u);
  const std::string& text = kept->front();
  EXPECT_GE(jsutil::Len(text), 400000u);
  EXPECT_LT(jsutil::Len(text), 400000u + 70000u);
  EXPECT_TRUE(text.starts_with("txt txt txt"));
  EXPECT_EQ(text.find("  "), std::string::npos);
}

TEST(OfficeText, AnEndedContextStopsTheRead) {
  const auto cancelled = base::Context::Background().WithCancel();
  cancelled.Cancel();
  const std::string docx = Docx(P(R("Hello")));
  const std::string pptx = MakeZip({{"ppt/slides/slide1.xml", Slide("<a:t>one</a:t>")}});

  auto word = DocxRawText(docx, cancelled);
  ASSERT_FALSE(word);
  EXPECT_EQ(word.error().message(), cancelled.Err().message());
  auto slides = PptxText(pptx, cancelled, 400000);
  ASSERT_FALSE(slides);
  EXPECT_EQ(slides.error().message(), cancelled.Err().message());

  const auto live = base::Context::Background().WithCancel();
  EXPECT_EQ(*DocxRawText(docx, live), "Hello\n\n");
  EXPECT_EQ(*PptxText(pptx, live, 400000), std::vector<std::string>{"one"});
}

// A part's text read from its bytes handed over in pieces cut at `cuts`
// (ascending offsets), as a zip read hands them over.
std::string ReadInPieces(std::string_view xml, std::vector<size_t> cuts, size_t want = std::numeric_limits<size_t>::max()) {
  SlideTextReader reader(want, nullptr);
  cuts.push_back(xml.size());
  size_t from = 0;
  for (const size_t cut : cuts) {
    if (!reader.Feed(xml.substr(from, cut - from))) break;
    from = cut;
  }
  reader.Finish();
  EXPECT_TRUE(reader.status());
  return reader.Take();
}

// The one text PptxText gives for a deck of this one slide, or "".
std::string DeckText(const std::string& xml, size_t want = std::numeric_limits<size_t>::max()) {
  auto texts = PptxText(MakeZip({{"ppt/slides/slide1.xml", xml}}), base::Context::Background(), want);
  EXPECT_TRUE(texts);
  EXPECT_LE(texts->size(), 1u);
  return texts->empty() ? "" : texts->front();
}

TEST(SlideTextReader, GivesTheSameTextWhereverThePartIsCut) {
  // Tags, references, characters and trimmed space to cut through, and a
  // last run that never closes.
  const std::string xml = Slide(
      "<a:r><a:t>R&amp;D</a:t></a:r><a:t> x \xC3\xA9&#x263A;&nbsp;</a:t><a:t xml:space=\"p\">no</a:t><a:t>\u00A0 </a:t>"
      "<a:t>a<b</a:t><a:t>open");
  ASSERT_EQ(DeckText(xml), "R&D x \xC3\xA9\u263A&nbsp; a<b");
  for (size_t want : {std::numeric_limits<size_t>::max(), size_t{1}, size_t{4}, size_t{9}}) {
    SCOPED_TRACE(want);
    const std::string whole = DeckText(xml, want);
    for (size_t i = 0; i <= xml.size(); ++i) {
      for (size_t j = i; j <= xml.size(); ++j) {
        const std::string text = ReadInPieces(xml, {i, j}, want);
        if (text != whole) {
          ADD_FAILURE() << "cut at " << i << " and " << j << ": " << text;
          return;
        }
      }
    }
  }
}

TEST(SlideTextReader, LongRunsGiveTheSameTextWhereverThePartIsCut) {
  std::mt19937 random(7);
  for (const auto& [name, run] : LongRuns()) {
    SCOPED_TRACE(name);
    const std::string xml = Slide("<a:t>before</a:t><a:t>" + run + "</a:t><a:t>after</a:t>");
    const size_t open = xml.find("<a:t>", xml.find("<a:t>") + 1), close = xml.find("</a:t>", open);
    std::vector<std::vector<size_t>> cuttings;
    // Through the long run's tags, and next to where its pieces may end.
    for (size_t d = 0; d <= 6; ++d) cuttings.push_back({open + d, close + d});
    for (size_t k = 1; k <= 3; ++k) {
      for (size_t d : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{5}}) {
        const size_t at = open + 5 + k * (size_t{1} << 16) - d;
        if (at < close) cuttings.push_back({at, at + 1, at + 6});
      }
    }
    // Even, odd and random lengths.
    for (size_t len : {size_t{1}, size_t{5}, size_t{4093}, size_t{65535}, size_t{65536}, size_t{65537}, size_t{200003}}) {
      std::vector<size_t> cuts;
      for (size_t at = len; at < xml.size(); at += len) cuts.push_back(at);
      cuttings.push_back(cuts);
    }
    for (int r = 0; r < 4; ++r) {
      std::vector<size_t> cuts;
      for (size_t at = random() % 70000; at < xml.size(); at += 1 + random() % (r % 2 == 0 ? 16 : 140000)) cuts.push_back(at);
      cuttings.push_back(cuts);
    }
    for (size_t want : {std::numeric_limits<size_t>::max(), size_t{100}, size_t{70000}}) {
      SCOPED_TRACE(want);
      const std::string whole = DeckText(xml, want);
      if (want == std::numeric_limits<size_t>::max()) {
        EXPECT_TRUE(whole == SlideOf({"before", run, "after"}));
      }
      for (const auto& cuts : cuttings) {
        if (ReadInPieces(xml, cuts, want) != whole) {
          ADD_FAILURE() << "cut at " << ::testing::PrintToString(std::vector<size_t>(cuts.begin(), cuts.begin() + std::min<size_t>(cuts.size(), 8)));
          break;
        }
      }
    }
  }
}

TEST(PptxText, ARunThatNeverClosesGivesNothingEvenPastTheKeptText) {
  // Its words are read (and kept for a while) before the part ends without
  // the closing tag; the next slide is then read as if they never were.
  const std::string pptx = MakeZip({{"ppt/slides/slide1.xml", "<a:t>before</a:t><a:t>" + Repeat("word ", 100000)},
                                    {"ppt/slides/slide2.xml", Slide("<a:t>next</a:t>")}});
  const std::vector<std::string> want{"before", "next"};
  EXPECT_EQ(*PptxText(pptx), want);
  EXPECT_EQ(*PptxText(pptx, base::Context::Background(), 1000), want);
}

TEST(PptxText, ASlideFailingItsChecksumAtTheEndIsLeftOut) {
  // Its text has been read by the time the checksum is found wrong.
  const std::string words = Repeat("many words ", 100000);
  const std::string pptx = MakeZip({ZipEntry("ppt/slides/slide1.xml", Slide("<a:t>" + words + "</a:t>")).Crc(1),
                                    ZipEntry("ppt/slides/slide2.xml", Slide("<a:t>good</a:t>"))});
  EXPECT_EQ(*PptxText(pptx), std::vector<std::string>{"good"});
  EXPECT_EQ(*PptxText(pptx, base::Context::Background(), 2 * words.size()), std::vector<std::string>{"good"});
  // A read that keeps enough within the slide ends there, before the
  // checksum, which only the whole slide gives: what it read is kept.
  auto cut = PptxText(pptx, base::Context::Background(), 1000);
  ASSERT_TRUE(cut);
  ASSERT_EQ(cut->size(), 1u);
  EXPECT_TRUE(cut->front().starts_with("many words many words"));
}

}  // namespace
}  // namespace nuvra::office
