#include "office/doc.h"

#include <gtest/gtest.h>

#include "base/context.h"
#include "office/heavy_word_files.h"
#include "office/legacy_builders.h"

namespace nuvra::office {
namespace {

using testing::BuildDoc;
using testing::DocSpec;
using testing::Le16;
using testing::Le32;

DocSpec OnePiece(std::u16string text, bool eight_bit = false) {
  DocSpec spec;
  spec.pieces.push_back({std::move(text), eight_bit});
  return spec;
}

std::string TextOf(const DocSpec& spec) {
  auto text = DocBodyText(BuildDoc(spec));
  EXPECT_TRUE(text) << text.error().message();
  return text ? *text : std::string("<error>");
}

std::string ErrorOf(const DocSpec& spec) {
  auto text = DocBodyText(BuildDoc(spec));
  EXPECT_FALSE(text);
  return text ? std::string() : text.error().message();
}

// A CHPX grpprl that marks its run deleted.
const std::string kDeleted = Le16(0x0800) + std::string(1, 1);
// A PAPX's sprms that make its paragraph a table row end.
const std::string kRowEnd = Le16(0x2417) + std::string(1, 1);

TEST(DocBodyText, TextTable) {
  struct Case {
    const char* name;
    std::u16string text;
    bool eight_bit;
    const char* want;
  } cases[] = {
      {"paragraphs", u"One\rTwo\r", false, "One\nTwo\n"},
      {"8-bit smart quote, 0x80 and en dash", u"a\x92" u"b\x80" u"c\x96" u"d", true, "a'b\xC2\x80" "c-d"},
      {"16-bit non-ASCII", u"Caf\u00E9 \u20AC \u4E2D", false, "Caf\xC3\xA9 \xE2\x82\xAC \xE4\xB8\xAD"},
      {"hyperlink field", u"\x13 HYPERLINK \"x\" \x14" u"Click\x15!", false, "Click!"},
      {"field without separator", u"a\x13 PAGE \x15" u"b", false, "ab"},
      {"nested field", u"\x13 IF \x13 PAGE \x14" u"1\x15 = 1 \x14yes\x15", false, "yes"},
      {"unbalanced marks stay", u"x\x13 a \x14 b \x14 c\x15y", false, "x\x13 a \x14 b \x14 c\x15y"},
      {"cell marks and optional hyphen", u"A\x07" u"B\x07\x1F" u"C", false, "A\tB\tC"},
      {"breaks", u"a\x0B" u"b\x0C" u"c\x0D", false, "a\nb\nc\n"},
      {"anchors dropped", u"a\x01\x08" u"b\x02", false, "ab"},
      {"filtered punctuation", u"\u2002\u2003\u2012\u2013\u2014\u2018\u2019\u201C\u201D", false, "  ---''\"\""},
      {"surrogate pair and lone surrogate", u"\U0001F600\xD800", false, "\xF0\x9F\x98\x80\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(TextOf(OnePiece(c.text, c.eight_bit)), c.want) << c.name;
}

TEST(DocBodyText, MixedPiecesAndCcpText) {
  DocSpec spec;
  spec.pieces.push_back({u"Body ", true});
  spec.pieces.push_back({u"\u00FCber\r", false});
  spec.pieces.push_back({u"footnote\r", true});
  spec.ccp_text = 10;
  EXPECT_EQ(TextOf(spec), "Body \xC3\xBC" "ber\n");
  spec.ccp_text = 0;
  EXPECT_EQ(TextOf(spec), "");
}

TEST(DocBodyText, PrcBeforeThePieceTableIsSkipped) {
  DocSpec spec = OnePiece(u"x\r");
  spec.prc = Le16(0x0835) + std::string(1, 1);
  EXPECT_EQ(TextOf(spec), "x\n");
}

TEST(DocBodyText, TrackedDeletionIsLeftOut) {
  DocSpec spec = OnePiece(u"keep gone kept\r");
  spec.char_runs = {{0, 5, ""}, {5, 10, kDeleted}, {10, 15, Le16(0x0800) + std::string(1, 0)}};
  EXPECT_EQ(TextOf(spec), "keep kept\n");
}

TEST(DocBodyText, OnlyTheDeletionSprmDeletes) {
  // sprmCLbcCRJ (0x2880) shares the deletion sprm's five low bits; sprms
  // with a one-byte length come between.
  DocSpec spec = OnePiece(u"line break\r");
  spec.char_runs = {{0, 11, Le16(0xCA71) + std::string(1, 2) + "zz" + Le16(0x2880) + std::string(1, 1)}};
  EXPECT_EQ(TextOf(spec), "line break\n");
}

TEST(DocBodyText, TableRowEnds) {
  DocSpec spec = OnePiece(u"A\x07" u"B\x07\x07" u"C\x07" u"D\x07\x07" u"after\r");
  spec.para_runs = {{0, 2, ""}, {2, 4, ""}, {4, 5, kRowEnd}, {5, 7, ""}, {7, 9, ""}, {9, 10, kRowEnd}};
  EXPECT_EQ(TextOf(spec), "A\tB\t\nC\tD\t\nafter\n");
}

TEST(DocBodyText, RowEndBehindTableDefinitionAndTabs) {
  // sprmTDefTable counts its operand in two bytes (plus one) and
  // sprmPChgTabs of 255 gives its length through its tab counts: a row end
  // behind either is still seen.
  const std::string tdef = Le16(0xD608) + Le16(301) + std::string(300, '\x07');
  std::string tabs = Le16(0xC615) + std::string(1, '\xFF') + std::string(1, 2) + std::string(8, '\x17');
  tabs += std::string(1, 1) + std::string(3, '\x24');
  DocSpec spec = OnePiece(u"A\x07\x07" u"B\x07\x07");
  spec.para_runs = {{0, 2, ""}, {2, 3, tdef + kRowEnd}, {3, 5, ""}, {5, 6, tabs + kRowEnd}};
  EXPECT_EQ(TextOf(spec), "A\t\nB\t\n");
}

TEST(DocBodyText, RowEndInTheDataStream) {
  // Rows of wide tables keep their properties in the Data stream.
  DocSpec spec = OnePiece(u"A\x07\x07" u"B\x07\x07");
  const std::string huge = Le16(0x6646) + Le32(4);
  spec.data_stream = "pad!" + Le16(static_cast<uint16_t>(4 + kRowEnd.size())) + Le16(0xD608) + Le16(1) + kRowEnd;
  spec.para_runs = {{0, 2, ""}, {2, 3, huge}, {3, 5, ""}, {5, 6, huge}};
  EXPECT_EQ(TextOf(spec), "A\t\nB\t\n");
}

TEST(DocBodyText, Errors) {
  DocSpec word95 = OnePiece(u"x");
  word95.magic = 0xA5DC;
  EXPECT_EQ(ErrorOf(word95), "This does not seem to be a Word document: Invalid magic number: a5dc");

  DocSpec missing = OnePiece(u"x");
  missing.omit_table = true;
  EXPECT_EQ(ErrorOf(missing), "Unable to find stream 1Table");

  DocSpec encrypted = OnePiece(u"x");
  encrypted.flags |= 0x0100;
  EXPECT_EQ(ErrorOf(encrypted), "Document is encrypted");

  EXPECT_FALSE(DocBodyText("not a compound file"));
}

TEST(DocBodyText, CorruptPieceTablesFail) {
  const std::string good = BuildDoc(OnePiece(u"text\r"));
  auto text = DocBodyText(good);
  ASSERT_TRUE(text);
  // Reach into the table stream through a fresh build: a CLX byte 3, and a
  // CLX that runs off the end.
  DocSpec bad_kind = OnePiece(u"text\r");
  bad_kind.prc = "x";
  std::string bytes = BuildDoc(bad_kind);
  const size_t at = bytes.find(std::string(1, 1) + Le16(1) + "x");
  ASSERT_NE(at, std::string::npos);
  bytes[at] = 3;
  EXPECT_EQ(DocBodyText(bytes).error().message(), "Internal error: ccorrupted Word file");
  bytes[at] = 1;
  bytes.replace(at + 1, 2, Le16(0xFFFF));
  EXPECT_EQ(DocBodyText(bytes).error().message(), "The value of \"offset\" is out of range.");
}

// A row end over a character that a deletion blanked first still ends its
// row: each pass sets what its own runs name.
TEST(DocBodyText, RowEndOverADeletedMarkStillEndsTheRow) {
  DocSpec spec = OnePiece(u"A\x07" u"B\x07\x07" u"after\r");
  spec.char_runs = {{0, 4, ""}, {4, 5, kDeleted}, {5, 11, ""}};
  spec.para_runs = {{0, 2, ""}, {2, 4, ""}, {4, 5, kRowEnd}, {5, 11, ""}};
  EXPECT_EQ(TextOf(spec), "A\tB\t\nafter\n");
}

// A bin table may list one formatting page any number of times: the page is
// read once and each character it deletes is rewritten once, so the work is
// that of the text, not of the listings.
TEST(DocBodyText, APageListedOverAndOverIsReadOnce) {
  const auto ctx = base::Context::Background();
  for (int listings : {1, 10'000}) {
    SCOPED_TRACE(listings);
    const std::string doc = testing::RepeatedBinTableDoc(listings);
    DocTextWork work;
    auto text = DocBodyText(doc, ctx, &work);
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_EQ(*text, "") << "the page's run deletes the whole text";
    EXPECT_EQ(work.pages_read, 1u);
    EXPECT_GT(work.units_rewritten, 0u);
    EXPECT_LE(work.units_rewritten, doc.size());
  }
}

TEST(DocBodyText, AnEndedContextStopsTheRead) {
  const std::string doc = BuildDoc(OnePiece(u"text\r"));
  const auto cancelled = base::Context::Background().WithCancel();
  cancelled.Cancel();
  auto text = DocBodyText(doc, cancelled);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(), cancelled.Err().message());
  EXPECT_EQ(*DocBodyText(doc, base::Context::Background()), "text\n");
}

}  // namespace
}  // namespace nuvra::office
