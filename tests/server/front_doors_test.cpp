// Both front doors over the wire on ephemeral loopback ports, with a channel
// table whose rows record what they receive.
#include "server/front_doors.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <re2/re2.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "apperr/http_error.h"
#include "core/app.h"
#include "httpclient/client.h"
#include "ipc/api_app.h"
#include "ipc/channel_table.h"

namespace nuvra::server {
namespace {

using testing::ApiApp;

// ---- the recording channel table ----

struct Recorded {
  std::string channel;
  std::string args;  // the raw arguments as one JSON list
  std::string token;
};

enum class Outcome { kEcho, kVoid, kPlainError, kListError };

struct Recorder {
  std::mutex mu;
  std::vector<Recorded> calls;
  std::map<std::string, Outcome, std::less<>> outcomes;

  void Reset() {
    std::lock_guard lock(mu);
    calls.clear();
    outcomes.clear();
  }
  std::vector<Recorded> Take() {
    std::lock_guard lock(mu);
    return std::exchange(calls, {});
  }
};

Recorder& Rec() {
  static Recorder r;
  return r;
}

template <size_t I>
Result<ipc::Data> RecordRow(const ipc::RowCall& c) {
  const std::string_view channel = ipc::DefaultChannels().channels()[I].name;
  std::string args = "[";
  for (size_t i = 0; i < c.args.size(); ++i) args += (i ? "," : "") + std::string(c.args.raw(i));
  args += "]";
  Outcome outcome = Outcome::kEcho;
  {
    std::lock_guard lock(Rec().mu);
    Rec().calls.push_back({std::string(channel), args, c.request.token});
    if (auto it = Rec().outcomes.find(channel); it != Rec().outcomes.end()) outcome = it->second;
  }
  switch (outcome) {
    case Outcome::kVoid:
      return ipc::Data::Void();
    case Outcome::kPlainError:
      return Fail(Error("disk on fire"));
    case Outcome::kListError:
      return Fail(apperr::BadRequestList({"name is empty", "size is negative"}));
    case Outcome::kEcho:
      break;
  }
  return ipc::Of(std::string(channel));
}

template <size_t... I>
const ipc::ChannelTable& MakeRecordingTable(std::index_sequence<I...>) {
  static const ipc::RowFn rows[] = {&RecordRow<I>...};
  const auto& channels = ipc::DefaultChannels().channels();
  if (channels.size() > sizeof...(I)) throw std::logic_error("recording table too small");
  std::vector<ipc::Channel> out;
  for (size_t i = 0; i < channels.size(); ++i) out.push_back({channels[i].name, channels[i].kinds, rows[i]});
  static const ipc::ChannelTable table(std::move(out));
  return table;
}

const ipc::ChannelTable& RecordingTable() { return MakeRecordingTable(std::make_index_sequence<64>()); }

// ---- wire helpers ----

// A loopback port nothing listens on.
std::string ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return std::to_string(ntohs(addr.sin_port));
}

// Sends head (and then body_bytes zero bytes from another thread) on one
// connection and returns the first answer, header and body, as sent (the
// header only for a HEAD request).
std::string RawExchange(uint16_t port, const std::string& head, size_t body_bytes = 0) {
  const bool header_only = head.starts_with("HEAD ");
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return "<connect failed>";
  ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  std::thread sender([fd, body_bytes] {
    const std::string chunk(1 << 20, '\0');
    size_t left = body_bytes;
    while (left > 0) {
      const ssize_t n = ::send(fd, chunk.data(), std::min(left, chunk.size()), MSG_NOSIGNAL);
      if (n <= 0) break;
      left -= static_cast<size_t>(n);
    }
  });
  std::string in;
  char buf[4096];
  while (true) {
    const size_t end = in.find("\r\n\r\n");
    if (end != std::string::npos && header_only) break;
    if (end != std::string::npos) {
      std::string length;
      if (RE2::PartialMatch(in.substr(0, end), "(?i)content-length: (\\d+)", &length) &&
          in.size() >= end + 4 + std::stoul(length)) {
        break;
      }
    }
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
  }
  ::shutdown(fd, SHUT_RDWR);
  sender.join();
  ::close(fd);
  return in;
}

// The request id of a development-style error body replaced by "R".
std::string MaskRequestID(const std::string& body) {
  std::string out = body;
  RE2::GlobalReplace(&out, R"("requestId":"[0-9a-f-]{36}")", R"("requestId":"R")");
  return out;
}

// ---- the fixture ----

class FrontDoorsTest : public ::testing::Test {
 protected:
  FrontDoorsTest() { Rec().Reset(); }

