// The fixture of the cloud-drive connection tests: a container on a fresh
// database with one user, a sealing key and a state secret, the Google
// accounts, token and Drive addresses pointed at a FakeDrive and the
// Microsoft ones at a FakeGraph, and a clock the test sets. The test plays
// the browser: it follows authorization addresses and reads the query of
// the address it is sent on to. Header-only, as the core test program
// compiles only *_test.cpp files.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "core/app.h"
#include "core/auth/auth.h"
#include "core/test_app.h"
#include "httpclient/client.h"
#include "server/http/query.h"
#include "storage/fake_drive.h"
#include "storage/fake_graph.h"
#include "testutil/testutil.h"

namespace nuvra::core::testing {

inline constexpr const char* kConnectEncryptionKey = "5b2e8d1c4a7f0e3d6c9b2a5f8e1d4c7b0a3f6e9d2c5b8a1f4e7d0c3b6a9f2e5d";
inline constexpr const char* kGoogleClient = "connect-test.apps.example";
inline constexpr const char* kGoogleSecret = "google-client-secret-value";
inline constexpr const char* kGoogleCallback = "http://127.0.0.1:4000/storage/locations/google/callback";
inline constexpr const char* kMicrosoftClient = "ms-connect-client";
inline constexpr const char* kMicrosoftSecret = "ms-client-secret-value";
inline constexpr const char* kMicrosoftCallback = "http://localhost:4000/storage/locations/onedrive/callback";
inline constexpr const char* kStateSecret = "state-secret-for-tests";

// The query of an address as ordered, decoded pairs.
inline server::http::QueryList QueryPairs(std::string_view url) {
  const size_t q = url.find('?');
  return q == std::string_view::npos ? server::http::QueryList{} : server::http::ParseQuery(url.substr(q + 1));
}

inline std::string QueryValue(std::string_view url, std::string_view key) {
  for (auto& [k, v] : QueryPairs(url)) {
    if (k == key) return v;
  }
  return "";
}

// A clock that stands wherever the test puts it.
class SetClock {
 public:
  explicit SetClock(std::chrono::system_clock::time_point t) : ms_(Millis(t)) {}
  WallClock clock() const {
    return [this] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms_.load())); };
  }
  void Advance(std::chrono::milliseconds d) { ms_ += d.count(); }

 private:
  static int64_t Millis(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  }
  std::atomic<int64_t> ms_;
};

class ConnectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(app_.get(), nullptr);
    Exec(*app_, "INSERT INTO users(id, email) VALUES ('u1', 'one@example.com')");
    drive_.SetClient(kGoogleClient, kGoogleSecret, kGoogleCallback);
    drive_.SetAccountEmail("drive.owner@example.com");
    graph_.SetProfile("od.owner@example.com", "od.principal@example.com");
  }

  // Follows the provider's authorization address as a browser would and
  // returns the address the provider sends it on to.
  static std::string Consent(const std::string& auth_url) {
    httpclient::Request request;
    request.url = auth_url;
    request.timeout = std::chrono::seconds(30);
    auto response = httpclient::Do(base::Context::Background(), request);
    EXPECT_TRUE(response.has_value());
    if (!response) return "";
    EXPECT_EQ(response->status, 302) << response->body;
    return std::string(response->Header("Location").value_or(""));
  }

  int64_t Count(const std::string& sql) { return QueryInt(*app_, sql); }

  testutil::FakeDrive drive_;
  testutil::FakeGraph graph_;
  testutil::ScopedEnv key_{"ENCRYPTION_KEY", kConnectEncryptionKey};
  testutil::ScopedEnv secret_{"STATE_SECRET", kStateSecret};
  testutil::ScopedEnv accounts_{"NUVRA_GOOGLE_ACCOUNTS_URL", drive_.url()};
  testutil::ScopedEnv token_{"NUVRA_GOOGLE_TOKEN_URL", drive_.url()};
  testutil::ScopedEnv api_{"NUVRA_GOOGLE_API_URL", drive_.url()};
  testutil::ScopedEnv google_id_{"GOOGLE_CLIENT_ID", kGoogleClient};
  testutil::ScopedEnv google_secret_{"GOOGLE_SECRET", kGoogleSecret};
  testutil::ScopedEnv google_callback_{"GOOGLE_CALLBACK_URL", kGoogleCallback};
  testutil::ScopedEnv login_{"NUVRA_MICROSOFT_LOGIN_URL", graph_.url()};
  testutil::ScopedEnv graph_url_{"NUVRA_GRAPH_URL", graph_.url()};
  testutil::ScopedEnv ms_id_{"MICROSOFT_CLIENT_ID", kMicrosoftClient};
  testutil::ScopedEnv ms_secret_{"MICROSOFT_CLIENT_SECRET", kMicrosoftSecret};
  testutil::ScopedEnv ms_callback_{"MICROSOFT_CALLBACK_URL", kMicrosoftCallback};
  testutil::ScopedEnv web_{"DRIVE_CONNECT_WEB_REDIRECT_URL", std::nullopt};
  TestApp app_;
  auth::AuthenticatedUser user_{"u1", "one@example.com"};
};

}  // namespace nuvra::core::testing
