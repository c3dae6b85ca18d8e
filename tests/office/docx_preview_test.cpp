#include "office/docx_preview.h"

#include <gtest/gtest.h>

#include "office/test_support.h"
#include "office/zip_writer.h"

namespace nuvra::office {
namespace {

using testing::kWordNamespaces;
using testing::MakeZip;
using testing::ZipEntry;

std::string Picture(const std::string& rel) {
  return "<w:p><w:r><w:drawing><wp:inline><wp:docPr id=\"1\"/><a:graphic><a:graphicData><pic:pic><pic:blipFill>"
         "<a:blip r:embed=\"" + rel + "\"/></pic:blipFill></pic:pic></a:graphicData></a:graphic></wp:inline>"
         "</w:drawing></w:r></w:p>";
}

std::string Package(const std::vector<std::pair<std::string, std::string>>& pictures) {
  std::string body, rels = "<Relationships>";
  std::vector<ZipEntry> entries;
  for (size_t i = 0; i < pictures.size(); ++i) {
    std::string id = "r" + std::to_string(i);
    body += Picture(id);
    rels += "<Relationship Id=\"" + id + "\" Target=\"media/" + pictures[i].first + "\"/>";
    entries.emplace_back("word/media/" + pictures[i].first, pictures[i].second);
  }
  entries.emplace_back("word/document.xml", "<w:document" + kWordNamespaces + "><w:body>" + body + "</w:body></w:document>");
  entries.emplace_back("word/_rels/document.xml.rels", rels + "</Relationships>");
  return MakeZip(entries);
}

TEST(WordPreview, EmbedsPicturesOfKnownTypes) {
  auto png = RenderWord(Package({{"a.png", "abc"}}));
  ASSERT_TRUE(png.has_value()) << png.error().message();
  EXPECT_EQ(png->kind, "word");
  EXPECT_EQ(png->html, "<article class=\"doc\"><p><img src=\"data:image/png;base64,YWJj\" /></p></article>");
  EXPECT_FALSE(png->truncated);

  auto emf = RenderWord(Package({{"a.emf", "abc"}}));
  ASSERT_TRUE(emf.has_value());
  EXPECT_EQ(emf->html, "<article class=\"doc\"><p><img src=\"\" /></p></article>");
  EXPECT_TRUE(emf->truncated);
}

TEST(WordPreview, PicturesBeyondTheBudgetGetNoSource) {
  // Each picture's base64 text is about 7 million characters: the first fits
  // the budget, the second would pass it, and so would the small third.
  std::string big(5 * 1024 * 1024, '\0');
  auto preview = RenderWord(Package({{"a.png", big}, {"b.png", big}, {"c.png", "x"}}));
  ASSERT_TRUE(preview.has_value()) << preview.error().message();
  EXPECT_TRUE(preview->truncated);
  EXPECT_NE(preview->html.find("<img src=\"data:image/png;base64,AAAA"), std::string::npos);
  EXPECT_NE(preview->html.find("<p><img src=\"\" /></p><p><img src=\"\" /></p></article>"), std::string::npos);
}

TEST(WordPreview, ConversionErrorsPassThrough) {
  auto bad = RenderWord("not a zip");
  ASSERT_FALSE(bad.has_value());
  EXPECT_FALSE(bad.error().message().empty());
}

}  // namespace
}  // namespace nuvra::office