  void SetUp() override {
    CallbackServices callbacks = DefaultCallbacks(api_.app());
    callbacks.google = [this](const base::Context&, const std::string& code, const std::string& state,
                              const std::string& error) {
      std::lock_guard lock(mu_);
      callback_args_ = code + "|" + state + "|" + error;
      if (code == "good") return CallbackResult{"http://localhost:3000/done?x=1", 0, ""};
      return CallbackResult{"", 400, "Sign-in failed: " + error};
    };
    callbacks.drive_webhook = [this](const base::Context&, const std::string& id, const std::string& token,
                                     const std::string& state) -> Result<bool> {
      {
        std::lock_guard lock(mu_);
        callback_args_ = id + "|" + token + "|" + state;
      }
      if (token == "boom") return Fail(Error("webhook store down"));
      if (token == "denied") return Fail(apperr::Forbidden("Invalid channel token"));
      return state == "sync";
    };
    dev_ = DevServer(api_.app(), api_.dispatcher(), {"127.0.0.1", "0", callbacks});
    ASSERT_NE(dev_, nullptr);
    listener_ = Listen(api_.app(), {"127.0.0.1", 0, callbacks});
    ASSERT_NE(listener_, nullptr);
  }

  httpclient::Response Do(uint16_t port, std::string method, std::string target, std::string body = {},
                          httpclient::HeaderList headers = {}) {
    httpclient::Request r;
    r.method = std::move(method);
    r.url = "http://127.0.0.1:" + std::to_string(port) + target;
    r.body = std::move(body);
    r.headers = std::move(headers);
    r.timeout = std::chrono::seconds(60);
    auto response = httpclient::Do(base::Context::Background(), r);
    EXPECT_TRUE(response) << (response ? "" : response.error().message());
    return response ? *response : httpclient::Response{};
  }
  httpclient::Response Dev(std::string method, std::string target, std::string body = {},
                           httpclient::HeaderList headers = {{"Authorization", "Bearer " + ApiApp::UserToken()}}) {
    return Do(dev_->port(), std::move(method), std::move(target), std::move(body), std::move(headers));
  }

  std::string SystemLogRows() {
    return api_.Query(R"(SELECT ifnull(group_concat("message" || '|' || json_extract("context", '$.requestId'), ';'), '')
                         FROM "system_logs")");
  }
  void Exec(const std::string& sql, const db::Params& params) {
    auto r = api_.app().db.Exec(api_.app().ctx, sql, params);
    ASSERT_TRUE(r) << r.error().message();
  }

