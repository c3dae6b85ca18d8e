// OneDrive end to end over the line protocol, against the Graph stand-in:
// a OneDrive location (inserted as the connection callback would, with
// sealed tokens whose access token is about to expire) is browsed by two
// requests at once, scoped to a folder of 300 files listed over several
// pages, indexed by the worker while its tokens keep dying, and searched.
// Opening a catalogued file that the drive has deleted since is an
// unexpected failure for the caller, not Graph's 404.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/e2e_support.h"
#include "jsonobj/parse.h"
#include "jsonobj/writer.h"
#include "main/backend.h"
#include "storage/fake_graph.h"
#include "storage/seal.h"
#include "testutil/testutil.h"

namespace nuvra::e2e {
namespace {

namespace fs = std::filesystem;
using nuvra::testing::Backend;

constexpr const char* kEncryptionKey = "8f2d0c4b6a1e3f5d7c9b0a2e4f6d8c1b3a5e7f9d0c2b4a6e8f1d3c5b7a9e0f2d";
constexpr auto kPollBound = std::chrono::seconds(120);
constexpr int kFiles = 300;
// Tokens from the stand-in's endpoint die after this many requests, so the
// job outlives several of them whatever the machine's speed.
constexpr int kTokenUses = 60;

std::string Text(const jsonobj::Value& v, const char* key) {
  const jsonobj::Value* f = v.Find(key);
  return f && f->is_string() ? f->string_value() : std::string();
}

int64_t Int(const jsonobj::Value& v, const char* key) {
  const jsonobj::Value* f = v.Find(key);
  return f && f->is_number() ? f->AsInt64().value_or(-1) : -1;
}

class OneDriveEndToEndTest : public LocalServersTest {
 protected:
  void SetUp() override {
    StartBackend(true, {std::string("ENCRYPTION_KEY=") + kEncryptionKey,
                        "MEILISEARCH_DATA_PATH=" + (dir_.path() / "meili").string(),
                        "NUVRA_GRAPH_URL=" + fake_.url(),
                        "NUVRA_MICROSOFT_LOGIN_URL=" + fake_.url(),
                        "MICROSOFT_CLIENT_ID=client-1",
                        "MICROSOFT_CLIENT_SECRET=secret-1",
                        "MICROSOFT_CALLBACK_URL=http://127.0.0.1:4000/storage/locations/onedrive/callback"});
  }

  static bool Ok(const jsonobj::Value& reply) { return reply.Find("ok") && reply.Find("ok")->bool_value(); }

  // Runs one statement on the backend's database; the first column of the
  // first row, or "" (NULL as "NULL").
  std::string Sql(const std::string& sql, const std::vector<std::string>& args = {}) {
    sqlite3* conn = nullptr;
    std::string out;
    if (sqlite3_open(backend_->db_path().c_str(), &conn) == SQLITE_OK) {
      sqlite3_busy_timeout(conn, 10000);
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(conn, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
        for (size_t i = 0; i < args.size(); ++i) {
          sqlite3_bind_text(st, static_cast<int>(i + 1), args[i].c_str(), -1, SQLITE_TRANSIENT);
        }
        if (sqlite3_step(st) == SQLITE_ROW) {
          const unsigned char* t = sqlite3_column_text(st, 0);
          out = t ? reinterpret_cast<const char*>(t) : "NULL";
        }
      } else {
        ADD_FAILURE() << sqlite3_errmsg(conn) << "\n" << sql;
      }
      sqlite3_finalize(st);
    }
    sqlite3_close(conn);
    return out;
  }

  static std::string Seal(const std::string& plain) {
    testutil::ScopedEnv key("ENCRYPTION_KEY", kEncryptionKey);
    auto sealed = storage::EncryptToken(plain);
    EXPECT_TRUE(sealed.has_value());
    return sealed.value_or("");
  }

  static std::string Open(const std::string& sealed) {
    testutil::ScopedEnv key("ENCRYPTION_KEY", kEncryptionKey);
    return storage::DecryptToken(sealed).value_or("<unreadable>");
  }

