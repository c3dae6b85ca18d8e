#include "storage/google_oauth.h"

#include <gtest/gtest.h>

#include <thread>

#include "httpclient/client.h"
#include "server/http/query.h"
#include "storage/drive_fixture.h"
#include "storage/errors.h"

namespace nuvra::storage {
namespace {

using namespace std::chrono_literals;

std::map<std::string, std::string> Form(const std::string& body) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : server::http::ParseQuery(body)) out.emplace(k, v);
  return out;
}

TEST_F(DriveTest, ConcurrentReadsWithAnExpiredTokenRenewItOnce) {
  fake_.PutFile({.id = "file-1", .name = "a.txt", .content = "shared"});
  GoogleDrive drive(deps_);
  const Credentials expired = ExpiredCredentials();
  drive.UseTokenSource(std::make_shared<GoogleTokenSource>(
                           deps_, OAuthToken{expired.AccessToken, expired.RefreshToken, expired.ExpiresAt, {}}, ctx_),
                       kDriveRequestTimeout);
  // The renewal is held at the token endpoint while the readers pile up.
  fake_.SetStall("/token", true);
  std::vector<Result<std::string>> results(8, Fail(Error("not run")));
  std::vector<std::thread> readers;
  for (size_t i = 0; i < results.size(); ++i) {
    readers.emplace_back([&, i] { results[i] = drive.GetFileContent(ctx_, "file-1", ""); });
  }
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (fake_.Requests("/token").empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  fake_.SetStall("/token", false);
  for (auto& t : readers) t.join();

  for (const auto& r : results) {
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(*r, "shared");
  }
  EXPECT_EQ(fake_.Grants("refresh_token"), 1);
  EXPECT_EQ(fake_.Requests("/token").size(), 1u);
  auto reads = fake_.Requests("/files/file-1");
  ASSERT_EQ(reads.size(), 8u);
  for (const auto& r : reads) {
    EXPECT_EQ(r.authorization, reads[0].authorization);
    EXPECT_NE(r.authorization, "Bearer " + expired.AccessToken);
  }
  // The form's keys in sorted order, the client's id and secret among them.
  const std::string body = fake_.Requests("/token")[0].body;
  EXPECT_TRUE(body.starts_with(
      "client_id=client-1.apps.example&client_secret=secret-1&grant_type=refresh_token&refresh_token="))
      << body;
  const auto form = Form(body);
  EXPECT_EQ(form.at("refresh_token"), expired.RefreshToken);
}

TEST_F(DriveTest, ARevokedRefreshTokenIsAnAuthenticationFailure) {
  Credentials expired = ExpiredCredentials();
  fake_.RevokeRefreshToken(expired.RefreshToken);
  GoogleDrive drive(deps_);
  auto st = drive.Authenticate(ctx_, expired);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "Google Drive authentication failed: invalid_grant");
  EXPECT_TRUE(IsAuthFailure(st.error()));
  EXPECT_TRUE(fake_.Requests("/about").empty());

  // The same through the access-token seam.
  auto token = GoogleAccessToken(ctx_, deps_, expired);
  ASSERT_FALSE(token.has_value());
  EXPECT_EQ(token.error().message(), "invalid_grant");
}

TEST_F(DriveTest, AccessTokenIsTheStoredOneWhileValid) {
  const Credentials live = LiveCredentials();
  auto token = GoogleAccessToken(ctx_, deps_, live);
  ASSERT_TRUE(token.has_value()) << token.error().message();
  EXPECT_EQ(*token, live.AccessToken);
  EXPECT_EQ(fake_.Grants("refresh_token"), 0);

  const Credentials expired = ExpiredCredentials();
  auto renewed = GoogleAccessToken(ctx_, deps_, expired);
  ASSERT_TRUE(renewed.has_value()) << renewed.error().message();
  EXPECT_NE(*renewed, expired.AccessToken);
  EXPECT_EQ(fake_.Grants("refresh_token"), 1);

  // Without a refresh token an expired token cannot be renewed.
  auto stuck = GoogleAccessToken(ctx_, deps_, Credentials{"old", "", Now() - 1min, {}});
  ASSERT_FALSE(stuck.has_value());
  EXPECT_EQ(stuck.error().message(), "oauth2: token expired and refresh token is not set");
}

TEST_F(DriveTest, ShortLivedTokensAreRenewedBeforeTheyLapse) {
  // Tokens of 2 s: each is used for its first half and then renewed, so no
  // request ever carries one the service has stopped taking.
  fake_.SetTokenLifetime(2s);
  fake_.PutFile({.id = "file-1", .name = "a.txt", .content = "x"});
  auto drive = Authenticated(ExpiredCredentials());
  const auto until = std::chrono::steady_clock::now() + 30s;
  size_t reads = 0;
  while (fake_.Grants("refresh_token") < 3 && std::chrono::steady_clock::now() < until) {
    auto content = drive->GetFileContent(ctx_, "file-1", "");
    ASSERT_TRUE(content.has_value()) << content.error().message();
    ++reads;
  }
  EXPECT_GE(fake_.Grants("refresh_token"), 3);
  // Each read went once: none was refused and sent again.
  EXPECT_EQ(fake_.Requests("/files/file-1").size(), reads);
}