  std::string closed_port_ = ClosedPort();
  testutil::ScopedEnv meili_{"MEILISEARCH_URL", "http://127.0.0.1:" + closed_port_};
  testutil::ScopedEnv team_{"TOVK_TEAM_FEATURES", "1"};
  testutil::ScopedEnv cors_{"CORS_ALLOWED_ORIGINS", "http://allowed.test,http://also.test"};
  ApiApp api_{&RecordingTable()};
  std::mutex mu_;
  std::string callback_args_;
  std::unique_ptr<http::Server> dev_;
  std::unique_ptr<http::Server> listener_;
};

// ---- the loopback listener ----

TEST_F(FrontDoorsTest, ListenerAnswersEverythingElseWithTheFixedNotFound) {
  const std::string want =
      "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\n.*Content-Length: 60\r\n\r\n"
      R"(\{"error":"Not Found","message":"Not found","statusCode":404\})";
  for (const char* request : {"GET /files HTTP/1.1\r\nHost: x\r\n\r\n",
                              "POST /storage/locations/google/callback HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n",
                              "DELETE /webhooks/google-drive HTTP/1.1\r\nHost: x\r\n\r\n",
                              "GET / HTTP/1.1\r\nHost: x\r\n\r\n",
                              "GET /auth/me HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer x\r\n\r\n"}) {
    const std::string answer = RawExchange(listener_->port(), request);
    EXPECT_TRUE(RE2::FullMatch(answer, RE2("(?s)" + want))) << request << "\n" << answer;
    EXPECT_EQ(answer.find("Access-Control"), std::string::npos);
  }
  EXPECT_TRUE(Rec().Take().empty());
}

TEST_F(FrontDoorsTest, CallbackRoutesOnBothServers) {
  for (uint16_t port : {listener_->port(), dev_->port()}) {
    auto redirect = Do(port, "GET", "/storage/locations/google/callback?code=good&state=s%201&code=2");
    EXPECT_EQ(redirect.status, 302);
    EXPECT_EQ(redirect.Header("Location").value_or(""), "http://localhost:3000/done?x=1");
    EXPECT_EQ(redirect.body, "");
    EXPECT_EQ(callback_args_, "good|s 1|");

    auto page = Do(port, "GET", "/storage/locations/google/callback?error=access_denied");
    EXPECT_EQ(page.status, 400);
    EXPECT_EQ(page.Header("Content-Type").value_or(""), "text/plain");
    EXPECT_EQ(page.body, "Sign-in failed: access_denied");
    EXPECT_EQ(callback_args_, "||access_denied");

    auto ok = Do(port, "POST", "/webhooks/google-drive", "",
                 {{"X-Goog-Channel-Id", "c1"}, {"X-Goog-Channel-Token", "t"}, {"X-Goog-Resource-State", "sync"}});
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, R"({"ok":true})");
    EXPECT_EQ(callback_args_, "c1|t|sync");

    // The container's OneDrive connection: a callback without a state is the
    // fixed refusal, and nothing is exchanged.
    auto onedrive = Do(port, "GET", "/storage/locations/onedrive/callback?code=x");
    EXPECT_EQ(onedrive.status, 400);
    EXPECT_EQ(onedrive.Header("Content-Type").value_or(""), "text/plain");
    EXPECT_EQ(onedrive.body, "This connection request is invalid or has expired. Please try connecting again.");
    // The terminal is there, and asks a plain request for an upgrade.
    EXPECT_EQ(Do(port, "GET", "/terminal").status, 426);
  }
}

TEST_F(FrontDoorsTest, WebhookErrorStyles) {
  const httpclient::HeaderList denied = {{"X-Goog-Channel-Token", "denied"}};
  auto listener = Do(listener_->port(), "POST", "/webhooks/google-drive", "", denied);
  EXPECT_EQ(listener.status, 403);
  EXPECT_EQ(listener.body, R"({"statusCode":403,"message":"Invalid channel token","error":"Forbidden"})");
  auto dev = Do(dev_->port(), "POST", "/webhooks/google-drive", "", denied);
  EXPECT_EQ(dev.status, 403);
  EXPECT_EQ(MaskRequestID(dev.body), R"({"message":"Invalid channel token","requestId":"R","statusCode":403})");

  // An unexpected error: 500 on both, and no system-log row since no user is known.
  const httpclient::HeaderList boom = {{"X-Goog-Channel-Token", "boom"}};
  EXPECT_EQ(Do(listener_->port(), "POST", "/webhooks/google-drive", "", boom).body,
            R"({"statusCode":500,"message":"Internal server error","error":"Internal Server Error"})");
  EXPECT_EQ(MaskRequestID(Do(dev_->port(), "POST", "/webhooks/google-drive", "", boom).body),
            R"({"message":"Internal server error","requestId":"R","statusCode":500})");
  EXPECT_EQ(SystemLogRows(), "");
}

// ---- the development server: authentication, limits, CORS ----

