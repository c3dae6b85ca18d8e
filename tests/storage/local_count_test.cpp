#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "storage/local.h"
#include "testutil/testutil.h"

namespace nuvra::storage {
namespace {

namespace fs = std::filesystem;

void Touch(const fs::path& p) { std::ofstream f(p); }

TEST(LocalCountTest, EstimateOfASmallTree) {
  testutil::TempDir dir;
  const fs::path r = dir.path();
  for (int i = 0; i < 6; ++i) dir.Write("f" + std::to_string(i) + ".txt", "");
  dir.Write("sub/deep/g.txt", "");
  dir.Write("sub/h.txt", "");
  dir.Write("sub/i.md", "");
  dir.Write("other/j.txt", "");
  // None of these count.
  dir.Write(".hidden", "");
  dir.Write(".cache/k.txt", "");
  dir.Write("node_modules/l.js", "");
  dir.Write("Thumbs.db", "");
  dir.Write("ignored.log", "");
  dir.Write("out/m.txt", "");
  dir.Write(".gitignore", "*.log\nout/\n");
  fs::create_symlink(r / "f0.txt", r / "link.txt");
  fs::create_directory_symlink(r / "sub", r / "linkdir");
  Local local;
  const FolderCountEstimate e = local.EstimateFileCount(r.string());
  EXPECT_EQ(e.file_count, 10);
  EXPECT_FALSE(e.approximate);
}

// The bound itself (a larger tree stops at 5000, approximate) is held by the
// storage service's tests; here the exact count at the bound.
TEST(LocalCountTest, EstimateOfExactly5000IsExact) {
  testutil::TempDir dir;
  for (int i = 0; i < 5000; ++i) Touch(dir.path() / ("f" + std::to_string(i)));
  Local local;
  const FolderCountEstimate e = local.EstimateFileCount(dir.path().string());
  EXPECT_EQ(e.file_count, 5000);
  EXPECT_FALSE(e.approximate);
}

TEST(LocalCountTest, EstimateOfAMissingFolderIsZero) {
  Local local;
  const FolderCountEstimate e = local.EstimateFileCount("/nonexistent/nuvra/folder");
  EXPECT_EQ(e.file_count, 0);
  EXPECT_FALSE(e.approximate);
}

TEST(LocalCountTest, WatchableFolderLimit) {
  testutil::TempDir dir;
  const fs::path r = dir.path();
  // 1000 counted folders, nested as well as side by side.
  for (int i = 0; i < 500; ++i) fs::create_directories(r / ("d" + std::to_string(i)) / "inner");
  // Not counted: the skip set, dot-folders, links to folders, files.
  fs::create_directories(r / ".git/objects");
  fs::create_directories(r / "d0/node_modules/x");
  fs::create_directories(r / ".cache");
  fs::create_directory_symlink(r / "d1", r / "link");
  Touch(r / "file");
  Local local;
  EXPECT_FALSE(local.ExceedsWatchableDirectoryCount(r.string(), 1000));
  fs::create_directories(r / "one-more");
  EXPECT_TRUE(local.ExceedsWatchableDirectoryCount(r.string(), 1000));
  EXPECT_FALSE(local.ExceedsWatchableDirectoryCount(r.string(), 1001));
  EXPECT_FALSE(local.ExceedsWatchableDirectoryCount("/nonexistent/nuvra/folder", 0));
}

}  // namespace
}  // namespace nuvra::storage
