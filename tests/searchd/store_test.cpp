// The store's background checkpoints: committed pages reach the database
// file while the server runs, so the write-ahead log does not grow for as
// long as the server lives.
#include "searchd/store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "testutil/testutil.h"

namespace nuvra::searchd {
namespace {

namespace fs = std::filesystem;

TEST(StoreTest, CommittedPagesReachTheDatabaseFileWhileOpen) {
  testutil::TempDir dir;
  auto store = Store::Open(dir.path() / "db");
  ASSERT_TRUE(store.has_value()) << store.error().message();
  const fs::path file = (*store)->file();
  // The schema's few pages may still be copied after this; the filler's
  // 800 KB cannot reach the file any other way.
  const auto before = fs::file_size(file);
  {
    std::lock_guard<std::mutex> g((*store)->write_mutex());
    ASSERT_TRUE((*store)->writer().Exec(
        "CREATE TABLE filler(b BLOB);"
        " WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200)"
        " INSERT INTO filler SELECT randomblob(4000) FROM n;"));
  }
  // Nothing else is written or read: only the checkpointer copies the pages.
  EXPECT_TRUE(testutil::PollUntil([&] { return fs::file_size(file) > before + 400'000; }, std::chrono::seconds(30)))
      << "the database file stayed at " << fs::file_size(file) << " bytes";
}

}  // namespace
}  // namespace nuvra::searchd