TEST_F(FrontDoorsTest, BearerTable) {
  struct Case {
    std::string header;
    int want;
  };
  const std::string token = ApiApp::UserToken();
  const Case cases[] = {{"Bearer ", 401},           {"Basic x", 401},
                        {"bearer  abc ", 401},      {"Bearer " + token + "x", 401},
                        {"bearer  " + token + " ", 200}, {"BEARER " + token, 200}};
  for (const Case& c : cases) {
    auto r = Dev("GET", "/auth/me", "", {{"Authorization", c.header}});
    EXPECT_EQ(r.status, c.want) << c.header;
    if (c.want == 401) {
      EXPECT_EQ(MaskRequestID(r.body), R"({"message":"Unauthorized","requestId":"R","statusCode":401})");
    } else {
      EXPECT_EQ(r.body, R"({"id":"user-1","email":"one@example.com"})");
    }
  }
  EXPECT_EQ(Dev("GET", "/settings", "", {}).status, 401);
  EXPECT_TRUE(Rec().Take().empty());
  EXPECT_EQ(SystemLogRows(), "");
}

TEST_F(FrontDoorsTest, OversizedBodyRefusedBeforeAuthentication) {
  const std::string answer = RawExchange(
      dev_->port(), "POST /settings HTTP/1.1\r\nHost: x\r\nContent-Length: 104857601\r\nContent-Type: application/json\r\n\r\n");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 413 ")) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\n" R"({"statusCode":413,"message":"Payload Too Large","maxSize":"100MB"})"))
      << answer;
  EXPECT_NE(answer.find("X-Content-Type-Options: nosniff"), std::string::npos);

  // Exactly at the limit, and a GET above it, go on to authentication.
  const std::string at_limit =
      RawExchange(dev_->port(), "PATCH /settings HTTP/1.1\r\nHost: x\r\nContent-Length: 104857600\r\n\r\n", 104857600);
  EXPECT_TRUE(at_limit.starts_with("HTTP/1.1 401 ")) << at_limit.substr(0, 200);
  const std::string get =
      RawExchange(dev_->port(), "GET /settings HTTP/1.1\r\nHost: x\r\nContent-Length: 104857601\r\n\r\n", 104857601);
  EXPECT_TRUE(get.starts_with("HTTP/1.1 401 ")) << get.substr(0, 200);
  EXPECT_TRUE(Rec().Take().empty());
}

TEST_F(FrontDoorsTest, CorsPreflightsAndOrigins) {
  auto allowed = Dev("OPTIONS", "/settings", "",
                     {{"Origin", "http://also.test"}, {"Access-Control-Request-Headers", "authorization,content-type"}});
  EXPECT_EQ(allowed.status, 204);
  EXPECT_EQ(allowed.body, "");
  EXPECT_EQ(allowed.Header("Access-Control-Allow-Origin").value_or("<none>"), "http://also.test");
  EXPECT_EQ(allowed.Header("Access-Control-Allow-Methods").value_or(""), "GET,HEAD,PUT,PATCH,POST,DELETE");
  EXPECT_EQ(allowed.Header("Access-Control-Allow-Headers").value_or(""), "authorization,content-type");
  EXPECT_EQ(allowed.Header("Vary").value_or(""), "Origin");

  auto refused = Dev("OPTIONS", "/anything/at/all", "", {{"Origin", "http://evil.test"}});
  EXPECT_EQ(refused.status, 204);
  EXPECT_EQ(refused.Header("Access-Control-Allow-Methods").value_or(""), "GET,HEAD,PUT,PATCH,POST,DELETE");
  EXPECT_FALSE(refused.Header("Access-Control-Allow-Origin"));
  EXPECT_FALSE(refused.Header("Access-Control-Allow-Headers"));

  // Items are compared exactly: no trimming, no prefix match.
  auto get = Dev("GET", "/settings", "",
                 {{"Authorization", "Bearer " + ApiApp::UserToken()}, {"Origin", "http://allowed.test"}});
  EXPECT_EQ(get.Header("Access-Control-Allow-Origin").value_or(""), "http://allowed.test");
  EXPECT_EQ(get.Header("X-Content-Type-Options").value_or(""), "nosniff");
  auto near = Dev("GET", "/", "", {{"Origin", "http://allowed.test/"}});
  EXPECT_FALSE(near.Header("Access-Control-Allow-Origin"));
  EXPECT_TRUE(Rec().Take().size() == 1);
}

