#include "core/previews.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace nuvra::core {
namespace {

std::shared_ptr<const PreviewFile> File(size_t bytes) {
  return std::make_shared<const PreviewFile>(PreviewFile{std::string(bytes, 'x'), "image/png"});
}

TEST(PreviewCacheTest, EvictsTheLeastRecentlyUsedPastTheEntryBound) {
  PreviewCache cache(200, size_t{1} << 30);
  for (int i = 0; i < 200; ++i) cache.Set("u:" + std::to_string(i) + ":thumbnail", File(1));
  // A lookup makes the first entry the most recently used.
  ASSERT_NE(cache.Get("u:0:thumbnail"), nullptr);
  cache.Set("u:200:thumbnail", File(1));
  EXPECT_EQ(cache.Size(), 200u);
  EXPECT_NE(cache.Get("u:0:thumbnail"), nullptr);
  EXPECT_EQ(cache.Get("u:1:thumbnail"), nullptr);  // the least recently used went
  EXPECT_NE(cache.Get("u:2:thumbnail"), nullptr);
  EXPECT_NE(cache.Get("u:200:thumbnail"), nullptr);
  // Setting a key again replaces it without growing.
  cache.Set("u:2:thumbnail", File(5));
  EXPECT_EQ(cache.Size(), 200u);
  EXPECT_EQ(cache.Get("u:2:thumbnail")->buffer.size(), 5u);
}

TEST(PreviewCacheTest, IsBoundedInBytes) {
  PreviewCache cache(200, 100);
  cache.Set("a", File(40));
  cache.Set("b", File(40));
  EXPECT_EQ(cache.Bytes(), 80u);
  cache.Set("c", File(40));  // 120 bytes: the oldest goes
  EXPECT_EQ(cache.Get("a"), nullptr);
  EXPECT_EQ(cache.Bytes(), 80u);
  cache.Set("huge", File(101));  // larger than the whole cache: not kept
  EXPECT_EQ(cache.Get("huge"), nullptr);
  EXPECT_NE(cache.Get("b"), nullptr);
  EXPECT_NE(cache.Get("c"), nullptr);
  cache.Set("b", File(100));  // replacing an entry evicts others to fit
  EXPECT_EQ(cache.Get("c"), nullptr);
  EXPECT_EQ(cache.Bytes(), 100u);
  EXPECT_EQ(cache.Size(), 1u);
}

TEST(PreviewFileTest, JSONFormHasBase64BufferThenMimeType) {
  EXPECT_EQ((PreviewFile{"glTF\x02", "model/gltf-binary"}.JSON()),
            R"({"buffer":"Z2xURgI=","mimeType":"model/gltf-binary"})");
}

}  // namespace
}  // namespace nuvra::core
