// Storage suggestions read from a real catalogue whose local rows name files
// in folders the test makes.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "core/auth/auth.h"
#include "core/files/files.h"
#include "core/test_app.h"
#include "db/helpers.h"
#include "ipc/data.h"
#include "testutil/testutil.h"

namespace nuvra::core {
namespace {

using testing::Exec;

class StorageSuggestionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(app_.get(), nullptr);
    Exec(*app_, "INSERT INTO users(id, email) VALUES ('u1', 'a@x'), ('u2', 'b@x'), ('u3', 'c@x')");
  }

  Files& files() { return *app_->files; }

  std::string AddLocation(const std::string& user, const std::filesystem::path& root) {
    std::string id = db::NewID();
    Exec(*app_,
         "INSERT INTO storage_locations(id, user_id, provider, provider_account_id, status) VALUES (?, ?, 'local', ?, "
         "'active')",
         {id, user, root.string()});
    return id;
  }

  // A catalogue row for the file at path (written to disk when content is given).
  std::string AddFile(const std::string& loc, const std::filesystem::path& path, const std::string& hash,
                      int64_t size, const db::Value& metadata = {}) {
    std::string id = db::NewID();
    Exec(*app_,
         "INSERT INTO indexed_files(id, storage_location_id, storage_file_id, filename, file_type, content_hash, "
         "file_size, metadata) VALUES (?, ?, ?, ?, 'other', ?, ?, jsonb(?))",
         {id, loc, path.string(), path.filename().string(), hash, size, metadata});
    return id;
  }

  std::string Json(const auth::AuthenticatedUser& user) {
    auto s = files().FindStorageSuggestions(user);
    EXPECT_TRUE(s.has_value()) << s.error().message();
    return s ? ipc::Of(*s).json() : "";
  }

  testing::TestApp app_;
  testutil::TempDir dir_;
  auth::AuthenticatedUser u1_{"u1", "a@x"};
  auth::AuthenticatedUser u2_{"u2", "b@x"};
  auth::AuthenticatedUser u3_{"u3", "c@x"};
};

TEST_F(StorageSuggestionsTest, UserWithoutLocationsGetsTheEmptyShape) {
  EXPECT_EQ(Json(u3_),
            R"({"duplicateGroups":[],"revisionGroups":[],"filenameCopyGroups":[],"similarImageGroups":[],)"
            R"("similarTextGroups":[],"outdatedCopyGroups":[],"totalReclaimableBytes":0})");
}

TEST_F(StorageSuggestionsTest, OwnFilesOnlyAndOneFileListedTwiceIsNoCopy) {
  const auto shared = dir_.Write("a/x.bin", "same");
  const auto copy = dir_.Write("b/x.bin", "same");
  const auto twice = dir_.Write("c/only.bin", "once");
  // Folder a is connected twice, c is connected twice; b holds a real copy.
  const std::string a1 = AddLocation("u1", dir_.path() / "a");
  const std::string a2 = AddLocation("u1", dir_.path() / "a");
  const std::string b = AddLocation("u1", dir_.path() / "b");
  const std::string c1 = AddLocation("u1", dir_.path() / "c");
  const std::string c2 = AddLocation("u1", dir_.path() / "c");
  const std::string theirs = AddLocation("u2", dir_.path() / "b");
  const std::string x1 = AddFile(a1, shared, "hx", 4);
  const std::string x2 = AddFile(a2, shared, "hx", 4);
  const std::string x3 = AddFile(b, copy, "hx", 4);
  AddFile(c1, twice, "ho", 4);
  AddFile(c2, twice, "ho", 4);
  AddFile(theirs, copy, "hx", 4);
  // Part numbers from the metadata, numbers read as their text.
  AddFile(b, dir_.path() / "b/p1.dwg", "hp1", 1, R"({"partNumber":1234,"revision":"B"})");
  AddFile(b, dir_.path() / "b/p2.dwg", "hp2", 1, R"({"partNumber":1234,"revision":""})");

  const std::string json = Json(u1_);
  EXPECT_NE(json.find(R"("reclaimableBytes":4}],"revisionGroups":[{"partNumber":"1234")"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("revision":"B","contentHash":"hp1"})"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("fileSize":1,"modifiedAt":null,"contentHash":"hp2"})"), std::string::npos) << json;
  EXPECT_EQ(json.find(R"("contentHash":"ho")"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("totalReclaimableBytes":4})"), std::string::npos) << json;
  // Two rows of hx: one of the twice-listed rows and the real copy; the
  // other user's identical file takes no part.
  auto s = files().FindStorageSuggestions(u1_);
  ASSERT_TRUE(s.has_value());
  ASSERT_EQ(s->duplicate_groups.size(), 1u);
  std::set<std::string> ids;
  for (const auto& f : s->duplicate_groups[0].files) ids.insert(f.id);
  EXPECT_EQ(ids.size(), 2u);
  EXPECT_TRUE(ids.contains(x3));
  EXPECT_TRUE(ids.contains(x1) != ids.contains(x2));
}

TEST_F(StorageSuggestionsTest, CachedUntilAWrite) {
  const std::string loc = AddLocation("u1", dir_.path());
  const std::string one = AddFile(loc, dir_.Write("one.txt", "1"), "h", 1);
  AddFile(loc, dir_.Write("two.txt", "2"), "h", 1);
  const std::string first = Json(u1_);
  EXPECT_EQ(files().SuggestionsComputed(), 1u);
  EXPECT_EQ(Json(u1_), first);
  EXPECT_EQ(files().SuggestionsComputed(), 1u);
  // Simultaneous callers with an unchanged catalogue share one computation.
  Exec(*app_, "UPDATE indexed_files SET file_size = 2 WHERE id = ?", {one});
  std::vector<std::thread> callers;
  for (int i = 0; i < 6; ++i) callers.emplace_back([&] { EXPECT_TRUE(files().FindStorageSuggestions(u1_).has_value()); });
  for (auto& t : callers) t.join();
  EXPECT_EQ(files().SuggestionsComputed(), 2u);
  Exec(*app_, "DELETE FROM indexed_files WHERE id = ?", {one});
  EXPECT_EQ(Json(u1_).find(R"("contentHash":"h")"), std::string::npos);
  EXPECT_EQ(files().SuggestionsComputed(), 3u);
}

// A failed computation is not kept: the same catalogue computes again, and
// the error reaches each caller.
TEST_F(StorageSuggestionsTest, AFailureIsNotCached) {
  const std::string loc = AddLocation("u1", dir_.path());
  const std::string bad = AddFile(loc, dir_.path() / "bad.bin", "h", 1);
  Exec(*app_, "UPDATE indexed_files SET file_size = 'not a size' WHERE id = ?", {bad});
  EXPECT_FALSE(files().FindStorageSuggestions(u1_).has_value());
  EXPECT_FALSE(files().FindStorageSuggestions(u1_).has_value());
  EXPECT_EQ(files().SuggestionsComputed(), 2u);
  Exec(*app_, "UPDATE indexed_files SET file_size = 1 WHERE id = ?", {bad});
  EXPECT_TRUE(files().FindStorageSuggestions(u1_).has_value());
  EXPECT_TRUE(files().FindStorageSuggestions(u1_).has_value());
  EXPECT_EQ(files().SuggestionsComputed(), 3u);
}

}  // namespace
}  // namespace nuvra::core