// ---- the development server: the channel routes ----

TEST_F(FrontDoorsTest, EveryRouteReachesItsChannelWithItsArguments) {
  struct Case {
    const char* method;
    const char* target;
    const char* body;
    const char* channel;
    const char* args;
    int status;
  };
  const std::string nulls10 = "null,null,null,null,null,null,null,null,null,null";
  const std::string search_args = "[\"\"," + nulls10 + "]";
  const Case cases[] = {
      {"GET", "/settings", "", "settings.get", "[]", 200},
      {"PATCH", "/settings", R"({"b": 1, "a": true})", "settings.update", R"([{"a":true,"b":1}])", 200},
      {"GET", "/system-logs?limit=5", "", "systemLogs.list", R"(["5"])", 200},
      {"GET", "/system/resources", "", "system.resources", "[]", 200},
      {"GET", "/experimental", "", "experimental.status", "[]", 200},
      {"PUT", "/experimental", R"({"chunk-dedup":true})", "experimental.set", R"([{"chunk-dedup":true}])", 200},
      {"GET", "/team/shares", "", "team.shares.list", "[]", 200},
      {"PUT", "/team/shares", R"({"shares":[{"a":1}]})", "team.shares.set", R"([[{"a":1}]])", 200},
      {"POST", "/team/publish", "", "team.publish", "[]", 201},
      {"GET", "/team/search?q=x", "", "team.search", R"(["x",null])", 200},
      {"POST", "/team/cloud", R"({"method":"GET","path":"/p","body":{"k":1}})", "team.cloud",
       R"(["GET","/p",{"k":1}])", 201},
      {"POST", "/storage/locations/google/authorize", R"({"client":"web"})", "storage.googleAuthUrl", R"(["web"])",
       201},
      {"POST", "/storage/locations/onedrive/authorize", "", "storage.oneDriveAuthUrl", "[null]", 201},
      {"GET", "/storage/locations/removable-volumes", "", "storage.removableVolumes", "[]", 200},
      {"POST", "/storage/locations", R"({"rootPath":"/r","provider":"local"})", "storage.connect",
       R"([{"provider":"local","rootPath":"/r"}])", 201},
      {"POST", "/storage/locations/ssh/test", R"({"host":"h"})", "storage.testSshConnection", R"([{"host":"h"}])",
       201},
      {"POST", "/storage/locations/ssh/list-dir", R"({"path":"/home","host":"h"})", "storage.listSshDirectory",
       R"([{"host":"h"},"/home"])", 201},
      {"POST", "/storage/locations/estimate", R"({"rootPath":"/r"})", "storage.estimate", R"(["/r"])", 201},
      {"GET", "/storage/locations", "", "storage.list", "[]", 200},
      {"GET", "/storage/locations/jobs?ids=a,,b", "", "storage.jobsBatch", R"([["a","b"]])", 200},
      {"GET", "/storage/locations/L1/jobs", "", "storage.jobs", R"(["L1"])", 200},
      {"POST", "/storage/locations/reindex-all", "", "storage.reindexAll", "[]", 201},
      {"POST", "/storage/locations/reindex-all-with-ai", "", "storage.reindexAllWithAI", "[]", 201},
      {"POST", "/storage/locations/L1/eject", "", "storage.eject", R"(["L1"])", 201},
      {"POST", "/storage/locations/L1/reindex", "", "storage.reindex", R"(["L1"])", 201},
      {"GET", "/storage/locations/L1/drive-token", "", "storage.driveAccessToken", R"(["L1"])", 200},
      {"GET", "/storage/locations/L1/onedrive-folders?parentId=P", "", "storage.oneDriveFolders", R"(["L1","P"])",
       200},
      {"PATCH", "/storage/locations/L1/drive-folder", R"({"scopes": null})", "storage.setDriveFolders",
       R"(["L1",[]])", 200},
      {"DELETE", "/storage/locations/L1", "", "storage.remove", R"(["L1"])", 200},
      {"POST", "/search/snippets", R"({"text":"t"})", "search.snippets", R"(["t",[]])", 201},
      {"POST", "/search/ask", "{}", "search.ask", R"([""])", 201},
      {"GET", "/search", "", "search.query", search_args.c_str(), 200},
      {"GET", "/files?q=x&ids=1,2", "", "files.list", R"(["x",null,null,null,null,null,"1,2"])", 200},
      {"GET", "/files/storage-suggestions", "", "files.storageSuggestions", "[]", 200},
      {"DELETE", "/files", R"({"fileIds":["a"]})", "files.delete", R"([["a"],null])", 200},
      {"GET", "/files/counts", "", "files.counts", "[]", 200},
      {"GET", "/files/unknown-extensions", "", "files.unknownExtensions", "[]", 200},
      {"GET", "/files/F%2F1", "", "files.get", R"(["F/1"])", 200},
      {"PATCH", "/files/F1/metadata", R"({"title":"x"})", "files.updateMetadata", R"(["F1",{"title":"x"}])", 200},
      {"GET", "/files/F1/versions", "", "files.versions", R"(["F1"])", 200},
      {"GET", "/files/F1/excerpt", "", "files.excerpt", R"(["F1"])", 200},
      {"GET", "/files/F1/office-preview", "", "files.officePreview", R"(["F1"])", 200},
      {"POST", "/files/F1/reindex", "", "files.reindex", R"(["F1"])", 201},
  };
  std::set<std::string> channels;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    auto r = Dev(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, std::string("\"") + c.channel + "\"");
    EXPECT_EQ(r.Header("Content-Type").value_or(""), "application/json");
    auto calls = Rec().Take();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].channel, c.channel);
    EXPECT_EQ(calls[0].args, c.args);
    EXPECT_EQ(calls[0].token, ApiApp::UserToken());
    channels.insert(c.channel);
  }
  EXPECT_EQ(channels.size(), 43u);
}

