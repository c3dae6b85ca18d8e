// The catalogue operations against a real database file with rows written
// by SQL: two users, their locations, files and versions.
#include "core/files/files.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "apperr/http_error.h"
#include "core/auth/auth.h"
#include "core/test_app.h"
#include "db/helpers.h"
#include "db/time_text.h"
#include "ipc/data.h"

namespace nuvra::core {
namespace {

using testing::Exec;

// Local dates in these tests are those of a fixed zone east of UTC (set in
// SetUp), so a UTC bucket would differ from the local one near midnight.
class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "Asia/Tokyo", 1);
    tzset();
    ASSERT_NE(app_.get(), nullptr);
    Exec(*app_, "INSERT INTO users(id, email) VALUES ('u1', 'a@x'), ('u2', 'b@x')");
    loc1_ = AddLocation("u1");
    loc1b_ = AddLocation("u1");
    loc2_ = AddLocation("u2");
  }
  void TearDown() override {
    unsetenv("TZ");
    tzset();
  }

  Files& files() { return *app_->files; }

  // A local location rooted at root, or at a made-up folder when none is given.
  std::string AddLocation(const std::string& user, const std::string& root = "") {
    std::string id = db::NewID();
    Exec(*app_,
         "INSERT INTO storage_locations(id, user_id, provider, provider_account_id, status) VALUES (?, ?, 'local', ?, "
         "'active')",
         {id, user, root.empty() ? "/root/" + id : root});
    return id;
  }

  std::string AddFile(const std::string& loc, const std::string& name, const std::string& type = "pdf",
                      const std::string& modified = "2024-01-01 00:00:00.000", const db::Value& metadata = {},
                      const std::string& indexed = "2024-01-01 00:00:00.000") {
    std::string id = db::NewID();
    Exec(*app_,
         "INSERT INTO indexed_files(id, storage_location_id, storage_file_id, filename, file_type, content_hash, "
         "modified_at, indexed_at, metadata) VALUES (?, ?, ?, ?, ?, 'h', ?, ?, jsonb(?))",
         {id, loc, "/root/" + name, name, type, modified, indexed, metadata});
    return id;
  }

  std::vector<std::string> Names(const ListQuery& q, const auth::AuthenticatedUser& user, int64_t* total = nullptr) {
    auto r = files().List(user, q);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    std::vector<std::string> names;
    if (!r) return names;
    for (const auto& f : r->files) names.push_back(f.row.filename);
    if (total) *total = r->totalCount;
    return names;
  }

  std::string Status404(const Error& e) {
    auto http = apperr::As(e);
    return http ? std::to_string(http->status) + " " + http->Text() + " " + http->name : e.message();
  }

  testing::TestApp app_;
  auth::AuthenticatedUser u1_{"u1", "a@x"};
  auth::AuthenticatedUser u2_{"u2", "b@x"};
  auth::AuthenticatedUser nobody_{"u3", "c@x"};
  std::string loc1_, loc1b_, loc2_;
};

