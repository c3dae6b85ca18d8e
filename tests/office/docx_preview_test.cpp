#include "office/docx_preview.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <optional>

#include "office/docx_html.h"
#include "office/heavy_word_files.h"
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

// The converter's errors reach the caller as they are, whatever their
// source: the zip reader, the package, the main part's XML, or a bound.
TEST(WordPreview, ConversionErrorsPassThrough) {
  std::string deep = "<w:document" + kWordNamespaces + "><w:body>";
  for (int i = 0; i < 1001; ++i) deep += "<w:ins>";
  struct Case {
    const char* name;
    std::string package;
    std::string want;
  } cases[] = {
      {"not a zip", "not a zip", "zip: not a valid zip file"},
      {"no main part", MakeZip({ZipEntry("word/other.xml", "<a/>")}),
       "Could not find main document part. Are you sure this is a valid .docx file?"},
      {"no body", MakeZip({ZipEntry("word/document.xml", "<w:document" + kWordNamespaces + "/>")}),
       "Could not find the body element: are you sure this is a docx file?"},
      {"nested too deeply", MakeZip({ZipEntry("word/document.xml", deep)}), "XML syntax error on line 1: elements nested deeper than 1000 levels"},
  };
  for (const Case& c : cases) {
    auto preview = RenderWord(c.package);
    ASSERT_FALSE(preview.has_value()) << c.name;
    EXPECT_EQ(preview.error().message(), c.want) << c.name;
    auto converted = DocxToHTML(c.package, nullptr);
    ASSERT_FALSE(converted.has_value()) << c.name;
    EXPECT_EQ(preview.error().message(), converted.error().message()) << c.name;
  }
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kMeasuresMemory = false;  // the sanitizer's shadow and quarantine swamp the figures
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kMeasuresMemory = false;
#else
constexpr bool kMeasuresMemory = true;
#endif
#else
constexpr bool kMeasuresMemory = true;
#endif

// Runs check in a child process and returns how far the child's resident
// memory rose above this process's at the fork, at its peak; nullopt when
// check failed or the child did not end normally.
std::optional<uint64_t> PeakGrowthInChild(const std::function<bool()>& check) {
  uint64_t size = 0, resident = 0;
  std::ifstream("/proc/self/statm") >> size >> resident;
  const uint64_t start = resident * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  const pid_t pid = fork();
  if (pid == 0) _exit(check() ? 0 : 1);
  int status = 0;
  rusage usage{};
  if (pid < 0 || wait4(pid, &status, 0, &usage) != pid) return std::nullopt;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  const uint64_t peak = static_cast<uint64_t>(usage.ru_maxrss) * 1024;
  return peak > start ? peak - start : 0;
}

// Element names are part of what a document's tree may hold: a small
// package of hundreds of thousands of elements with long names fails with
// that bound instead of taking memory in proportion to its elements.
TEST(WordPreview, LongElementNamesAreBounded) {
  const std::string package = testing::NameHeavyDocx(700'000, 340);
  EXPECT_LT(package.size(), size_t{2} << 20);
  auto preview = RenderWord(package);
  ASSERT_FALSE(preview.has_value());
  EXPECT_EQ(preview.error().message(), "Document element and attribute names are larger than 64 MiB");

  // The same names in a document that fits are read as ever: unknown
  // elements add nothing.
  auto small = RenderWord(testing::NameHeavyDocx(1000, 340));
  ASSERT_TRUE(small.has_value()) << small.error().message();
  EXPECT_EQ(small->html, "<article class=\"doc\"><p>end</p></article>");

  if (!kMeasuresMemory) GTEST_SKIP() << "memory is not measured under the address sanitizer";
  // The part itself inflates to some 240 MB. Past it the tree stops near
  // the names' bound (about 100 MB with its nodes) where holding every
  // element would take more than 300 MB.
  auto growth = PeakGrowthInChild([&] { return !RenderWord(package).has_value(); });
  ASSERT_TRUE(growth.has_value());
  EXPECT_LT(*growth, uint64_t{450} << 20);
}

}  // namespace
}  // namespace nuvra::office
