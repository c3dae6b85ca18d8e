// Connecting Google Drive and OneDrive as a new user would, through the
// development server on a free PORT, with the test playing the browser
// against the Drive and Graph stand-ins: the authorization channels, the
// providers' consent, the callback routes and the addresses they send the
// browser on to, the stored rows and sealed tokens, the Drive push channel,
// the picked files indexed, and the Drive webhook's answers and changes.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <vector>

#include "db/time_text.h"
#include "e2e/cloud_connect_support.h"
#include "e2e/e2e_support.h"
#include "jsonobj/parse.h"
#include "main/backend.h"
#include "storage/fake_drive.h"
#include "storage/fake_graph.h"

namespace nuvra::e2e {
namespace {

using nuvra::testing::Backend;
using namespace std::chrono_literals;

constexpr auto kBound = std::chrono::seconds(120);

class DevServerConnectTest : public LocalServersTest {
 protected:
  void Start() {
    port_ = FreeLoopbackPort();
    base_ = fmt::format("http://127.0.0.1:{}", port_);
    drive_.SetClient(kGoogleID, kGoogleSecretValue, base_ + "/storage/locations/google/callback");
    std::vector<std::string> env = ConnectEnv(drive_.url(), graph_.url(), base_);
    env.push_back("HOST=127.0.0.1");
    env.push_back(fmt::format("PORT={}", port_));
    StartBackend(false, env, {"http"});
    ASSERT_TRUE(backend_->process().WaitForStderr(fmt::format("Dev HTTP server listening on 127.0.0.1:{}", port_),
                                                  std::chrono::seconds(60)));
  }

  void TearDown() override {
    if (backend_) backend_->process().Signal(SIGTERM);
    LocalServersTest::TearDown();
  }

  // A request to the development server with the user's bearer token.
  httpclient::Response Rest(const std::string& method, const std::string& path, std::string body = {}) {
    httpclient::HeaderList headers = {{"Authorization", "Bearer " + Backend::Token()}};
    if (!body.empty()) headers.push_back({"Content-Type", "application/json"});
    return Browse(method, base_ + path, std::move(headers), std::move(body));
  }

  httpclient::Response Notify(const std::string& id, const std::string& token, const std::string& state) {
    httpclient::HeaderList headers;
    if (!id.empty()) headers.push_back({"X-Goog-Channel-Id", id});
    if (!token.empty()) headers.push_back({"X-Goog-Channel-Token", token});
    headers.push_back({"X-Goog-Resource-State", state});
    return Browse("POST", base_ + "/webhooks/google-drive", std::move(headers));
  }

  std::string One(const std::string& sql) {
    const std::string rows = QueryRows(backend_->db_path(), sql);
    return rows.empty() ? rows : rows.substr(0, rows.size() - 1);
  }

  // Requests of the changes list itself (not its start token).
  size_t ChangeListReads() {
    size_t n = 0;
    for (const auto& r : drive_.Requests("/changes")) n += r.path == "/drive/v3/changes";
    return n;
  }

