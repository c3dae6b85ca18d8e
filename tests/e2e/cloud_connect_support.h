// Helpers of the cloud-drive connection tests, in which the test plays the
// user's browser: plain HTTP requests that never follow a redirect, the
// query of an address, the settings that point the backend's Google and
// Microsoft addresses at the local stand-ins, and reads of the sealed
// tokens the backend stored.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "httpclient/client.h"
#include "server/http/query.h"
#include "storage/seal.h"
#include "testutil/testutil.h"

namespace nuvra::e2e {

inline constexpr const char* kConnectKey = "9e4b2d7f1a3c5e8b0d2f4a6c8e1b3d5f7a9c2e4b6d8f0a1c3e5b7d9f2a4c6e8b";
inline constexpr const char* kConnectStateSecret = "e2e-state-secret";
inline constexpr const char* kGoogleID = "connect-e2e.apps.example";
inline constexpr const char* kGoogleSecretValue = "connect-e2e-google-secret";
inline constexpr const char* kMicrosoftID = "connect-e2e-ms";
inline constexpr const char* kMicrosoftSecretValue = "connect-e2e-ms-secret";

// One request as a browser or Google would send it; redirects are not
// followed.
inline httpclient::Response Browse(const std::string& method, const std::string& url,
                                   httpclient::HeaderList headers = {}, std::string body = {}) {
  httpclient::Request r;
  r.method = method;
  r.url = url;
  r.headers = std::move(headers);
  r.body = std::move(body);
  r.timeout = std::chrono::seconds(60);
  auto response = httpclient::Do(base::Context::Background(), r);
  EXPECT_TRUE(response.has_value()) << method << " " << url << ": " << response.error().message();
  return response ? *response : httpclient::Response{};
}

inline std::string Location(const httpclient::Response& r) { return std::string(r.Header("Location").value_or("")); }

// The query of an address as ordered, decoded pairs.
inline server::http::QueryList Query(std::string_view url) {
  const size_t q = url.find('?');
  return q == std::string_view::npos ? server::http::QueryList{} : server::http::ParseQuery(url.substr(q + 1));
}

inline std::string QueryValue(std::string_view url, std::string_view key) {
  for (auto& [k, v] : Query(url)) {
    if (k == key) return v;
  }
  return "";
}

// The backend's settings of the two OAuth clients, with every provider
// address at the stand-ins and the given callback base ("http://host:port").
inline std::vector<std::string> ConnectEnv(const std::string& google_origin, const std::string& graph_origin,
                                           const std::string& callback_base) {
  return {std::string("ENCRYPTION_KEY=") + kConnectKey,
          std::string("STATE_SECRET=") + kConnectStateSecret,
          "NUVRA_GOOGLE_API_URL=" + google_origin,
          "NUVRA_GOOGLE_ACCOUNTS_URL=" + google_origin,
          "NUVRA_GOOGLE_TOKEN_URL=" + google_origin,
          std::string("GOOGLE_CLIENT_ID=") + kGoogleID,
          std::string("GOOGLE_SECRET=") + kGoogleSecretValue,
          "GOOGLE_CALLBACK_URL=" + callback_base + "/storage/locations/google/callback",
          "NUVRA_GRAPH_URL=" + graph_origin,
          "NUVRA_MICROSOFT_LOGIN_URL=" + graph_origin,
          std::string("MICROSOFT_CLIENT_ID=") + kMicrosoftID,
          std::string("MICROSOFT_CLIENT_SECRET=") + kMicrosoftSecretValue,
          "MICROSOFT_CALLBACK_URL=" + callback_base + "/storage/locations/onedrive/callback",
          "PUBLIC_WEBHOOK_URL=" + callback_base + "/",
          "DRIVE_CONNECT_WEB_REDIRECT_URL",
          // A change becomes an incremental task after a short quiet period.
          "INDEXING_IDLE_MS=300"};
}

// A sealed column opened with the tests' key.
inline std::string OpenSealed(const std::string& sealed) {
  testutil::ScopedEnv key("ENCRYPTION_KEY", kConnectKey);
  auto plain = storage::DecryptToken(sealed);
  EXPECT_TRUE(plain.has_value()) << "not a sealed token";
  return plain.value_or("");
}

}  // namespace nuvra::e2e