TEST_F(FilesTest, ListFiltersPagingAndLiteralSearch) {
  AddFile(loc1_, "report.pdf", "pdf", "2024-03-01 00:00:00.000");
  AddFile(loc1_, "50%_off.pdf", "pdf", "2024-02-01 00:00:00.000");
  AddFile(loc1_, "50xxoff.pdf", "pdf", "2024-01-01 00:00:00.000");
  AddFile(loc1b_, "part.step", "step", "2023-12-01 00:00:00.000");
  AddFile(loc1b_, "a\\b.txt", "text", "2023-11-01 00:00:00.000");
  AddFile(loc1_, "never.pdf", "pdf", "");  // no modification time: last
  AddFile(loc2_, "theirs.pdf", "pdf", "2025-01-01 00:00:00.000");

  int64_t total = 0;
  EXPECT_EQ(Names({}, u1_, &total),
            (std::vector<std::string>{"report.pdf", "50%_off.pdf", "50xxoff.pdf", "part.step", "a\\b.txt", "never.pdf"}));
  EXPECT_EQ(total, 6);
  struct Case {
    std::string name;
    ListQuery q;
    std::vector<std::string> want;
    int64_t total;
  };
  const Case cases[] = {
      {"percent and underscore literal", {.search = "50%_"}, {"50%_off.pdf"}, 1},
      {"backslash literal", {.search = "\\"}, {"a\\b.txt"}, 1},
      {"case-insensitive", {.search = "REPORT"}, {"report.pdf"}, 1},
      {"types", {.file_types = "step,text"}, {"part.step", "a\\b.txt"}, 2},
      {"types are not trimmed", {.file_types = "pdf, step"}, {"report.pdf", "50%_off.pdf", "50xxoff.pdf", "never.pdf"}, 4},
      {"empty list items dropped", {.file_types = ",,step,"}, {"part.step"}, 1},
      {"own location", {.location_ids = loc1b_}, {"part.step", "a\\b.txt"}, 2},
      {"another user's location", {.location_ids = loc2_}, {}, 0},
      {"limit and offset", {.limit = "2", .offset = "1"}, {"50%_off.pdf", "50xxoff.pdf"}, 6},
      {"limit prefix", {.limit = "1abc"}, {"report.pdf"}, 6},
      {"negative offset", {.limit = "1", .offset = "-3"}, {"report.pdf"}, 6},
      {"modified after", {.modified_after = "2024-01-15"}, {"report.pdf", "50%_off.pdf"}, 2},
      {"unreadable date", {.modified_after = "soon"}, {}, 0},
  };
  for (const Case& c : cases) {
    int64_t n = -1;
    EXPECT_EQ(Names(c.q, u1_, &n), c.want) << c.name;
    EXPECT_EQ(n, c.total) << c.name;
  }
  // Page sizes: 0, unreadable and empty give 50; 5000 gives 2000.
  for (int i = 0; i < 60; ++i) AddFile(loc1_, "bulk" + std::to_string(i) + ".bin", "unknown");
  for (std::string limit : {"0", "abc", "", "-5"}) EXPECT_EQ(Names({.limit = limit}, u1_).size(), 50u) << limit;
  EXPECT_EQ(Names({.limit = "5000"}, u1_).size(), 66u);
  // A user without locations.
  auto none = files().List(nobody_, {});
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(ipc::Of(*none).json(), R"({"files":[],"totalCount":0})");
}

