// A Google Drive location end to end over the line protocol: the built
// backend, its worker and its search and embedding servers, with every
// Google address pointed at a local FakeDrive. The location's row is put in
// the database as the connection callback would leave it (sealed tokens);
// from there on everything goes through the channels: picking files, the
// worker's full scan, search, file contents, the Drive access token and
// single-file reindexing. Waits are bounded polls; nothing is timed.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <ctime>
#include <csignal>
#include <map>
#include <string>
#include <vector>

#include "base/base64.h"
#include "e2e/e2e_support.h"
#include "jsonobj/parse.h"
#include "jsonobj/writer.h"
#include "main/backend.h"
#include "storage/fake_drive.h"
#include "storage/seal.h"
#include "testutil/testutil.h"

namespace nuvra::e2e {
namespace {

namespace fs = std::filesystem;
using nuvra::testing::Backend;
using testutil::FakeDriveFile;
using namespace std::chrono_literals;

constexpr const char* kEncryptionKey = "3c1e5a7b9d0f2e4c6a8b0d1f3e5c7a9b2d4f6e8a0c1b3d5f7e9a2c4b6d8f0e1a";
constexpr const char* kClientID = "drive-e2e.apps.example";
constexpr const char* kClientSecret = "drive-e2e-secret";
constexpr const char* kCallback = "http://127.0.0.1:4000/oauth/google/callback";
constexpr auto kPollBound = std::chrono::seconds(120);

std::string Quote(std::string_view s) { return jsonobj::QuoteString(s); }

std::string TextField(const jsonobj::Value& v, const char* key) {
  const jsonobj::Value* f = v.Find(key);
  return f && f->is_string() ? f->string_value() : std::string();
}

int64_t IntField(const jsonobj::Value& v, const char* key) {
  const jsonobj::Value* f = v.Find(key);
  if (!f || f->is_null()) return -1;
  return std::stoll(f->number_text());
}

// "2024-03-05 14:07:09": a stored time, in UTC.
std::string StoredTime(std::chrono::system_clock::time_point t) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &utc);
  return text;
}

class DriveEndToEndTest : public LocalServersTest {
 protected:
  void SetUp() override {
    fake_.SetClient(kClientID, kClientSecret, kCallback);
    StartBackend(true, {std::string("ENCRYPTION_KEY=") + kEncryptionKey,
                        "MEILISEARCH_DATA_PATH=" + (dir_.path() / "meili").string(),
                        "NUVRA_GOOGLE_API_URL=" + fake_.url(),
                        "NUVRA_GOOGLE_ACCOUNTS_URL=" + fake_.url(),
                        "NUVRA_GOOGLE_TOKEN_URL=" + fake_.url(),
                        std::string("GOOGLE_CLIENT_ID=") + kClientID,
                        std::string("GOOGLE_SECRET=") + kClientSecret,
                        std::string("GOOGLE_CALLBACK_URL=") + kCallback});
  }

  // The reply, ok or not.
  jsonobj::Value Ask(std::string_view channel, std::string_view args = "[]") {
    // A generous bound: a reply may carry a 100 MiB file on a busy machine.
    backend_->Send(fmt::format("r{}", ++next_id_), channel, args, Backend::Token());
    const std::string line = backend_->process().ReadLine(kPollBound).value_or("<no reply>");
    auto parsed = jsonobj::ParseValue(line);
    EXPECT_TRUE(parsed.has_value()) << line.substr(0, 2000);
    return parsed ? std::move(*parsed) : jsonobj::Value();
  }
  static bool Ok(const jsonobj::Value& r) { return r.Find("ok") && r.Find("ok")->bool_value(); }
  static const jsonobj::Value& Data(const jsonobj::Value& r) {
    static const jsonobj::Value none;
    const jsonobj::Value* d = r.Find("data");
    return d ? *d : none;
  }
  static std::string Show(const jsonobj::Value& r) { return jsonobj::ToJSON(r).substr(0, 2000); }