TEST_F(FrontDoorsTest, VoidResultsHeadAndRoutingAnswers) {
  Rec().outcomes["storage.remove"] = Outcome::kVoid;
  Rec().outcomes["storage.reindexAll"] = Outcome::kVoid;
  auto removed = Dev("DELETE", "/storage/locations/L1");
  EXPECT_EQ(removed.status, 200);
  EXPECT_EQ(removed.body, "");
  EXPECT_FALSE(removed.Header("Content-Type"));
  EXPECT_EQ(Dev("POST", "/storage/locations/reindex-all").status, 201);

  const std::string head = RawExchange(
      dev_->port(), "HEAD /files/counts HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + ApiApp::UserToken() + "\r\n\r\n");
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 ")) << head;
  EXPECT_TRUE(head.ends_with("\r\n\r\n")) << head;  // a header only
  EXPECT_NE(head.find("Content-Length: 14"), std::string::npos) << head;
  auto calls = Rec().Take();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2].channel, "files.counts");

  // The HTTP server's own plain answers for paths no route names and methods
  // a named path does not take.
  auto unknown = Dev("GET", "/nope");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.Header("Content-Type").value_or("").substr(0, 10), "text/plain");
  auto wrong = Dev("POST", "/files/counts");
  EXPECT_EQ(wrong.status, 405);
  EXPECT_FALSE(wrong.Header("Allow").value_or("").empty());
  auto root = Dev("GET", "/", "", {});
  EXPECT_EQ(root.body, "Hello World!");
  EXPECT_EQ(root.Header("Content-Type").value_or(""), "text/html; charset=utf-8");
  EXPECT_TRUE(Rec().Take().empty());
}