  testutil::FakeGraph fake_;
};

TEST_F(OneDriveEndToEndTest, BrowseScopeIndexAndSearchWhileTokensKeepDying) {
  // The drive: folders to browse at the root, and "Big" with 300 files.
  fake_.SetPageSize(40);
  fake_.PutFolder("f-gamma", "gamma");
  fake_.PutFolder("f-beta", "beta");
  fake_.PutFolder("big", "Alpha");
  for (int i = 0; i < kFiles; ++i) {
    testutil::FakeDriveItem f;
    f.id = fmt::format("item-{:03}", i);
    f.name = fmt::format("note-{:03}.txt", i);
    f.parent_id = "big";
    f.content = i == 137 ? "Minutes of the zeppelin hangar meeting, with marmalade for everyone.\n"
                         : fmt::format("Routine note number {} about nothing in particular.\n", i);
    f.quick_xor_hash = fmt::format("qx{:03}", i);
    fake_.Put(f);
  }
  fake_.AddRefreshToken("rt-1");
  fake_.SetRotateRefreshTokens(true);
  // Stated an hour, really 3 s or kTokenUses requests, whichever ends first.
  fake_.SetIssuedLifetime(std::chrono::seconds(3), 3600);
  fake_.SetIssuedUses(kTokenUses);

  // The user's row exists after the first request; then the location, as
  // the connection callback stores it: its access token expires in 30 s.
  ASSERT_TRUE(Ok(Request("storage.list")));
  const std::string stale = fake_.IssueAccessToken(std::chrono::seconds(30));
  const std::string id = "od-location-1";
  Sql("INSERT INTO storage_locations(id, user_id, provider, provider_account_id, status, access_token_encrypted, "
      "refresh_token_encrypted, token_expires_at) VALUES (?, 'user-1', 'onedrive', 'person@example.com', 'active', "
      "?, ?, strftime('%Y-%m-%d %H:%M:%f', 'now', '+30 seconds'))",
      {id, Seal(stale), Seal("rt-1")});
  ASSERT_EQ(Sql("SELECT count(*) FROM storage_locations WHERE id = ?", {id}), "1");

  // Two folder listings at once renew the token once and write it back.
  backend_->Send("b1", "storage.oneDriveFolders", "[\"" + id + "\"]");
  backend_->Send("b2", "storage.oneDriveFolders", "[\"" + id + "\"]");
  for (int i = 0; i < 2; ++i) {
    const std::string line = backend_->process().ReadLine().value_or("<no reply>");
    auto reply = jsonobj::ParseValue(line);
    ASSERT_TRUE(reply.has_value() && Ok(*reply)) << line;
    const jsonobj::Value* data = reply->Find("data");
    ASSERT_TRUE(data != nullptr);
    EXPECT_EQ(jsonobj::ToJSON(*data),
              R"([{"id":"big","name":"Alpha"},{"id":"f-beta","name":"beta"},{"id":"f-gamma","name":"gamma"}])");
  }
  EXPECT_EQ(fake_.refresh_grants(), 1);
  const std::string renewed = Open(Sql("SELECT access_token_encrypted FROM storage_locations WHERE id = ?", {id}));
  EXPECT_NE(renewed, stale);
  EXPECT_TRUE(renewed.starts_with("at-")) << renewed;
  EXPECT_EQ(Open(Sql("SELECT refresh_token_encrypted FROM storage_locations WHERE id = ?", {id})).substr(0, 3), "rt-");
  EXPECT_EQ(Sql("SELECT token_expires_at > strftime('%Y-%m-%d %H:%M:%f', 'now', '+50 minutes') FROM "
                "storage_locations WHERE id = ?",
                {id}),
            "1");

  // Scope the location to the big folder: the worker lists and indexes it.
  const jsonobj::Value scoped =
      Request("storage.setDriveFolders", "[\"" + id + "\",[{\"id\":\"big\",\"name\":\"Alpha\"}]]");
  ASSERT_TRUE(Ok(scoped)) << jsonobj::ToJSON(scoped);
  jsonobj::Value job;
  const bool done = PollUntil(
      [&] {
        const jsonobj::Value jobs = Request("storage.jobs", "[\"" + id + "\"]");
        const jsonobj::Value* list = jobs.Find("data");
        if (!list || !list->is_array() || list->items().empty()) return false;
        job = list->items().front();
        const std::string status = Text(job, "status");
        return status == "completed" || status == "failed";
      },
      kPollBound);
  ASSERT_TRUE(done) << jsonobj::ToJSON(job);
  EXPECT_EQ(Text(job, "status"), "completed") << jsonobj::ToJSON(job);
  EXPECT_EQ(Int(job, "total_files"), kFiles) << jsonobj::ToJSON(job);
  EXPECT_EQ(Int(job, "processed_files"), kFiles) << jsonobj::ToJSON(job);
  EXPECT_EQ(Int(job, "failed_files"), 0) << jsonobj::ToJSON(job);
  EXPECT_EQ(Sql("SELECT count(*) FROM indexed_files WHERE storage_location_id = ?", {id}), std::to_string(kFiles));
  // The listing took several pages, every file was downloaded, and the job
  // outlived several tokens, each renewed and written back.
  EXPECT_GE(fake_.CountRequests("/v1.0/me/drive/items/big/children"), static_cast<size_t>(kFiles / 40));
  EXPECT_GE(fake_.download_requests().size(), static_cast<size_t>(kFiles));
  EXPECT_GE(fake_.refresh_grants(), 1 + kFiles / kTokenUses);
  for (const auto& d : fake_.download_requests()) ASSERT_FALSE(d.authorization.has_value());
  EXPECT_NE(Open(Sql("SELECT access_token_encrypted FROM storage_locations WHERE id = ?", {id})), renewed);

  // A word of one file finds it.
  const std::string file_id =
      Sql("SELECT id FROM indexed_files WHERE storage_location_id = ? AND storage_file_id = 'item-137'", {id});
  ASSERT_FALSE(file_id.empty());
  std::string last;
  const bool found = PollUntil(
      [&] {
        const jsonobj::Value reply = Request("search.query", "[\"zeppelin marmalade\"]");
        last = jsonobj::ToJSON(reply);
        const jsonobj::Value* data = reply.Find("data");
        const jsonobj::Value* hits = data ? data->Find("hits") : nullptr;
        if (!hits || hits->items().empty()) return false;
        return Text(hits->items().front(), "id") == file_id;
      },
      kPollBound);
  EXPECT_TRUE(found) << last;
}

TEST_F(OneDriveEndToEndTest, ContentOfAnItemDeletedSinceIsAnUnexpectedError) {
  testutil::FakeDriveItem kept;
  kept.id = "kept-1";
  kept.name = "kept.txt";
  kept.content = "still here\n";
  fake_.Put(kept);
  testutil::FakeDriveItem gone = kept;
  gone.id = "gone-1";
  gone.name = "gone.txt";
  fake_.Put(gone);
  fake_.Remove("gone-1");

  ASSERT_TRUE(Ok(Request("storage.list")));  // creates the user's row
  const std::string id = "od-location-2";
  Sql("INSERT INTO storage_locations(id, user_id, provider, provider_account_id, status, access_token_encrypted, "
      "token_expires_at) VALUES (?, 'user-1', 'onedrive', 'person@example.com', 'active', ?, "
      "strftime('%Y-%m-%d %H:%M:%f', 'now', '+1 hour'))",
      {id, Seal(fake_.IssueAccessToken())});
  for (const char* item : {"kept-1", "gone-1"}) {
    Sql("INSERT INTO indexed_files(id, storage_location_id, storage_file_id, filename, file_type, mime_type, "
        "file_size, content_hash) VALUES (?, ?, ?, ?, 'text', 'text/plain', 11, ?)",
        {std::string("file-") + item, id, item, std::string(item) + ".txt", std::string("hash-") + item});
  }
  ASSERT_EQ(Sql("SELECT count(*) FROM indexed_files WHERE storage_location_id = ?", {id}), "2");

  // The file that is still there opens: the location itself works.
  const jsonobj::Value opened = Request("files.content", "[\"file-kept-1\"]");
  ASSERT_TRUE(Ok(opened)) << jsonobj::ToJSON(opened);

  const jsonobj::Value reply = Request("files.content", "[\"file-gone-1\"]");
  EXPECT_FALSE(Ok(reply)) << jsonobj::ToJSON(reply);
  const jsonobj::Value* error = reply.Find("error");
  ASSERT_TRUE(error != nullptr) << jsonobj::ToJSON(reply);
  EXPECT_EQ(Int(*error, "statusCode"), 500) << jsonobj::ToJSON(reply);
  EXPECT_EQ(Text(*error, "message"), "Internal server error");
  EXPECT_EQ(Text(*error, "error"), "Internal Server Error");
  const std::string rid = Text(*error, "requestId");
  ASSERT_EQ(rid.size(), 36u) << jsonobj::ToJSON(reply);
  // Graph was asked and said 404; nothing of its answer reaches the caller.
  EXPECT_GE(fake_.CountRequests("/v1.0/me/drive/items/gone-1/content"), 1u);
  EXPECT_EQ(jsonobj::ToJSON(reply).find("Graph"), std::string::npos);

  // One log line for the handling, and one system-log row.
  const std::string marker = "[" + rid + "] IPC files.content failed for user user-1: ";
  ASSERT_TRUE(PollUntil([&] { return backend_->process().Stderr().find(marker) != std::string::npos; }, kPollBound))
      << backend_->process().Stderr();
  size_t lines = 0;
  std::string line;
  std::istringstream log(backend_->process().Stderr());
  while (std::getline(log, line)) {
    if (line.find(rid) == std::string::npos) continue;
    ++lines;
    EXPECT_NE(line.find("ERROR"), std::string::npos) << line;
    EXPECT_NE(line.find("Graph API returned 404"), std::string::npos) << line;
  }
  EXPECT_EQ(lines, 1u);
  EXPECT_EQ(Sql("SELECT count(*) FROM system_logs WHERE message = 'Unexpected error handling files.content'"), "1");
  EXPECT_EQ(Sql("SELECT level || '/' || category || '/' || user_id || '/' || json_extract(context, '$.requestId') "
                "|| '/' || json_extract(context, '$.channel') FROM system_logs "
                "WHERE message = 'Unexpected error handling files.content'"),
            "error/system/user-1/" + rid + "/files.content");
}

}  // namespace
}  // namespace nuvra::e2e