  testutil::FakeDrive drive_;
  testutil::FakeGraph graph_;
  int port_ = 0;
  std::string base_;
};

TEST_F(DevServerConnectTest, ANewUserConnectsGoogleDriveAndItsChangesArrive) {
  drive_.SetAccountEmail("new.user@example.com");
  drive_.PutFile({.id = "pick-1", .name = "notes.txt", .content = "alpha beta gamma"});
  drive_.PutFile({.id = "pick-2", .name = "plan.txt", .content = "delta epsilon"});
  Start();

  // "storage.googleAuthUrl" through its route.
  auto authorize = Rest("POST", "/storage/locations/google/authorize", R"({"client":"electron"})");
  ASSERT_EQ(authorize.status, 201) << authorize.body;
  auto reply = jsonobj::ParseValue(authorize.body);
  ASSERT_TRUE(reply && reply->Find("url"));
  const std::string url = reply->Find("url")->string_value();
  ASSERT_TRUE(url.starts_with(drive_.url() + "/o/oauth2/v2/auth?")) << url;
  EXPECT_EQ(QueryValue(url, "client_id"), kGoogleID);
  EXPECT_EQ(QueryValue(url, "redirect_uri"), base_ + "/storage/locations/google/callback");
  EXPECT_EQ(QueryValue(url, "scope"), "https://www.googleapis.com/auth/drive.file");
  EXPECT_EQ(QueryValue(url, "access_type"), "offline");
  EXPECT_EQ(QueryValue(url, "prompt"), "consent");
  EXPECT_EQ(QueryValue(url, "response_type"), "code");

  // The browser follows it: Google consents and sends it to our callback,
  // which sends it on to the app.
  const std::string back = Location(Browse("GET", url));
  ASSERT_TRUE(back.starts_with(base_ + "/storage/locations/google/callback?")) << back;
  auto done = Browse("GET", back);
  EXPECT_EQ(done.status, 302);
  EXPECT_EQ(Location(done), "tovk://drive-connect-callback?status=success");

  // "storage.list" shows the new location with the account's address.
  auto list = Rest("GET", "/storage/locations");
  ASSERT_EQ(list.status, 200);
  auto locations = jsonobj::ParseValue(list.body);
  ASSERT_TRUE(locations && locations->is_array() && locations->items().size() == 1u) << list.body;
  const jsonobj::Value& location = locations->items()[0];
  EXPECT_EQ(location.Find("provider")->string_value(), "google_drive");
  EXPECT_EQ(location.Find("provider_account_id")->string_value(), "new.user@example.com");
  const std::string id = location.Find("id")->string_value();

  // The sealed tokens open to what Google granted.
  const std::string access = OpenSealed(One("SELECT access_token_encrypted FROM storage_locations"));
  EXPECT_FALSE(OpenSealed(One("SELECT refresh_token_encrypted FROM storage_locations")).empty());
  auto about = drive_.Requests("/about");
  ASSERT_FALSE(about.empty());
  EXPECT_EQ(about[0].authorization, "Bearer " + access);
  EXPECT_EQ(drive_.Grants("authorization_code"), 1);
  EXPECT_EQ(list.body.find(access), std::string::npos);

  // The watch opened one push channel, to our webhook.
  ASSERT_TRUE(PollUntil([&] { return One("SELECT webhook_id IS NOT NULL FROM storage_locations") == "1"; }, kBound));
  auto channels = drive_.Requests("/changes/watch");
  ASSERT_EQ(channels.size(), 1u);
  EXPECT_NE(channels[0].body.find(base_ + "/webhooks/google-drive"), std::string::npos) << channels[0].body;

  // Picking files indexes them.
  auto picked = Rest("PATCH", "/storage/locations/" + id + "/drive-folder",
                     R"({"scopes":[{"id":"pick-1","name":"notes.txt"},{"id":"pick-2","name":"plan.txt"}]})");
  EXPECT_EQ(picked.status, 200) << picked.body;
  ASSERT_TRUE(PollUntil([&] { return One("SELECT count(*) FROM indexed_files") == "2"; }, kBound))
      << One("SELECT status || ' ' || json(error_log) FROM indexing_jobs");

  // Google's notifications: "sync" opens the channel and reads nothing.
  const std::string channel = One("SELECT webhook_id FROM storage_locations");
  const std::string token = One("SELECT webhook_channel_token FROM storage_locations");
  const size_t reads = ChangeListReads();
  auto sync = Notify(channel, token, "sync");
  EXPECT_EQ(sync.status, 200);
  EXPECT_EQ(sync.body, R"({"ok":true})");
  EXPECT_EQ(ChangeListReads(), reads);

  // A change: the change list is read before the answer, and the changed
  // file becomes an incremental task after the quiet period.
  drive_.PutFile({.id = "pick-1", .name = "notes.txt", .content = "alpha beta gamma zeta",
                  .modified_time = "2025-01-01T00:00:00.000Z"});
  auto change = Notify(channel, token, "change");
  EXPECT_EQ(change.status, 200);
  EXPECT_EQ(change.body, R"({"ok":true})");
  EXPECT_GT(ChangeListReads(), reads);
  EXPECT_TRUE(PollUntil(
      [&] {
        return One("SELECT count(*) FROM indexing_jobs WHERE job_type = 'incremental'") != "0" ||
               One("SELECT count(*) FROM queued_tasks WHERE json_extract(payload, '$.mode') = 'incremental'") != "0";
      },
      kBound));

  // Refused notifications, in the development server's error body.
  sqlite3* conn = nullptr;
  ASSERT_EQ(sqlite3_open(backend_->db_path().c_str(), &conn), SQLITE_OK);
  sqlite3_busy_timeout(conn, 10000);
  ASSERT_EQ(sqlite3_exec(conn,
                         "INSERT INTO storage_locations(id, user_id, provider, provider_account_id, webhook_id) "
                         "SELECT 'no-token', user_id, 'google_drive', 'x@example.com', 'chan-null' "
                         "FROM storage_locations LIMIT 1",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(conn);
  struct Case {
    const char* name;
    std::string id, token;
    std::string message;
  };
  const Case cases[] = {
      {"wrong token", channel, token + "x", "Unknown channel"},
      {"no token", channel, "", "Unknown channel"},
      {"empty token against a NULL one", "chan-null", "", "Unknown channel"},
      {"unknown channel", "chan-unknown", token, "Unknown channel"},
      {"missing id", "", token, "Missing channel id"},
  };
  for (const Case& c : cases) {
    auto refused = Notify(c.id, c.token, "change");
    EXPECT_EQ(refused.status, 404) << c.name;
    EXPECT_EQ(nuvra::testing::WithoutRequestID(refused.body),
              R"({"message":")" + c.message + R"(","requestId":"R","statusCode":404})")
        << c.name;
  }
}

TEST_F(DevServerConnectTest, ANewUserConnectsOneDrive) {
  graph_.SetProfile("od.user@example.com", "od.principal@example.com");
  graph_.SetIssuedLifetime(1h, 3600);
  Start();

  auto authorize = Rest("POST", "/storage/locations/onedrive/authorize", R"({"client":"electron"})");
  ASSERT_EQ(authorize.status, 201) << authorize.body;
  const std::string url = jsonobj::ParseValue(authorize.body)->Find("url")->string_value();
  ASSERT_TRUE(url.starts_with(graph_.url() + "/common/oauth2/v2.0/authorize?")) << url;
  std::vector<std::string> keys;
  for (auto& [k, v] : Query(url)) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"client_id", "response_type", "redirect_uri", "response_mode", "scope",
                                            "state", "prompt"}));
  EXPECT_EQ(QueryValue(url, "scope"), "User.Read Files.Read offline_access");
  EXPECT_EQ(QueryValue(url, "redirect_uri"), base_ + "/storage/locations/onedrive/callback");