TEST_F(FrontDoorsTest, BodiesThatAreNotObjects) {
  for (const char* body : {"[1]", "{\"a\":", "nope", " "}) {
    auto r = Dev("PATCH", "/settings", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(MaskRequestID(r.body), R"({"message":"Unexpected token in JSON","requestId":"R","statusCode":400})");
  }
  EXPECT_TRUE(Rec().Take().empty());
  // The channel's own argument check still applies: settings.update wants an object.
  auto empty = Dev("PATCH", "/settings", "");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(Rec().Take().at(0).args, "[{}]");
}

TEST_F(FrontDoorsTest, ErrorBodiesAndTheSystemLog) {
  Rec().outcomes["files.counts"] = Outcome::kPlainError;
  Rec().outcomes["settings.get"] = Outcome::kListError;

  auto list = Dev("GET", "/settings");
  EXPECT_EQ(list.status, 400);
  EXPECT_EQ(MaskRequestID(list.body),
            R"({"message":"name is empty, size is negative","requestId":"R","statusCode":400})");
  EXPECT_EQ(SystemLogRows(), "");

  auto failed = Dev("GET", "/files/counts?x=1");
  EXPECT_EQ(failed.status, 500);
  std::string request_id;
  ASSERT_TRUE(RE2::FullMatch(failed.body,
                             R"re(\{"message":"Internal server error","requestId":"([0-9a-f-]{36})","statusCode":500\})re",
                             &request_id))
      << failed.body;
  EXPECT_EQ(SystemLogRows(), "Unexpected error on GET /files/counts?x=1|" + request_id);
  EXPECT_EQ(api_.Query(R"(SELECT "user_id" || '|' || "level" || '|' || "category" FROM "system_logs")"),
            "user-1|error|system");

  // Unauthenticated failures write no row.
  EXPECT_EQ(Dev("GET", "/files/counts", "", {}).status, 401);
  EXPECT_EQ(Do(dev_->port(), "POST", "/webhooks/google-drive", "", {{"X-Goog-Channel-Token", "boom"}}).status, 500);
  EXPECT_EQ(SystemLogRows(), "Unexpected error on GET /files/counts?x=1|" + request_id);
}

// ---- the development server: health, previews, file content ----

TEST_F(FrontDoorsTest, HealthWhileTheSearchEngineIsDown) {
  auto health = Dev("GET", "/health", "", {});
  EXPECT_EQ(health.status, 200);
  EXPECT_TRUE(RE2::FullMatch(health.body,
                             R"(\{"status":"degraded","timestamp":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z",)"
                             R"("services":\{"database":"connected","meilisearch":"disconnected"\}\})"))
      << health.body;
  EXPECT_EQ(Dev("GET", "/health/db", "", {}).body, R"({"status":"connected","type":"SQLite"})");
  EXPECT_EQ(Dev("GET", "/health/meilisearch", "", {}).body, R"({"status":"disconnected","type":"MeiliSearch"})");
}

class OwnedFilesTest : public FrontDoorsTest {
 protected:
  void SetUp() override {
    FrontDoorsTest::SetUp();
    EXPECT_EQ(Dev("GET", "/auth/me").status, 200);  // makes the users row of user-1
    Exec(R"(INSERT INTO "users"("id", "email") VALUES ('user-2', 'two@example.com'))", {});
    root_ = files_.path().string();
    Exec(R"(INSERT INTO "storage_locations"("id", "user_id", "provider", "provider_account_id")
            VALUES ('L1', 'user-1', 'local', ?), ('L2', 'user-2', 'local', ?))",
         {root_, root_});
    const std::string doc = files_.Write("doc.html", "<script>x</script>").string();
    const std::string big = files_.Write("big.bin", "x").string();
    Exec(R"(INSERT INTO "indexed_files"("id", "storage_location_id", "storage_file_id", "filename", "file_type",
                                       "content_hash", "mime_type", "file_size")
            VALUES ('F1', 'L1', ?, 'doc.html', 'html', 'abc123', 'text/html', 18),
                   ('F2', 'L1', ?, 'big.bin', 'bin', 'def456', NULL, 314572801),
                   ('F3', 'L2', ?, 'doc.html', 'html', 'fff000', NULL, 18),
                   ('F4', 'L1', ?, 'x.bin', 'bin', 'eee111', NULL, 314572800))",
         {doc, big, doc, files_.path().string() + "/missing.bin"});
    const auto previews = api_.app().previews_dir;
    std::filesystem::create_directories(previews);
    std::ofstream(previews / "abc123.png", std::ios::binary) << std::string("\x89PNG\0data", 9);
    std::ofstream(previews / "fff000.png", std::ios::binary) << "other user's";
  }

  testutil::TempDir files_;
  std::string root_;
};