  // Runs a statement on the backend's database; the rows' first columns.
  std::vector<std::string> Sql(const std::string& sql, const std::vector<std::string>& params = {}) {
    sqlite3* conn = nullptr;
    std::vector<std::string> out;
    if (sqlite3_open_v2(backend_->db_path().c_str(), &conn, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
      sqlite3_busy_timeout(conn, 10000);
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(conn, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
        for (size_t i = 0; i < params.size(); ++i) {
          sqlite3_bind_text(st, static_cast<int>(i + 1), params[i].c_str(), -1, SQLITE_TRANSIENT);
        }
        int rc;
        while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
          const unsigned char* t = sqlite3_column_text(st, 0);
          out.push_back(t ? reinterpret_cast<const char*>(t) : "NULL");
        }
        EXPECT_EQ(rc, SQLITE_DONE) << sql << ": " << sqlite3_errmsg(conn);
      } else {
        ADD_FAILURE() << sql << ": " << sqlite3_errmsg(conn);
      }
      sqlite3_finalize(st);
    }
    sqlite3_close(conn);
    return out;
  }

  // The Drive row as the connection callback leaves it, with sealed tokens.
  std::string InsertDriveLocation(const std::string& access_token, const std::string& refresh_token,
                                  std::chrono::system_clock::time_point expires) {
    testutil::ScopedEnv key("ENCRYPTION_KEY", kEncryptionKey);
    auto sealed_access = storage::EncryptToken(access_token);
    auto sealed_refresh = storage::EncryptToken(refresh_token);
    EXPECT_TRUE(sealed_access && sealed_refresh);
    const std::vector<std::string> users = Sql("SELECT id FROM users");
    EXPECT_EQ(users.size(), 1u);
    if (users.empty() || !sealed_access || !sealed_refresh) return {};
    Sql("INSERT INTO storage_locations(id, user_id, provider, provider_account_id, access_token_encrypted, "
        "refresh_token_encrypted, token_expires_at, status) VALUES ('drive-1', ?, 'google_drive', "
        "'drive-user@example.com', ?, ?, ?, 'active')",
        {users[0], *sealed_access, *sealed_refresh, StoredTime(expires)});
    return "drive-1";
  }

  // Waits until the location has n completed jobs and none waiting or
  // running; the newest.
  jsonobj::Value WaitForCompletedJobs(const std::string& location, size_t n) {
    jsonobj::Value last;
    const bool done = PollUntil(
        [&] {
          last = Ask("storage.jobs", "[" + Quote(location) + "]");
          if (!Ok(last)) return false;
          size_t completed = 0;
          for (const auto& j : Data(last).items()) {
            const std::string s = TextField(j, "status");
            if (s == "completed") ++completed;
            if (s == "pending" || s == "processing" || s == "running") return false;
          }
          return completed >= n;
        },
        kPollBound);
    EXPECT_TRUE(done) << Show(last);
    return Ok(last) && !Data(last).items().empty() ? Data(last).items().front() : jsonobj::Value();
  }

  // Catalogued files: storage file id -> catalogue id.
  std::map<std::string, std::string> Catalogue() {
    std::map<std::string, std::string> out;
    const std::vector<std::string> rows = Sql("SELECT storage_file_id || '|' || id FROM indexed_files");
    for (const std::string& row : rows) out[row.substr(0, row.find('|'))] = row.substr(row.find('|') + 1);
    return out;
  }

  std::optional<std::string> Content(const std::string& file_id) {
    jsonobj::Value r = Ask("files.content", "[" + Quote(file_id) + "]");
    if (!Ok(r)) {
      ADD_FAILURE() << Show(r);
      return std::nullopt;
    }
    return base::Base64Decode(TextField(Data(r), "buffer"));
  }