  // The identity platform sends the browser back with a code and the state.
  graph_.AddAuthorizationCode("M.code-e2e");
  const std::string callback = base_ + "/storage/locations/onedrive/callback?code=M.code-e2e&state=" +
                               QueryValue(url, "state");
  const auto before = std::chrono::system_clock::now();
  auto done = Browse("GET", callback);
  const auto after = std::chrono::system_clock::now();
  EXPECT_EQ(done.status, 302);
  EXPECT_EQ(Location(done), "tovk://onedrive-connect-callback?status=success");

  EXPECT_EQ(One("SELECT provider || ' ' || provider_account_id FROM storage_locations"),
            "onedrive od.user@example.com");
  // The token's expiry is the moment of the exchange plus its lifetime.
  auto expires = db::ParseTime(One("SELECT token_expires_at FROM storage_locations"));
  ASSERT_TRUE(expires.has_value());
  EXPECT_GE(*expires, std::chrono::time_point_cast<std::chrono::microseconds>(before + 3600s - 1s));
  EXPECT_LE(*expires, std::chrono::time_point_cast<std::chrono::microseconds>(after + 3600s + 1s));
  EXPECT_FALSE(OpenSealed(One("SELECT access_token_encrypted FROM storage_locations")).empty());

  // A folder choice queues the location's scan at once.
  const std::string id = One("SELECT id FROM storage_locations");
  auto picked = Rest("PATCH", "/storage/locations/" + id + "/drive-folder", R"({"scopes":[{"id":"F1","name":"Docs"}]})");
  EXPECT_EQ(picked.status, 200) << picked.body;
  EXPECT_NE(picked.body.find("taskId"), std::string::npos) << picked.body;

  // The same callback again: the code is spent, so the failure address,
  // and a refused state is the fixed 400 page.
  auto again = Browse("GET", callback);
  EXPECT_EQ(again.status, 302);
  EXPECT_TRUE(Location(again).starts_with("tovk://onedrive-connect-callback?status=error&message=Microsoft%20token%20exchange%20failed"))
      << Location(again);
  auto forged = Browse("GET", base_ + "/storage/locations/onedrive/callback?code=M.x&state=abc.def");
  EXPECT_EQ(forged.status, 400);
  EXPECT_EQ(std::string(forged.Header("Content-Type").value_or("")), "text/plain");
  EXPECT_EQ(forged.body, "This connection request is invalid or has expired. Please try connecting again.");
  EXPECT_EQ(One("SELECT count(*) FROM storage_locations"), "1");
  EXPECT_EQ(graph_.code_grants(), 1);
}

}  // namespace
}  // namespace nuvra::e2e
