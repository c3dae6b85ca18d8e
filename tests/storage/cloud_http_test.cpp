#include "storage/cloud_http.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "testutil/testutil.h"

namespace nuvra::storage {
namespace {

constexpr std::string_view kSetting = "NUVRA_TEST_CLOUD_URL";
constexpr std::string_view kDefault = "https://www.example.com";

TEST(CloudHttpTest, ServiceOriginTakesSchemeHostAndPortOnly) {
  struct Case {
    std::optional<std::string> value;
    std::string want;  // empty: refused
  };
  const std::vector<Case> cases = {
      {std::nullopt, "https://www.example.com"},
      {"", "https://www.example.com"},
      {"http://127.0.0.1:8123", "http://127.0.0.1:8123"},
      {"http://127.0.0.1:8123/", "http://127.0.0.1:8123"},
      {"HTTP://LocalHost:9000", "http://localhost:9000"},
      {"http://[::1]:9000", "http://[::1]:9000"},
      {"http://drive.localhost", "http://drive.localhost"},
      {"https://drive.internal.example:8443", "https://drive.internal.example:8443"},
      {"https://drive.internal.example:443", "https://drive.internal.example"},
      // Plain http to another machine would carry the bearer token in clear.
      {"http://10.0.0.5:8080", ""},
      {"http://example.com", ""},
      {"http://127.0.0.1.evil.example", ""},
      // Only the origin may be replaced: the provider's paths follow it.
      {"http://127.0.0.1:8123/drive/v3", ""},
      {"http://127.0.0.1:8123/?x=1", ""},
      {"ftp://127.0.0.1", ""},
      {"127.0.0.1:8123", ""},
      {"https://user:pw@example.com", ""},
      {"https://:443", ""},
      {"https://example.com:", ""},
      {"https://example.com:99999", ""},
      {"https://example.com:8x", ""},
      {"https://exa mple.com", ""},
      {"http://[::1", ""},
  };
  for (const auto& c : cases) {
    testutil::ScopedEnv env(std::string(kSetting), c.value);
    auto got = ServiceOrigin(kSetting, kDefault);
    const std::string shown = c.value.value_or("(unset)");
    if (c.want.empty()) {
      ASSERT_FALSE(got.has_value()) << shown << " -> " << *got;
      EXPECT_EQ(got.error().code(), ErrorCode::kInvalidArgument) << shown;
      EXPECT_NE(got.error().message().find(kSetting), std::string::npos) << got.error().message();
    } else {
      ASSERT_TRUE(got.has_value()) << shown << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << shown;
    }
  }
}

TEST(CloudHttpTest, ServiceAddressIsReadAtEachUse) {
  {
    testutil::ScopedEnv env(std::string(kSetting), "http://127.0.0.1:4100");
    EXPECT_EQ(ServiceAddress(kSetting, kDefault, "/drive/v3").value(), "http://127.0.0.1:4100/drive/v3");
  }
  EXPECT_EQ(ServiceAddress(kSetting, kDefault, "/drive/v3").value(), "https://www.example.com/drive/v3");
  testutil::ScopedEnv env(std::string(kSetting), "http://192.168.1.2");
  auto refused = ServiceAddress(kSetting, kDefault, "/token");
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message().find("loopback"), std::string::npos) << refused.error().message();
}

TEST(CloudHttpTest, OriginOfComparesHosts) {
  EXPECT_EQ(OriginOf("https://Graph.Example.com/v1.0/me?x=1").value(), "https://graph.example.com");
  EXPECT_EQ(OriginOf("https://graph.example.com:443/next").value(), "https://graph.example.com");
  EXPECT_EQ(OriginOf("http://127.0.0.1:80").value(), "http://127.0.0.1");
  EXPECT_EQ(OriginOf("http://127.0.0.1:5000#frag").value(), "http://127.0.0.1:5000");
  EXPECT_NE(OriginOf("https://graph.example.com.evil.test/x").value(), "https://graph.example.com");
  EXPECT_FALSE(OriginOf("/v1.0/me").has_value());
  EXPECT_FALSE(OriginOf("https://a@graph.example.com/").has_value());
}

}  // namespace
}  // namespace nuvra::storage