  std::string DriveAccessToken(const std::string& location) {
    jsonobj::Value r = Ask("storage.driveAccessToken", "[" + Quote(location) + "]");
    EXPECT_TRUE(Ok(r)) << Show(r);
    return TextField(Data(r), "accessToken");
  }

  testutil::FakeDrive fake_;
};

TEST_F(DriveEndToEndTest, PickedFilesAreIndexedSearchedReadAndReindexed) {
  ASSERT_TRUE(Ok(Ask("storage.list"))) << "the first request creates the user";
  const std::string stored = fake_.IssueAccessToken(1h);
  const std::string refresh = fake_.IssueRefreshToken();
  const std::string location = InsertDriveLocation(stored, refresh, std::chrono::system_clock::now() + 1h);
  ASSERT_FALSE(location.empty());

  // The front end's picker token: the stored one while valid, a renewed
  // one once it has expired (and the renewal is not written back).
  EXPECT_EQ(DriveAccessToken(location), stored);
  EXPECT_EQ(fake_.Grants("refresh_token"), 0);
  Sql("UPDATE storage_locations SET token_expires_at = ? WHERE id = ?",
      {StoredTime(std::chrono::system_clock::now() - 1min), location});
  const std::string renewed = DriveAccessToken(location);
  EXPECT_FALSE(renewed.empty());
  EXPECT_NE(renewed, stored);
  EXPECT_EQ(fake_.Grants("refresh_token"), 1);

  // The picks. Tokens now live 1 s and every download takes 0.4 s, so the
  // job (more downloads than its workers, one after the other) outlives
  // several token lifetimes. A token is renewed at half its life, which must
  // outlast a request's way to the service: the sanitizer's build on a busy
  // machine takes longer than half a second, so there both are four times
  // longer.
#if defined(__SANITIZE_ADDRESS__)
  constexpr auto kTokenLife = 4s;
#else
  constexpr auto kTokenLife = 1s;
#endif
  std::string big(100u << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
  fake_.PutFile({.id = "pick-otter", .name = "otters.txt", .content = "Field notes on quokkaberry foraging otters."});
  fake_.PutFile({.id = "pick-doc", .name = "Plan", .mime_type = testutil::kFakeDriveDocMime,
                 .content = "The plan: sail at dawn."});
  fake_.PutFile({.id = "pick-big", .name = "archive.bin", .mime_type = "application/octet-stream", .content = big});
  fake_.PutFile({.id = "pick-flaky", .name = "flaky.txt", .content = "Sometimes the server is busy."});
  fake_.PutFile({.id = "pick-gone", .name = "gone.txt", .content = "Soon deleted at the source."});
  std::vector<std::string> picks = {"pick-otter", "pick-doc", "pick-big", "pick-flaky", "pick-gone"};
  for (int i = 0; i < 8; ++i) {
    const std::string id = fmt::format("pick-note-{}", i);
    fake_.PutFile({.id = id, .name = fmt::format("note-{}.txt", i), .content = fmt::format("Note number {}.", i)});
    picks.push_back(id);
  }
  fake_.SetTokenLifetime(kTokenLife);
  fake_.SetDelay("/files/pick-note-", std::chrono::duration_cast<std::chrono::milliseconds>(kTokenLife) * 4 / 10);
  const int grants_before = fake_.Grants("refresh_token");

  std::string scopes;
  for (const auto& id : picks) scopes += (scopes.empty() ? "" : ",") + fmt::format(R"({{"id":"{}","name":"{}"}})", id, id);
  jsonobj::Value set = Ask("storage.setDriveFolders", "[" + Quote(location) + ",[" + scopes + "]]");
  ASSERT_TRUE(Ok(set)) << Show(set);
  const jsonobj::Value job = WaitForCompletedJobs(location, 1);
  EXPECT_EQ(IntField(job, "total_files"), static_cast<int64_t>(picks.size())) << Show(job);
  EXPECT_EQ(IntField(job, "failed_files"), 0) << Show(job);
  EXPECT_GE(fake_.Grants("refresh_token") - grants_before, 3) << "the job outlived three token lifetimes";
  fake_.SetDelay("/files/pick-note-", 0ms);

  std::map<std::string, std::string> catalogue = Catalogue();
  for (const auto& id : picks) EXPECT_TRUE(catalogue.contains(id)) << id;
  // Every Drive request named every drive.
  for (const auto& r : fake_.Requests("/files/")) {
    EXPECT_EQ(r.query.count("supportsAllDrives") ? r.query.at("supportsAllDrives") : "", "true") << r.path;
  }

  // Search finds a word of one pick.
  std::string top;
  PollUntil(
      [&] {
        jsonobj::Value r = Ask("search.query", R"(["quokkaberry"])");
        if (!Ok(r) || Data(r).Find("hits") == nullptr || Data(r).Find("hits")->items().empty()) return false;
        top = TextField(Data(r).Find("hits")->items().front(), "id");
        return top == catalogue["pick-otter"];
      },
      kPollBound);
  EXPECT_EQ(top, catalogue["pick-otter"]);

  // Contents: the 100 MiB pick whole, the Doc as its text.
  auto content = Content(catalogue["pick-big"]);
  ASSERT_TRUE(content.has_value());
  EXPECT_TRUE(*content == big) << "size " << content->size();
  EXPECT_EQ(Content(catalogue["pick-doc"]).value_or(""), "The plan: sail at dawn.");

  // Reindexing single files: an edited Doc and a file the service answers
  // 503 for stay catalogued; a file deleted at the source goes.
  fake_.PutFile({.id = "pick-doc", .name = "Plan", .mime_type = testutil::kFakeDriveDocMime,
                 .content = "The plan: sail at noon.", .modified_time = "2025-01-02T03:04:05Z"});
  fake_.FailNext("/files/pick-flaky", 503, -1);
  fake_.DeleteFile("pick-gone");
  size_t jobs = 1;
  for (const char* id : {"pick-doc", "pick-flaky", "pick-gone"}) {
    jsonobj::Value r = Ask("files.reindex", "[" + Quote(catalogue[id]) + "]");
    ASSERT_TRUE(Ok(r)) << id << ": " << Show(r);
    WaitForCompletedJobs(location, ++jobs);
  }
  fake_.FailNext("/files/pick-flaky", 503, 0);
  const std::map<std::string, std::string> after = Catalogue();
  EXPECT_TRUE(after.contains("pick-doc"));
  EXPECT_TRUE(after.contains("pick-flaky"));
  EXPECT_FALSE(after.contains("pick-gone"));
  EXPECT_EQ(after.size(), picks.size() - 1);
}

// A Drive file listed without a modification time is catalogued without
// one: no date in its row, in "files.list" or in its search document, so
// date filters and the recent count pass it by. Its first version, whose
// time cannot be empty, records when it was catalogued.
TEST_F(DriveEndToEndTest, FileWithoutModificationTimeCarriesNoDate) {
  ASSERT_TRUE(Ok(Ask("storage.list"))) << "the first request creates the user";
  const std::string location =
      InsertDriveLocation(fake_.IssueAccessToken(1h), fake_.IssueRefreshToken(), std::chrono::system_clock::now() + 1h);
  ASSERT_FALSE(location.empty());
  fake_.PutFile({.id = "pick-timeless", .name = "timeless.txt", .content = "Quokkaberry jam, undated.",
                 .modified_time = ""});
  fake_.PutFile({.id = "pick-dated", .name = "dated.txt", .content = "Quokkaberry jam, dated.",
                 .modified_time = "2024-05-06T07:08:09.123Z"});
  jsonobj::Value set = Ask("storage.setDriveFolders", "[" + Quote(location) +
                                                          R"(,[{"id":"pick-timeless","name":"timeless.txt"},)"
                                                          R"({"id":"pick-dated","name":"dated.txt"}]])");
  ASSERT_TRUE(Ok(set)) << Show(set);
  const jsonobj::Value job = WaitForCompletedJobs(location, 1);
  EXPECT_EQ(IntField(job, "total_files"), 2) << Show(job);
  EXPECT_EQ(IntField(job, "failed_files"), 0) << Show(job);
  std::map<std::string, std::string> catalogue = Catalogue();
  const std::string timeless = catalogue["pick-timeless"], dated = catalogue["pick-dated"];
  ASSERT_FALSE(timeless.empty());
  ASSERT_FALSE(dated.empty());

  EXPECT_EQ(Sql("SELECT quote(modified_at) FROM indexed_files WHERE id = ?", {timeless}),
            std::vector<std::string>{"NULL"});
  EXPECT_EQ(Sql("SELECT count(*) FROM file_versions WHERE file_id = ? AND modified_at IS NOT NULL", {timeless}),
            std::vector<std::string>{"1"});

  // The listing: no date for the undated file, which a date filter leaves out.
  jsonobj::Value listed = Ask("files.list", "[null,null,null,\"2000\"]");
  ASSERT_TRUE(Ok(listed)) << Show(listed);
  std::map<std::string, jsonobj::Value> by_id;
  for (const auto& f : Data(listed).Find("files")->items()) by_id[TextField(f, "id")] = f;
  ASSERT_TRUE(by_id.contains(timeless) && by_id.contains(dated)) << Show(listed);
  ASSERT_NE(by_id[timeless].Find("modified_at"), nullptr) << Show(listed);
  EXPECT_TRUE(by_id[timeless].Find("modified_at")->is_null()) << Show(listed);
  EXPECT_EQ(TextField(by_id[dated], "modified_at").substr(0, 19), "2024-05-06T07:08:09") << Show(listed);
  jsonobj::Value after = Ask("files.list", "[null,null,null,\"2000\",null,\"2000-01-01\"]");
  ASSERT_TRUE(Ok(after)) << Show(after);
  std::vector<std::string> after_ids;
  for (const auto& f : Data(after).Find("files")->items()) after_ids.push_back(TextField(f, "id"));
  EXPECT_EQ(after_ids, std::vector<std::string>{dated}) << Show(after);

  // Neither file was changed in the last week.
  jsonobj::Value counts = Ask("files.counts");
  ASSERT_TRUE(Ok(counts)) << Show(counts);
  EXPECT_EQ(IntField(Data(counts), "recentCount"), 0) << Show(counts);

  // Search: the undated hit has no date, and a date filter leaves it out.
  auto hits = [&](const std::string& args, std::map<std::string, jsonobj::Value>* out) {
    jsonobj::Value r = Ask("search.query", args);
    if (!Ok(r) || Data(r).Find("hits") == nullptr) return false;
    out->clear();
    for (const auto& h : Data(r).Find("hits")->items()) (*out)[TextField(h, "id")] = h;
    return true;
  };
  std::map<std::string, jsonobj::Value> found;
  EXPECT_TRUE(PollUntil([&] { return hits(R"(["quokkaberry"])", &found) && found.size() == 2; }, kPollBound));
  ASSERT_TRUE(found.contains(timeless));
  ASSERT_NE(found[timeless].Find("modifiedAt"), nullptr);
  EXPECT_TRUE(found[timeless].Find("modifiedAt")->is_null()) << jsonobj::ToJSON(found[timeless]);
  EXPECT_TRUE(found[dated].Find("modifiedAt") && found[dated].Find("modifiedAt")->is_number());
  ASSERT_TRUE(hits(R"(["quokkaberry",null,null,null,null,null,null,null,null,"2000-01-01"])", &found));
  EXPECT_EQ(found.size(), 1u);
  EXPECT_TRUE(found.contains(dated));
}

}  // namespace
}  // namespace nuvra::e2e
