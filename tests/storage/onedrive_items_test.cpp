// Graph answers as the OneDrive provider reads them: times, hashes, facets.
#include "storage/onedrive_items.h"

#include <gtest/gtest.h>

#include "jsonobj/parse.h"

namespace nuvra::storage::internal {
namespace {

using namespace std::chrono;

Time At(int64_t unix_seconds, int64_t nanos = 0) { return Time(seconds(unix_seconds) + nanoseconds(nanos)); }

TEST(GraphTimeTest, ReadsRFC3339AndFallsBack) {
  const Time now = At(1'800'000'000);
  struct Case {
    const char* text;
    Time want;
  } cases[] = {
      {"", now},
      {"2024-03-05T14:07:09Z", At(1709647629)},
      {"2024-03-05T14:07:09.1234567Z", At(1709647629, 123456700)},
      {"2024-03-05T16:07:09+02:00", At(1709647629)},
      {"2024-03-05T13:37:09.5-00:30", At(1709647629, 500'000'000)},
      {"2024-03-05 14:07:09Z", Time{}},
      {"2024-02-30T00:00:00Z", Time{}},
      {"2024-03-05T14:07:09", Time{}},
      {"2024-03-05T14:07:09.Z", Time{}},
      {"yesterday", Time{}},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseGraphTime(c.text, now), c.want) << c.text;
}

GraphItem Item(std::string_view json) {
  auto v = jsonobj::ParseValue(json);
  EXPECT_TRUE(v.has_value()) << json;
  return ParseGraphItem(*v);
}

TEST(GraphItemTest, ChecksumIsQuickXorElseSha1) {
  const Time now = At(1'800'000'000);
  EXPECT_EQ(ToFile(Item(R"({"id":"a","file":{"hashes":{"quickXorHash":"qx","sha1Hash":"s1"}}})"), "", now).md5_checksum,
            "qx");
  EXPECT_EQ(ToFile(Item(R"({"id":"a","file":{"hashes":{"quickXorHash":"","sha1Hash":"s1"}}})"), "", now).md5_checksum,
            "s1");
  EXPECT_EQ(ToFile(Item(R"({"id":"a","file":{}})"), "", now).md5_checksum, "");
}

TEST(GraphItemTest, FileFieldsAndFacets) {
  const Time now = At(1'800'000'000);
  const GraphItem item = Item(
      R"({"id":"i1","name":"n.txt","size":42,"webUrl":"https://x/i1","lastModifiedDateTime":"2024-03-05T14:07:09Z",)"
      R"("parentReference":{"id":"p1"},"file":{"mimeType":"text/plain"}})");
  const File f = ToFile(item, "https://x/p1", now);
  EXPECT_EQ(f.id, "i1");
  EXPECT_EQ(f.name, "n.txt");
  EXPECT_EQ(f.size, 42);
  EXPECT_EQ(f.modified_time, At(1709647629));
  EXPECT_EQ(f.web_url, "https://x/i1");
  EXPECT_EQ(f.parent_web_url, "https://x/p1");
  EXPECT_EQ(f.mime_type, "text/plain");
  EXPECT_EQ(f.parents, std::vector<std::string>{"p1"});
  EXPECT_FALSE(f.cloud_placeholder);

  // A null facet counts as absent, as does one of another kind.
  EXPECT_FALSE(Item(R"({"id":"a","file":null,"folder":null,"deleted":null})").has_file);
  EXPECT_FALSE(Item(R"({"id":"a","deleted":null})").deleted);
  EXPECT_TRUE(Item(R"({"id":"a","deleted":{}})").deleted);
  EXPECT_FALSE(Item(R"({"id":"a","folder":"yes"})").has_folder);
  EXPECT_TRUE(ToFile(Item(R"({"id":"a","file":{}})"), "", now).parents.empty());
}

TEST(GraphItemTest, MetadataDefaultsAndOwner) {
  const Time now = At(1'800'000'000);
  FileMetadata m = ToMetadata(Item(R"({"id":"a","name":"thing"})"), now);
  EXPECT_EQ(m.MimeType, "application/octet-stream");
  EXPECT_EQ(m.ModifiedTime, now);
  EXPECT_EQ(m.CreatedTime, now);
  EXPECT_EQ(m.Owner, "");
  m = ToMetadata(Item(R"({"id":"a","createdBy":{"user":{"email":"","displayName":"Ann"}}})"), now);
  EXPECT_EQ(m.Owner, "Ann");
  m = ToMetadata(Item(R"({"id":"a","createdBy":{"user":{"email":"a@x","displayName":"Ann"}}})"), now);
  EXPECT_EQ(m.Owner, "a@x");
  m = ToMetadata(Item(R"({"id":"a","createdBy":{"application":{"displayName":"App"}}})"), now);
  EXPECT_EQ(m.Owner, "");
}

TEST(GraphListTest, PagesAndBadAnswers) {
  auto page = ParseGraphList(R"({"value":[{"id":"a"},7,{"id":"b"}],"@odata.nextLink":"https://n"})");
  ASSERT_TRUE(page.has_value());
  ASSERT_EQ(page->items.size(), 2u);
  EXPECT_EQ(page->next_link, "https://n");
  EXPECT_EQ(page->delta_link, "");
  EXPECT_FALSE(ParseGraphList("[]").has_value());
  EXPECT_FALSE(ParseGraphList("<html>").has_value());
}

}  // namespace
}  // namespace nuvra::storage::internal