// A token the service turns down before its expiry (revoked, or lapsed on
// its way) is renewed once and the request sent again with the new one; a
// second refusal is the request's failure, without another renewal.
TEST_F(DriveTest, ARefusedTokenIsRenewedOnceAndTheRequestSentAgain) {
  fake_.PutFile({.id = "file-1", .name = "a.txt", .content = "x"});
  auto drive = Authenticated(LiveCredentials());
  fake_.FailNext("/files/file-1", 401, 1);
  auto content = drive->GetFileContent(ctx_, "file-1", "");
  ASSERT_TRUE(content.has_value()) << content.error().message();
  EXPECT_EQ(*content, "x");
  EXPECT_EQ(fake_.Grants("refresh_token"), 1);
  auto reads = fake_.Requests("/files/file-1");
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_NE(reads[1].authorization, reads[0].authorization);

  fake_.FailNext("/files/file-1", 401, -1);
  auto refused = drive->GetFileContent(ctx_, "file-1", "");
  fake_.FailNext("/files/file-1", 401, 0);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "Failed to download file from Google Drive: Scripted failure 401");
  EXPECT_EQ(fake_.Grants("refresh_token"), 2);
  EXPECT_EQ(fake_.Requests("/files/file-1").size(), 4u);
}

TEST_F(DriveTest, ConnectionAuthorizesAndExchangesTheCode) {
  auto url = GoogleAuthURL("state-42", deps_);
  ASSERT_TRUE(url.has_value()) << url.error().message();
  EXPECT_EQ(*url, fake_.url() +
                      "/o/oauth2/v2/auth?access_type=offline&client_id=client-1.apps.example&prompt=consent"
                      "&redirect_uri=http%3A%2F%2F127.0.0.1%3A4000%2Foauth%2Fgoogle%2Fcallback&response_type=code"
                      "&scope=https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fdrive.file&state=state-42");

  // The consenting user's browser lands on the callback with a code.
  httpclient::Request visit;
  visit.url = *url;
  auto consent = httpclient::Do(ctx_, visit);
  ASSERT_TRUE(consent.has_value()) << consent.error().message();
  ASSERT_EQ(consent->status, 302);
  const std::string location(consent->Header("Location").value_or(""));
  ASSERT_TRUE(location.starts_with(deps_.GoogleCallbackURL + "?")) << location;
  std::map<std::string, std::string> back;
  for (const auto& [k, v] : server::http::ParseQuery(location.substr(location.find('?') + 1))) back.emplace(k, v);
  EXPECT_EQ(back["state"], "state-42");

  fake_.SetAccountEmail("someone@example.com");
  auto grant = GoogleExchangeCode(ctx_, back["code"], deps_);
  ASSERT_TRUE(grant.has_value()) << grant.error().message();
  EXPECT_EQ(grant->Email, "someone@example.com");
  EXPECT_FALSE(grant->Token.AccessToken.empty());
  EXPECT_FALSE(grant->Token.RefreshToken.empty());
  EXPECT_GT(grant->Token.Expiry, Now() + 50min);
  EXPECT_EQ(Form(fake_.Requests("/token").back().body),
            (std::map<std::string, std::string>{{"client_id", "client-1.apps.example"},
                                                {"client_secret", "secret-1"},
                                                {"code", back["code"]},
                                                {"grant_type", "authorization_code"},
                                                {"redirect_uri", deps_.GoogleCallbackURL}}));
  EXPECT_EQ(fake_.Requests("/about").back().authorization, "Bearer " + grant->Token.AccessToken);

  // A code is good once.
  auto again = GoogleExchangeCode(ctx_, back["code"], deps_);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "invalid_grant");
}

TEST_F(DriveTest, ExchangeWithAWrongSecretIsRefused) {
  Deps wrong = deps_;
  wrong.GoogleClientSecret = "nope";
  auto grant = GoogleExchangeCode(ctx_, "4/whatever", wrong);
  ASSERT_FALSE(grant.has_value());
  EXPECT_EQ(grant.error().message(), "invalid_client");
  EXPECT_TRUE(IsAuthFailure(grant.error()));
}

TEST(OAuthErrorTest, KeepsOtherErrors) {
  const Error plain("connection refused");
  EXPECT_EQ(OAuthError(plain).message(), "connection refused");
}

TEST(TokenValidityTest, MarginIsTenSecondsOrHalfTheLifetime) {
  const Time now = Time(std::chrono::seconds(1700000000));
  struct Case {
    OAuthToken token;
    bool valid;
  };
  const std::vector<Case> cases = {
      {{"t", "r", Time{}, {}}, true},  // no expiry known
      {{"", "r", Time{}, {}}, false},
      {{"t", "r", now + 11s, {}}, true},
      {{"t", "r", now + 10s, {}}, false},
      {{"t", "r", now - 1s, {}}, false},
      {{"t", "r", now + 2s, 4s}, false},
      {{"t", "r", now + 2100ms, 4s}, true},
      {{"t", "r", now + 11s, 3600s}, true},
  };
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(IsTokenValid(cases[i].token, now), cases[i].valid) << i;
}

}  // namespace
}  // namespace nuvra::storage