TEST_F(OwnedFilesTest, PreviewFiles) {
  auto png = Dev("GET", "/previews/abc123/thumbnail.png");
  EXPECT_EQ(png.status, 200);
  EXPECT_EQ(png.body, std::string("\x89PNG\0data", 9));
  EXPECT_EQ(png.Header("Content-Type").value_or(""), "image/png");
  EXPECT_EQ(png.Header("Cache-Control").value_or(""), "private, max-age=31536000, immutable");

  struct Case {
    const char* target;
    const char* message;
  };
  const Case cases[] = {
      {"/previews/xyz/thumbnail.png", "Invalid preview reference"},
      {"/previews/%2E%2E/thumbnail.png", "Invalid preview reference"},
      {"/previews/abc%2F123/thumbnail.png", "Invalid preview reference"},
      {"/previews/abc-123/model.glb", "Invalid preview reference"},
      {"/previews/fff000/thumbnail.png", "Preview not found"},  // another user's file
      {"/previews/0123/thumbnail.png", "Preview not found"},
      {"/previews/abc123/model.glb", "Model not found"},
      {"/previews/def456/thumbnail.png", "Thumbnail not found"},
  };
  for (const Case& c : cases) {
    auto r = Dev("GET", c.target);
    EXPECT_EQ(r.status, 404) << c.target;
    EXPECT_EQ(MaskRequestID(r.body), std::string(R"({"message":")") + c.message + R"(","requestId":"R","statusCode":404})")
        << c.target;
  }
  EXPECT_EQ(Dev("GET", "/previews/abc123/thumbnail.png", "", {}).status, 401);
}

TEST_F(OwnedFilesTest, FileContent) {
  auto doc = Dev("GET", "/files/F1/content");
  EXPECT_EQ(doc.status, 200);
  EXPECT_EQ(doc.body, "<script>x</script>");
  EXPECT_EQ(doc.Header("Content-Type").value_or(""), "text/html");
  EXPECT_EQ(doc.Header("Content-Security-Policy").value_or(""), "sandbox");

  auto big = Dev("GET", "/files/F2/content");
  EXPECT_EQ(big.status, 400);
  EXPECT_EQ(MaskRequestID(big.body),
            R"({"message":"This file is too large to open in the app from this storage location. Open it in its own app instead.","requestId":"R","statusCode":400})");
  auto theirs = Dev("GET", "/files/F3/content");
  EXPECT_EQ(theirs.status, 404);
  EXPECT_NE(theirs.body.find(R"("message":"File F3 not found")"), std::string::npos);
  // Exactly at the limit is read; a missing file is the provider's error.
  EXPECT_NE(Dev("GET", "/files/F4/content").status, 400);
  EXPECT_TRUE(Rec().Take().empty());
}

TEST_F(OwnedFilesTest, ALocalFileGrownPastTheLimitIsNotRead) {
  // Catalogued small, then grown on disk (sparse: no disk space is used).
  const std::string grown = files_.Write("grown.bin", "small").string();
  Exec(R"(INSERT INTO "indexed_files"("id", "storage_location_id", "storage_file_id", "filename", "file_type",
                                     "content_hash", "mime_type", "file_size")
          VALUES ('F5', 'L1', ?, 'grown.bin', 'bin', 'aaa555', NULL, 5))",
       {grown});
  EXPECT_EQ(Dev("GET", "/files/F5/content").body, "small");
  std::filesystem::resize_file(grown, 314572801);
  auto r = Dev("GET", "/files/F5/content");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(MaskRequestID(r.body),
            R"({"message":"This file is too large to open in the app from this storage location. Open it in its own app instead.","requestId":"R","statusCode":400})");
  // Shrunk back, it is served again, with the catch-all content type.
  std::filesystem::resize_file(grown, 3);
  auto back = Dev("GET", "/files/F5/content");
  EXPECT_EQ(back.body, "sma");
  EXPECT_EQ(back.Header("Content-Type").value_or(""), "application/octet-stream");
}

}  // namespace
}  // namespace nuvra::server