TEST_F(FilesTest, FileJSONLeavesOutExtractedTextOnly) {
  const std::string with = AddFile(loc1_, "a.pdf", "pdf", "2024-01-01 00:00:00.000",
                                   R"({"z":1,"fullTextContent":"secret","a":[1.50,"x"]})");
  const std::string without = AddFile(loc1_, "b.pdf");
  auto a = files().GetOwnedFile(u1_, with);
  ASSERT_TRUE(a.has_value());
  const std::string json = ipc::Of(FileJSON{*a}).json();
  EXPECT_NE(json.find(R"("metadata":{"z":1,"a":[1.50,"x"]},"created_at")"), std::string::npos) << json;
  EXPECT_EQ(json.find("secret"), std::string::npos);
  EXPECT_EQ(json.rfind(R"({"id":")", 0), 0u);
  auto b = files().GetOwnedFile(u1_, without);
  ASSERT_TRUE(b.has_value());
  EXPECT_NE(ipc::Of(FileJSON{*b}).json().find(R"("metadata":null)"), std::string::npos);
}

TEST_F(FilesTest, OwnershipAndVersions) {
  const std::string mine = AddFile(loc1_, "a.pdf");
  const std::string theirs = AddFile(loc2_, "b.pdf");
  auto foreign = files().GetOwnedFile(u1_, theirs);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(Status404(foreign.error()), "404 File " + theirs + " not found Not Found");
  auto missing = files().GetOwnedFile(u1_, "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(Status404(missing.error()), "404 File nope not found Not Found");
  EXPECT_FALSE(files().GetVersions(u1_, theirs));

  auto empty = files().GetVersions(u1_, mine);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(ipc::Of(*empty).json(), "[]");
  Exec(*app_,
       "INSERT INTO file_versions(id, file_id, storage_file_id, filename, content_hash, modified_at, metadata) VALUES "
       "('v1', ?, '/a', 'a.pdf', 'h1', '2024-01-01 00:00:00.000', jsonb('{\"fullTextContent\":\"x\",\"k\":2}')), "
       "('v2', ?, '/a', 'a.pdf', 'h2', '2024-02-01 00:00:00.000', NULL)",
       {mine, mine});
  auto versions = files().GetVersions(u1_, mine);
  ASSERT_TRUE(versions.has_value());
  ASSERT_EQ(versions->size(), 2u);
  EXPECT_EQ((*versions)[0].row.id, "v2");
  EXPECT_NE(ipc::Of((*versions)[1]).json().find(R"("metadata":{"k":2})"), std::string::npos);

  auto loc = files().Location("gone");
  ASSERT_FALSE(loc);
  EXPECT_EQ(loc.error().message(), R"(Could not find any entity of type "StorageLocation" matching: {"id":"gone"})");
  auto ids = files().OwnedLocationIDs("u1");
  ASSERT_TRUE(ids.has_value());
  EXPECT_EQ(ids->size(), 2u);
}

TEST_F(FilesTest, UnknownExtensionsMostFrequentFirst) {
  for (const char* name : {"x.xyz", "A.DWG", "README", "b.dwg", ".profile", "c.Dwg", "y.xyz", "z.abc"}) {
    AddFile(loc1_, name, "unknown");
  }
  AddFile(loc1_, "known.pdf", "pdf");
  AddFile(loc2_, "q.dwg", "unknown");
  auto r = files().UnknownExtensions(u1_);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(ipc::Of(*r).json(),
            R"x([{"extension":".dwg","count":3},{"extension":".xyz","count":2},)x"
            R"x({"extension":"(no extension)","count":2},{"extension":".abc","count":1}])x");
  auto none = files().UnknownExtensions(nobody_);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

// A fixed "now": 2024-06-15 00:30 in Tokyo, that is 2024-06-14 15:30 UTC.
std::chrono::system_clock::time_point Now() {
  return std::chrono::sys_days{std::chrono::year{2024} / 6 / 14} + std::chrono::hours(15) + std::chrono::minutes(30);
}

TEST_F(FilesTest, CountsUseLocalDatesAndAreCached) {
  auto now = Now();
  files().SetClock([&now] { return now; });
  // Indexed at 2024-06-14 16:00 UTC = 2024-06-15 01:00 local: today's bucket.
  AddFile(loc1_, "a.pdf", "pdf", "2024-06-10 00:00:00.000", {}, "2024-06-14 16:00:00.000");
  // 2024-06-01 14:59 UTC = 23:59 local on June 1: before the window (June 2 local).
  AddFile(loc1_, "b.pdf", "pdf", "2024-06-07 15:29:59.999", {}, "2024-06-01 14:59:00.000");
  // 2024-06-01 15:00 UTC = June 2 00:00 local: the first day of the window.
  AddFile(loc1b_, "c.step", "step", "2024-06-07 15:30:00.000", {}, "2024-06-01 15:00:00.000");
  AddFile(loc2_, "d.pdf", "pdf", "2024-06-14 00:00:00.000", {}, "2024-06-14 00:00:00.000");

  auto c = files().Counts(u1_);
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_EQ(ipc::Of(*c).json(),
            "{\"totalCount\":3,\"byLocation\":{" +
                (loc1_ < loc1b_ ? "\"" + loc1_ + "\":2,\"" + loc1b_ + "\":1" : "\"" + loc1b_ + "\":1,\"" + loc1_ + "\":2") +
                "},\"byFileType\":{\"pdf\":2,\"step\":1},\"recentCount\":2,"
                "\"dailyTrend\":[{\"date\":\"2024-06-02\",\"count\":1},{\"date\":\"2024-06-15\",\"count\":1}]}");
  EXPECT_EQ(files().CountsComputed(), 1u);

  // Unchanged: answered from the cache.
  ASSERT_TRUE(files().Counts(u1_).has_value());
  EXPECT_EQ(files().CountsComputed(), 1u);
  // A write through this process's DB moves the key.
  Exec(*app_, "UPDATE indexed_files SET filename = filename WHERE storage_location_id = ?", {loc1_});
  ASSERT_TRUE(files().Counts(u1_).has_value());
  EXPECT_EQ(files().CountsComputed(), 2u);
  // A commit of another process's connection moves it too.
  auto other = app_.OpenAnother();
  ASSERT_NE(other, nullptr);
  Exec(*other, "INSERT INTO system_logs(id, user_id, level, category, message) VALUES ('l', 'u1', 'log', 'c', 'm')");
  auto after = files().Counts(u1_);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(files().CountsComputed(), 3u);
  // 61 s later, or after local midnight, it is computed again.
  now += std::chrono::seconds(61);
  ASSERT_TRUE(files().Counts(u1_).has_value());
  EXPECT_EQ(files().CountsComputed(), 4u);
  ASSERT_TRUE(files().Counts(u1_).has_value());
  EXPECT_EQ(files().CountsComputed(), 4u);
  now += std::chrono::hours(24);
  ASSERT_TRUE(files().Counts(u1_).has_value());
  EXPECT_EQ(files().CountsComputed(), 5u);
  // Another user has an entry of their own.
  ASSERT_TRUE(files().Counts(u2_).has_value());
  EXPECT_EQ(files().CountsComputed(), 6u);

  auto empty = files().Counts(nobody_);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(ipc::Of(*empty).json(),
            R"({"totalCount":0,"byLocation":{},"byFileType":{},"recentCount":0,"dailyTrend":[]})");
}

// The content limit is held against the catalogued size before any read: a
// row at the limit or without a size is read, one byte over is refused.
TEST_F(FilesTest, ContentLimitFromTheCataloguedSize) {
  testutil::TempDir folder;
  const std::string loc = AddLocation("u1", folder.path().string());
  struct Case {
    const char* name;
    db::Value stored_size;
    std::string want;
  };
  const Case cases[] = {
      {"at-limit.txt", db::Value(Files::kMaxContentBytes), "ok abc"},
      {"no-size.txt", db::Value(), "ok abc"},
      {"over-limit.txt", db::Value(Files::kMaxContentBytes + 1),
       "400 This file is too large to open in the app from this storage location. Open it in its own app instead. "
       "Bad Request"},
  };
  for (const Case& c : cases) {
    const std::string id = db::NewID();
    Exec(*app_,
         "INSERT INTO indexed_files(id, storage_location_id, storage_file_id, filename, file_type, content_hash, "
         "file_size) VALUES (?, ?, ?, ?, 'text', 'h', ?)",
         {id, loc, folder.Write(c.name, "abc").string(), c.name, c.stored_size});
    auto r = files().GetFileContent(app_->ctx, u1_, id);
    EXPECT_EQ(r ? "ok " + r->buffer : Status404(r.error()), c.want) << c.name;
  }
}

// Each office kind answers "not available yet" until its renderer is
// installed; with one, a package it cannot read is the damaged-file 400.
TEST_F(FilesTest, OfficePreviewFollowsTheInstalledRenderers) {
  testutil::TempDir folder;
  const std::string loc = AddLocation("u1", folder.path().string());
  auto add = [&](const std::string& name, const std::string& bytes) {
    const std::string id = db::NewID();
    Exec(*app_,
         "INSERT INTO indexed_files(id, storage_location_id, storage_file_id, filename, file_type, content_hash, "
         "file_size) VALUES (?, ?, ?, ?, 'unknown', 'h', ?)",
         {id, loc, folder.Write(name, bytes).string(), name, static_cast<int64_t>(bytes.size())});
    return id;
  };
  const std::string good = add("good.docx", "word package");
  const std::string damaged = add("damaged.docx", "garbage");
  const std::string sheet = add("sheet.xlsm", "excel package");
  auto answer = [&](const std::string& id) {
    auto r = files().GetOfficePreview(app_->ctx, u1_, id);
    return r ? "ok " + r->kind + " " + r->html : Status404(r.error());
  };
  // Whatever the container installed, this test decides.
  for (const char* kind : {"word", "excel", "powerpoint"}) files().SetOfficeRenderer(kind, nullptr);
  const std::string word_waiting = "503 The Word preview service is not available yet. Service Unavailable";
  EXPECT_EQ(answer(good), word_waiting);
  EXPECT_EQ(answer(damaged), word_waiting);

  int rendered = 0;
  files().SetOfficeRenderer("word", [&](const std::string& bytes) -> Result<OfficePreview> {
    ++rendered;
    if (bytes != "word package") return Fail("not a package");
    return OfficePreview{"word", "<p>hello</p>", false};
  });
  EXPECT_EQ(answer(good), "ok word <p>hello</p>");
  EXPECT_EQ(answer(damaged),
            "400 This file couldn't be read for a preview. It may be damaged or password protected. Bad Request");
  // The Excel kind still waits, and its file is not even read.
  EXPECT_EQ(answer(sheet), "503 The Excel preview service is not available yet. Service Unavailable");
  EXPECT_EQ(rendered, 2);
  // The owner check comes first.
  EXPECT_EQ(answer(good).substr(0, 3), "ok ");
  auto foreign = files().GetOfficePreview(app_->ctx, u2_, good);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(Status404(foreign.error()).substr(0, 4), "404 ");
}

// The 50 MiB preview limit holds for what is on disk and read, not only for
// the catalogued size: a file grown since it was catalogued, or catalogued
// without a size, is refused unread (sparse files: nothing is written).
TEST_F(FilesTest, OfficePreviewLimitHoldsForTheFileAsItIs) {
  testutil::TempDir folder;
  const std::string loc = AddLocation("u1", folder.path().string());
  size_t rendered = 0;
  files().SetOfficeRenderer("word", [&](const std::string& bytes) -> Result<OfficePreview> {
    rendered = bytes.size();
    return OfficePreview{"word", "<p>read</p>", false};
  });
  const std::string too_large = "400 This file is too large to preview in the app. Open it in its own app instead. Bad Request";
  struct Case {
    const char* name;
    db::Value stored_size;
    int64_t on_disk;
    std::string want;
  };
  const Case cases[] = {
      {"grown.docx", db::Value(int64_t{10}), Files::kMaxPreviewBytes + 1, too_large},
      {"unsized.docx", db::Value(), Files::kMaxPreviewBytes + 1, too_large},
      {"at-limit.docx", db::Value(), Files::kMaxPreviewBytes, "ok <p>read</p>"},
  };
  for (const Case& c : cases) {
    const std::filesystem::path path = folder.path() / c.name;
    std::ofstream(path, std::ios::binary).close();
    std::filesystem::resize_file(path, static_cast<uintmax_t>(c.on_disk));
    const std::string id = db::NewID();
    Exec(*app_,
         "INSERT INTO indexed_files(id, storage_location_id, storage_file_id, filename, file_type, content_hash, "
         "file_size) VALUES (?, ?, ?, ?, 'word', 'h', ?)",
         {id, loc, path.string(), c.name, c.stored_size});
    rendered = 0;
    auto r = files().GetOfficePreview(app_->ctx, u1_, id);
    EXPECT_EQ(r ? "ok " + r->html : Status404(r.error()), c.want) << c.name;
    EXPECT_EQ(rendered, r ? static_cast<size_t>(c.on_disk) : 0u) << c.name;
  }
}

}  // namespace
}  // namespace nuvra::core
