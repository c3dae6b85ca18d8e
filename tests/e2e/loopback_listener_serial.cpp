// The line-protocol mode's loopback listener on its fixed address
// 127.0.0.1:4000, as a new user connecting Google Drive meets it: the
// authorization channel over the line protocol, Google's consent, the
// callback route and the address it sends the browser on to, the new row in
// "storage.list", and the Drive webhook's answers in the listener's body.
// Runs alone (RUN_SERIAL): every line-protocol backend tries this port.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/base64.h"
#include "e2e/cloud_connect_support.h"
#include "e2e/e2e_support.h"
#include "jsonobj/parse.h"
#include "storage/fake_drive.h"

namespace nuvra::e2e {
namespace {

constexpr const char* kListener = "http://127.0.0.1:4000";

class LoopbackListenerTest : public LocalServersTest {};

// Whether 127.0.0.1:4000 can be bound now.
bool ListenerPortFree() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(4000);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return free;
}

TEST_F(LoopbackListenerTest, ANewUserConnectsGoogleDriveThroughTheListener) {
  testutil::FakeDrive drive;
  drive.SetClient(kGoogleID, kGoogleSecretValue, std::string(kListener) + "/storage/locations/google/callback");
  drive.SetAccountEmail("listener.user@example.com");
  // A backend of another test run on this machine may hold the fixed port
  // for a while: start again once it is free, until ours binds it.
  bool bound = false;
  for (int attempt = 0; attempt < 30 && !bound; ++attempt) {
    if (backend_) {
      backend_->process().CloseStdin();
      if (!backend_->process().Wait(std::chrono::seconds(30))) backend_->process().Signal(SIGKILL);
      backend_.reset();
      PollUntil([] { return ListenerPortFree(); }, std::chrono::seconds(20), std::chrono::milliseconds(100));
    }
    StartBackend(false, ConnectEnv(drive.url(), "http://127.0.0.1:9", kListener));
    // The listener logs whether it bound.
    ASSERT_TRUE(PollUntil(
        [&] { return backend_->process().Stderr().find("Loopback HTTP listener") != std::string::npos; },
        std::chrono::seconds(60)));
    bound = backend_->process().Stderr().find("Loopback HTTP listener bound to 127.0.0.1:4000") != std::string::npos;
  }
  ASSERT_TRUE(bound) << "another program holds 127.0.0.1:4000";

  // "Electron" is not the desktop client: its state names "web".
  const jsonobj::Value web = Ask("storage.oneDriveAuthUrl", R"(["Electron"])");
  const std::string web_state = QueryValue(web.Find("data")->Find("url")->string_value(), "state");
  EXPECT_NE(base::Base64URLDecode(web_state.substr(0, web_state.find('.')))
                .value_or("")
                .find(R"("client":"web")"),
            std::string::npos);

  const jsonobj::Value reply = Ask("storage.googleAuthUrl", R"(["electron"])");
  const std::string url = reply.Find("data")->Find("url")->string_value();
  ASSERT_TRUE(url.starts_with(drive.url() + "/o/oauth2/v2/auth?")) << url;
  const std::string back = Location(Browse("GET", url));
  ASSERT_TRUE(back.starts_with(std::string(kListener) + "/storage/locations/google/callback?")) << back;
  auto done = Browse("GET", back);
  EXPECT_EQ(done.status, 302);
  EXPECT_EQ(Location(done), "tovk://drive-connect-callback?status=success");

  const jsonobj::Value list = Ask("storage.list");
  ASSERT_EQ(list.Find("data")->items().size(), 1u);
  const jsonobj::Value& row = list.Find("data")->items()[0];
  EXPECT_EQ(row.Find("provider")->string_value(), "google_drive");
  EXPECT_EQ(row.Find("provider_account_id")->string_value(), "listener.user@example.com");

  // A refused state: the fixed page, nothing stored.
  auto refused = Browse("GET", std::string(kListener) + "/storage/locations/google/callback?code=x&state=abc.");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "This connection request is invalid or has expired. Please try connecting again.");

  // The webhook: the channel the watch stored, then refusals in the
  // listener's body.
  ASSERT_TRUE(PollUntil(
      [&] { return QueryRows(backend_->db_path(), "SELECT webhook_id IS NOT NULL FROM storage_locations") == "1\n"; },
      std::chrono::seconds(60)));
  std::string channel = QueryRows(backend_->db_path(), "SELECT webhook_id FROM storage_locations");
  std::string token = QueryRows(backend_->db_path(), "SELECT webhook_channel_token FROM storage_locations");
  channel.pop_back();
  token.pop_back();
  struct Case {
    const char* name;
    std::string id, token, state;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"sync", channel, token, "sync", 200, R"({"ok":true})"},
      {"wrong token", channel, "nope", "change", 404,
       R"({"statusCode":404,"message":"Unknown channel","error":"Not Found"})"},
      {"empty token", channel, "", "change", 404, R"({"statusCode":404,"message":"Unknown channel","error":"Not Found"})"},
      {"missing id", "", token, "change", 404,
       R"({"statusCode":404,"message":"Missing channel id","error":"Not Found"})"},
  };
  for (const Case& c : cases) {
    httpclient::HeaderList headers = {{"X-Goog-Resource-State", c.state}};
    if (!c.id.empty()) headers.push_back({"X-Goog-Channel-Id", c.id});
    if (!c.token.empty()) headers.push_back({"X-Goog-Channel-Token", c.token});
    auto answer = Browse("POST", std::string(kListener) + "/webhooks/google-drive", headers);
    EXPECT_EQ(answer.status, c.status) << c.name;
    EXPECT_EQ(answer.body, c.body) << c.name;
  }
  // Nothing else is served here.
  EXPECT_EQ(Browse("GET", std::string(kListener) + "/storage/locations").status, 404);
}

}  // namespace
}  // namespace nuvra::e2e
