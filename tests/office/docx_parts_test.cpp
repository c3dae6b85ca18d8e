/*
 * Tests the docx reading layer under the HTML converter. ParseXMLTree builds an XNode tree with
 * names qualified by namespace, repairs mismatched end tags, rejects over-deep or unclosed input
 * and charges elements, text and names to an XMLTreeBudget that several trees may share. The
 * search helpers and the relationship, content-type, style and numbering readers work on a package
 * opened with OpenZip, and numbering definitions are visited in JsKeyOrder order. DingbatToUnicode
 * and SymbolFontCharacters map codes in the symbol fonts to Unicode text.
 */
#include "office/docx_parts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "jsutil/text.h"
#include "office/symbol_fonts.h"
#include "office/zip_writer.h"

namespace nuvra::office {
namespace {

using testing::MakeZip;
using testing::ZipEntry;

// WordprocessingML main namespace; any prefix bound to it yields names starting with w:.
constexpr const char* kW = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";

// Parses xml, recording a test failure and returning an empty node when parsing fails, so later
// checks fail without touching a missing tree.
XNode Tree(const std::string& xml) {
  auto tree = ParseXMLTree(xml);
  EXPECT_TRUE(tree.has_value()) << (tree ? "" : tree.error().message());
  return tree ? std::move(*tree) : XNode{};
}

TEST(DocxTree, QualifiesNamesByTableWhateverThePrefix) {
  // Both the main namespace under prefix x and the purl namespace under s map to w:; an unknown
  // namespace becomes {uri}local, and the undeclared w14 prefix stays in braces.
  XNode root = Tree(std::string("<x:document xmlns:x=\"") + kW +
                    "\" xmlns:q=\"urn:other\" xmlns:s=\"http://purl.oclc.org/ooxml/wordprocessingml/main\">"
                    "<x:p x:rsid=\"1\" xml:space=\"preserve\" plain=\"v\"/><q:thing/><s:p/><w14:paraId/></x:document>");
  EXPECT_EQ(root.name, "w:document");
  EXPECT_TRUE(root.attrs.empty()) << "namespace declarations are not attributes";
  ASSERT_EQ(root.children.size(), 4u);
  EXPECT_EQ(root.children[0].name, "w:p");
  // Attributes are qualified like elements: x:rsid reads as w:rsid, xml:space stays as it is, and
  // an unprefixed name stays bare.
  EXPECT_EQ(AttrOr(&root.children[0], "w:rsid"), "1");
  EXPECT_EQ(AttrOr(&root.children[0], "xml:space"), "preserve");
  EXPECT_EQ(AttrOr(&root.children[0], "plain"), "v");
  EXPECT_EQ(root.children[1].name, "{urn:other}thing");
  EXPECT_EQ(root.children[2].name, "w:p");
  EXPECT_EQ(root.children[3].name, "{w14}paraId");
}

// With no element in the input, the result is the #document node itself, holding at most text
// children.
TEST(DocxTree, EmptyAndTextOnlyInputGiveTheDocumentNode) {
  for (const char* input : {"", "just text"}) {
    XNode doc = Tree(input);
    EXPECT_EQ(doc.name, "#document");
    for (const auto& c : doc.children) EXPECT_TRUE(c.is_text);
  }
}

// </c> also closes the still-open i, the unknown entity stays literal text, and z becomes root's
// own text; TextContent reads only a node's direct text children, so root yields z without b's
// space.
TEST(DocxTree, KeepsWhitespaceTextAndRepairsMismatchedEnds) {
  XNode root = Tree("<a><b> </b><c><i>x&unknown;y</c>z</a>");
  ASSERT_EQ(root.children.size(), 3u);
  EXPECT_EQ(TextContent(root.children[0]), " ");
  ASSERT_EQ(root.children[1].children.size(), 1u);
  EXPECT_EQ(TextContent(root.children[1].children[0]), "x&unknown;y");
  EXPECT_EQ(TextContent(root), "z");
}

// 1001 nested elements pass the depth limit; unclosed elements and a non-UTF-8 encoding
// declaration are errors too.
TEST(DocxTree, RejectsNestingBeyondTheLimitAndUnclosedInput) {
  std::string deep;
  for (int i = 0; i < 1001; ++i) deep += "<a>";
  for (int i = 0; i < 1001; ++i) deep += "</a>";
  EXPECT_FALSE(ParseXMLTree(deep).has_value());
  EXPECT_FALSE(ParseXMLTree("<a><b>").has_value());
  EXPECT_FALSE(ParseXMLTree("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a/>").has_value());
}

// Elements, runs of text and attributes each take a node from the budget,
// text and attribute values their bytes; trees read with one budget share
// it, and a read that runs out says which bound it passed.
TEST(DocxTree, TreesDrawOnTheirBudget) {
  // For <a b="1">xy</a>, the element, its attribute and its text are 3 nodes, and the value 1 plus
  // xy are 3 text bytes; one fewer of either fails. A budget counts down, so a read that fits
  // leaves it at zero, and the message names the whole-document bound whatever the budget held.
  struct Case {
    const char* xml;
    uint64_t nodes, text;
    const char* want;  // the error, or nullptr
  } cases[] = {
      {"<a b=\"1\">xy</a>", 3, 3, nullptr},
      {"<a b=\"1\">xy</a>", 2, 3, "Document has more than 1500000 XML nodes"},
      {"<a b=\"1\"/>", 1, 3, "Document has more than 1500000 XML nodes"},
      {"<a b=\"1\">xy</a>", 3, 2, "Document text is larger than 64 MiB"},
      {"<a b=\"12\"/>", 3, 1, "Document text is larger than 64 MiB"},
  };
  for (const auto& c : cases) {
    XMLTreeBudget budget{c.nodes, c.text};
    auto tree = ParseXMLTree(c.xml, &budget);
    if (c.want == nullptr) {
      EXPECT_TRUE(tree.has_value()) << c.xml;
      EXPECT_EQ(budget.nodes, 0u) << c.xml;
      EXPECT_FALSE(budget.exceeded) << c.xml;
    } else {
      ASSERT_FALSE(tree.has_value()) << c.xml;
      EXPECT_EQ(tree.error().message(), c.want) << c.xml;
      EXPECT_TRUE(budget.exceeded) << c.xml;
    }
  }
  // The first tree takes 3 of the 5 nodes; the second needs 3 of the 2 left and fails.
  XMLTreeBudget shared{5, 100};
  EXPECT_TRUE(ParseXMLTree("<a><b/><c/></a>", &shared).has_value());
  EXPECT_FALSE(ParseXMLTree("<a><b/><c/></a>", &shared).has_value());
  // Without one, each tree gets the bounds of a whole document.
  EXPECT_TRUE(ParseXMLTree("<a><b/><c/></a>").has_value());
}

// Element and attribute names take their bytes from the budget as the tree
// holds them: qualified, so a short prefix bound to a long namespace costs
// the long name; namespace declarations cost nothing.
TEST(DocxTree, NamesDrawOnTheirBudget) {
  const char* const kNames = "Document element and attribute names are larger than 64 MiB";
  // <a bb="1"><c/></a> costs 1 + 2 + 1 = 4 name bytes; each {urn:n}-qualified name costs 8, so two
  // cost 16 while xmlns:x costs nothing; the main namespace shortens p to w:p, 3 bytes.
  struct Case {
    std::string xml;
    uint64_t names;
    const char* want;  // the error, or nullptr
  } cases[] = {
      {"<a bb=\"1\"><c/></a>", 4, nullptr},
      {"<a bb=\"1\"><c/></a>", 3, kNames},
      {"<a bb=\"1\"/>", 2, kNames},
      {"<x:a xmlns:x=\"urn:n\" x:b=\"1\"/>", 16, nullptr},  // {urn:n}a and {urn:n}b
      {"<x:a xmlns:x=\"urn:n\" x:b=\"1\"/>", 15, kNames},
      {std::string("<x:p xmlns:x=\"") + kW + "\"/>", 3, nullptr},  // w:p
  };
  for (const auto& c : cases) {
    XMLTreeBudget budget{100, 100, c.names};
    auto tree = ParseXMLTree(c.xml, &budget);
    if (c.want == nullptr) {
      EXPECT_TRUE(tree.has_value()) << c.xml;
      EXPECT_EQ(budget.name_bytes, 0u) << c.xml;
      EXPECT_FALSE(budget.exceeded) << c.xml;
    } else {
      ASSERT_FALSE(tree.has_value()) << c.xml;
      EXPECT_EQ(tree.error().message(), kNames) << c.xml;
      EXPECT_TRUE(budget.exceeded) << c.xml;
    }
  }
}

// All returns each lvl that lies inside no other match: the inner lvl under id 1 is skipped, the
// one under x is found. Null and missing lookups give null, the shared EmptyNode, or an empty
// value with false.
TEST(DocxTree, DescendantSearchStopsAtMatches) {
  XNode root = Tree("<r><lvl id=\"1\"><lvl id=\"inner\"/></lvl><x><lvl id=\"2\"/></x></r>");
  auto found = All(root, "lvl");
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(AttrOr(found[0], "id"), "1");
  EXPECT_EQ(AttrOr(found[1], "id"), "2");
  EXPECT_EQ(First(nullptr, "x"), nullptr);
  EXPECT_EQ(&FirstOrEmpty(&root, "missing"), &EmptyNode());
  EXPECT_EQ(Attr(nullptr, "x"), std::make_pair(std::string(), false));
}

// Zip bytes holding entries, ready for OpenZip.
std::string Package(std::vector<ZipEntry> entries) { return MakeZip(entries); }

TEST(DocxPackage, RelationshipsAndContentTypes) {
  // Any child element with an Id counts, so Other adds rId2 with its external target as written;
  // the later rId1 replaces the earlier one, leaving two entries.
  std::string zip_bytes = Package({
      ZipEntry("word/_rels/document.xml.rels",
               "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
               "<Relationship Id=\"rId1\" Target=\"media/image1.png\"/><Other Id=\"rId2\" Target=\"http://x/\" "
               "TargetMode=\"External\"/><Relationship Id=\"rId1\" Target=\"media/last.png\"/></Relationships>"),
      ZipEntry("[Content_Types].xml",
               "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
               "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
               "<Override PartName=\"/word/document.xml\" ContentType=\"doc\"/></Types>"),
  });
  auto zip = OpenZip(zip_bytes);
  ASSERT_TRUE(zip.has_value());
  RelMap rels = ReadRels(*zip, "word/_rels/document.xml.rels");
  EXPECT_EQ(rels.size(), 2u);
  EXPECT_EQ(rels["rId1"], "media/last.png");
  EXPECT_EQ(rels["rId2"], "http://x/");
  // A missing part gives an empty map rather than an error.
  EXPECT_TRUE(ReadRels(*zip, "missing.rels").empty());

  // Overrides match the part name with a leading slash, Defaults the extension; image extensions
  // with no Default, matched regardless of case, still get their image type, while emf or a path
  // without an extension get none.
  ContentTypes types = ReadContentTypes(*zip);
  struct Case {
    const char* path;
    const char* type;
  } cases[] = {{"word/document.xml", "doc"}, {"word/styles.xml", "application/xml"},
               {"word/media/a.PNG", "image/png"}, {"word/media/a.JPG", "image/jpeg"},
               {"word/media/a.tif", "image/tiff"}, {"word/media/a.emf", ""}, {"noext", ""}};
  for (const auto& c : cases) EXPECT_EQ(types.Find(c.path), c.type) << c.path;
}

TEST(DocxPackage, StylesAndNumbering) {
  std::string w = std::string("xmlns:w=\"") + kW + "\"";
  // The first H1 wins over the later duplicate, a style without w:type goes to no map, a character
  // style with no w:name has has_nm false, and the numbering style NS records its numId.
  std::string styles = "<w:styles " + w + ">"
                       "<w:style w:type=\"paragraph\" w:styleId=\"H1\"><w:name w:val=\"heading 1\"/></w:style>"
                       "<w:style w:type=\"paragraph\" w:styleId=\"H1\"><w:name w:val=\"second\"/></w:style>"
                       "<w:style w:styleId=\"NoType\"><w:name w:val=\"x\"/></w:style>"
                       "<w:style w:type=\"character\" w:styleId=\"C\"/>"
                       "<w:style w:type=\"numbering\" w:styleId=\"NS\"><w:pPr><w:numPr><w:numId w:val=\"1\"/>"
                       "</w:numPr></w:pPr></w:style></w:styles>";
  std::string numbering = "<w:numbering " + w + ">"
                          "<w:abstractNum w:abstractNumId=\"10\"><w:lvl w:ilvl=\"0\"><w:numFmt w:val=\"bullet\"/>"
                          "<w:pStyle w:val=\"Shared\"/></w:lvl></w:abstractNum>"
                          "<w:abstractNum w:abstractNumId=\"2\"><w:lvl><w:numFmt w:val=\"none\"/>"
                          "<w:pStyle w:val=\"Shared\"/></w:lvl><w:lvl w:ilvl=\"1\"/></w:abstractNum>"
                          "<w:abstractNum w:abstractNumId=\"3\"><w:numStyleLink w:val=\"NS\"/></w:abstractNum>"
                          "<w:num w:numId=\"1\"><w:abstractNumId w:val=\"3\"/></w:num>"
                          "<w:num w:numId=\"5\"><w:abstractNumId w:val=\"2\"/></w:num></w:numbering>";
  std::string zip_bytes = Package({ZipEntry("word/styles.xml", styles), ZipEntry("word/numbering.xml", numbering)});
  auto zip = OpenZip(zip_bytes);
  ASSERT_TRUE(zip.has_value());
  DocxStyles st = ReadDocxStyles(*zip);
  ASSERT_EQ(st.paragraph.size(), 1u);
  EXPECT_EQ(st.paragraph["H1"].name, "heading 1");
  EXPECT_TRUE(st.paragraph["H1"].has_nm);
  EXPECT_FALSE(st.character["C"].has_nm);
  EXPECT_EQ(st.numbering["NS"].num_id, "1");
  EXPECT_EQ(st.table.size(), 0u);

  // Instance 5 uses definition 2, whose first lvl has no ilvl and counts as level 0; instance 1
  // uses definition 3, which links through style NS back to instance 1, and that loop resolves to
  // no level.
  DocxNumbering num = ReadDocxNumbering(*zip, st);
  const NumLevel* level = num.FindLevel("5", "0");
  ASSERT_NE(level, nullptr);
  EXPECT_TRUE(level->is_ordered) << "numFmt none counts as ordered";
  EXPECT_EQ(level->level, "0");
  ASSERT_NE(num.FindLevel("5", "1"), nullptr);
  EXPECT_EQ(num.FindLevel("5", "2"), nullptr);
  EXPECT_EQ(num.FindLevel("1", "0"), nullptr) << "a style link back to the first id";
  EXPECT_EQ(num.FindLevel("9", "0"), nullptr);
  // Both definitions bind their level to pStyle Shared; definitions are visited in JsKeyOrder
  // order, so the one visited last sets this entry.
  ASSERT_EQ(num.by_p_style.count("Shared"), 1u);
  EXPECT_FALSE(num.by_p_style["Shared"].is_ordered) << "definition 10 comes after 2";

  // A part that does not parse leaves styles and numbering empty instead of failing.
  auto empty_bytes = Package({ZipEntry("word/numbering.xml", "<broken")});
  auto empty_zip = OpenZip(empty_bytes);
  ASSERT_TRUE(empty_zip.has_value());
  EXPECT_TRUE(ReadDocxStyles(*empty_zip).paragraph.empty());
  EXPECT_TRUE(ReadDocxNumbering(*empty_zip, {}).nums.empty());
}

TEST(DocxPackage, KeyOrder) {
  // Keys in plain decimal form with no sign or leading zero come first in numeric order, 2 before
  // 10; all others, including 02, follow in byte order, so space, plus and minus sort before 1.0.
  EXPECT_EQ(JsKeyOrder({"b", "10", "2", "a", "02"}), (std::vector<std::string>{"2", "10", "02", "a", "b"}));
  EXPECT_EQ(JsKeyOrder({"+1", "-1", " 1", "1.0", "1"}), (std::vector<std::string>{"1", " 1", "+1", "-1", "1.0"}));
}

// Font names match regardless of case, codes may carry the F000 shift or leading zeros, and an
// unknown font, a non-hexadecimal code or an empty one gives nullopt.
TEST(DocxPackage, SymbolFonts) {
  struct Case {
    const char* font;
    const char* code;
    std::optional<std::string> want;
  } cases[] = {
      {"Wingdings", "F0FC", "\u2713"}, {"Wingdings", "f0fc", "\u2713"}, {"Symbol", "0041", "\u0391"},
      {"Symbol", "61", "\u03B1"},      {"WINGDINGS 3", "F0F0", "\U0001F897"}, {"Webdings", "20", " "},
      {"Arial", "F0FC", std::nullopt}, {"Symbol", "zz", std::nullopt},      {"Symbol", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(DingbatToUnicode(c.font, c.code), c.want) << c.font << " " << c.code;
}

// The five fonts hold exactly their code ranges (the Wingdings codes 32 to
// 254, the others without 127, Symbol also without 127 to 159), one entry
// per font and code, 1,061 in all.
TEST(DocxPackage, SymbolFontTableCoversEachFontsCodes) {
  // The counts follow from the ranges: Symbol 95 + 95 = 190, Webdings 95 + 128 = 223, Wingdings
  // 223, Wingdings 2 95 + 122 = 217, Wingdings 3 95 + 113 = 208, 1,061 together.
  struct Font {
    std::string_view name;
    std::vector<std::pair<int, int>> ranges;
    size_t count;
  };
  const Font fonts[] = {
      {"SYMBOL", {{32, 126}, {160, 254}}, 190},     {"WEBDINGS", {{32, 126}, {128, 255}}, 223},
      {"WINGDINGS", {{32, 254}}, 223},              {"WINGDINGS 2", {{32, 126}, {128, 249}}, 217},
      {"WINGDINGS 3", {{32, 126}, {128, 240}}, 208},
  };
  EXPECT_EQ(SymbolFontCharacters().size(), 1061u);
  for (const Font& f : fonts) {
    std::set<int> codes;
    for (const auto& c : SymbolFontCharacters()) {
      if (c.font != f.name) continue;
      // A second entry for the same font and code is reported with its code.
      EXPECT_TRUE(codes.insert(c.code).second) << f.name << " " << int(c.code) << " twice";
    }
    EXPECT_EQ(codes.size(), f.count) << f.name;
    // Every code from 0 to 255 is checked both ways: it must be present exactly when it falls in
    // one of the font's ranges.
    for (int code = 0; code < 256; ++code) {
      const bool in_range = std::ranges::any_of(f.ranges, [&](auto r) { return code >= r.first && code <= r.second; });
      EXPECT_EQ(codes.contains(code), in_range) << f.name << " " << code;
    }
  }
}

// Sample characters of every font by their codes as documents write them
// (plain hexadecimal, or shifted into the private-use area by F000), and
// codes each font leaves empty.
TEST(DocxPackage, SymbolFontCharacters) {
  // Expected text is written as code points and turned into UTF-8 below. The cases show that a
  // leading plus is accepted while 0x41 and -FC are not, and that 100 lies past the single-byte
  // codes.
  struct Case {
    const char* font;
    const char* code;
    std::optional<std::u32string> want;
  } cases[] = {
      // Every font draws the space at 32.
      {"Symbol", "20", U" "},
      {"Webdings", "20", U" "},
      {"Wingdings", "F020", U" "},
      {"Wingdings 2", "20", U" "},
      {"Wingdings 3", "20", U" "},
      // Symbol: Greek on the Latin letters, mathematical signs, the euro
      // sign and Apple's logo in the private-use area.
      {"Symbol", "22", U"\u2200"},
      {"Symbol", "41", U"\u0391"},
      {"Symbol", "0041", U"\u0391"},
      {"Symbol", "+41", U"\u0391"},
      {"Symbol", "44", U"\u0394"},
      {"SYMBOL", "57", U"\u03A9"},
      {"Symbol", "61", U"\u03B1"},
      {"symbol", "5C", U"\u2234"},
      {"Symbol", "A0", U"\u20AC"},
      {"Symbol", "a5", U"\u221E"},
      {"Symbol", "B7", U"\u2022"},
      {"Symbol", "D6", U"\u221A"},
      {"Symbol", "E2", U"\u00AE"},
      {"Symbol", "E5", U"\u2211"},
      {"Symbol", "F0", U"\uF8FF"},
      {"Symbol", "FE", U"\u23AD"},
      {"Symbol", "7F", std::nullopt},
      {"Symbol", "80", std::nullopt},
      {"Symbol", "F09F", std::nullopt},
      {"Symbol", "FF", std::nullopt},
      {"Symbol", "1F", std::nullopt},
      // Webdings.
      {"Webdings", "21", U"\U0001F577"},
      {"Webdings", "61", U"\u2714"},
      {"Webdings", "80", U"\U0001F6B9"},
      {"Webdings", "A9", U"\U0001F5DE"},
      {"Webdings", "F0FF", U"\U0001F54A"},
      {"Webdings", "7F", std::nullopt},
      {"Webdings", "100", std::nullopt},
      // Wingdings: pencils, the telephone, faces, bullets, arrows, ballot marks.
      {"Wingdings", "21", U"\U0001F589"},
      {"Wingdings", "29", U"\u2706"},
      {"Wingdings", "4A", U"\u263A"},
      {"Wingdings", "6C", U"\u26AB"},
      {"Wingdings", "81", U"\u2780"},
      {"Wingdings", "9F", U"\u2022"},
      {"Wingdings", "A7", U"\u25AA"},
      {"Wingdings", "E0", U"\U0001F86A"},
      {"Wingdings", "FB", U"\U0001F5F6"},
      {"Wingdings", "F0FC", U"\u2713"},
      {"Wingdings", "f0fc", U"\u2713"},
      {"WINGDINGS", "FC", U"\u2713"},
      {"Wingdings", "FD", U"\U0001F5F7"},
      {"Wingdings", "FE", U"\U0001F5F9"},
      {"Wingdings", "FF", std::nullopt},
      {"Wingdings", "F0FF", std::nullopt},
      {"Wingdings", "1F", std::nullopt},
      {"Wingdings", "-FC", std::nullopt},
      // Wingdings 2.
      {"Wingdings 2", "21", U"\U0001F58A"},
      {"Wingdings 2", "50", U"\U0001F5F8"},
      {"Wingdings 2", "7E", U"\u277F"},
      {"Wingdings 2", "80", U"\u2609"},
      {"Wingdings 2", "F0F9", U"\u2042"},
      {"Wingdings 2", "7F", std::nullopt},
      {"Wingdings 2", "FA", std::nullopt},
      // Wingdings 3.
      {"Wingdings 3", "21", U"\u2B60"},
      {"Wingdings 3", "7E", U"\U0001F781"},
      {"Wingdings 3", "80", U"\U0001F783"},
      {"WINGDINGS 3", "F0F0", U"\U0001F897"},
      {"Wingdings 3", "7F", std::nullopt},
      {"Wingdings 3", "F1", std::nullopt},
      // Fonts outside the table, codes that are no hexadecimal number, and a
      // font name that only resembles one.
      {"Arial", "F0FC", std::nullopt},
      {"Wingdings2", "50", std::nullopt},
      {"Symbol", "zz", std::nullopt},
      {"Symbol", "0x41", std::nullopt},
      {"Symbol", "", std::nullopt},
  };
  // Builds the UTF-8 form each expected code point sequence must match; an absent expectation
  // stays nullopt.
  for (const auto& c : cases) {
    std::optional<std::string> want;
    if (c.want) {
      want.emplace();
      for (char32_t cp : *c.want) jsutil::AppendUTF8(*want, cp);
    }
    EXPECT_EQ(DingbatToUnicode(c.font, c.code), want) << c.font << " " << c.code;
  }
}

}  // namespace
}  // namespace nuvra::office
