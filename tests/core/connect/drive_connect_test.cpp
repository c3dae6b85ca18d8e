// Connecting Google Drive and OneDrive in-process, against the Drive and
// Graph stand-ins, with the test playing the browser: the authorization
// addresses, the callbacks' successes and failures, the stored rows, the
// addresses the browser is sent on to (encoded as the script language
// encodes them, with node as the oracle), and OneDrive's delayed first scan.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/connect/cloud_connect.h"
#include "core/connect/drive_connect.h"
#include "core/connect/oauth_state.h"
#include "core/connect/onedrive_connect.h"
#include "core/connect/connect_fixture.h"
#include "core/queue/pending_auto_index.h"
#include "core/storage/storage_service.h"
#include "db/time_text.h"
#include "storage/google_oauth.h"
#include "storage/seal.h"

namespace nuvra::core::testing {
namespace {

using namespace std::chrono_literals;

// Records the locations a connection starts watching.
struct Watched {
  // Returns a callback that appends the id of each row it is handed. It captures this, so the
  // Watched must outlive any connection given the callback. The lock keeps the appends and Ids
  // from touching the vector at the same time.
  WatchLocation fn() {
    return [this](const base::Context&, const db::StorageLocation& row) {
      std::lock_guard<std::mutex> lock(mu);
      ids.push_back(row.id);
    };
  }
  // Returns a copy taken under the lock, so the test compares a snapshot rather than the live
  // vector.
  std::vector<std::string> Ids() {
    std::lock_guard<std::mutex> lock(mu);
    return ids;
  }
  std::mutex mu;
  std::vector<std::string> ids;
};

// If the sealed text does not decrypt, the current test fails with that text shown, and an empty
// string comes back so later comparisons fail instead of crashing.
std::string Open(const std::string& sealed) {
  auto plain = storage::DecryptToken(sealed);
  EXPECT_TRUE(plain.has_value()) << sealed;
  return plain.value_or("");
}

// encodeURIComponent of each text, as node computes it.
std::vector<std::string> NodeEncode(const std::vector<std::string>& texts) {
  // Looks for an executable named node in each PATH directory in turn, and the first match wins.
  // With PATH unset it searches /usr/bin and /bin, and empty entries are skipped.
  std::optional<std::string> node;
  std::stringstream dirs(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (!dir.empty() && access((dir + "/node").c_str(), X_OK) == 0) {
      node = dir + "/node";
      break;
    }
  }
  // Without node the result is empty, which the caller takes as the signal to skip.
  if (!node) return {};
  std::string input;
  // Each text is sent as one JSON string per line, so tabs and newlines inside a message survive
  // the pipe. The script parses each line and prints its encodeURIComponent, and filter(Boolean)
  // drops the empty piece after the final newline.
  for (const std::string& t : texts) input += jsonobj::QuoteString(t) + "\n";
  auto run = testutil::RunProcess(
      {*node, "-e",
       "require('fs').readFileSync(0,'utf8').split('\\n').filter(Boolean)"
       ".forEach(l => console.log(encodeURIComponent(JSON.parse(l))))"},
      input);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  std::vector<std::string> out;
  std::stringstream lines(run.out);
  // There is one output line per input text, in the same order. encodeURIComponent escapes
  // newlines, so no encoded text spans two lines.
  for (std::string line; std::getline(lines, line);) out.push_back(line);
  return out;
}

TEST_F(ConnectTest, ANewUserConnectsGoogleDrive) {
  Watched watched;
  DriveConnect drive(app_.get());
  drive.SetWatch(watched.fn());

  auto auth = drive.Authorize(user_, "electron");
  ASSERT_TRUE(auth.has_value()) << auth.error().message();
  ASSERT_TRUE(auth->url.starts_with(drive_.url() + "/o/oauth2/v2/auth?")) << auth->url;
  std::map<std::string, std::string> query;
  // The pairs go into a map so the comparison ignores their order. The state is taken out because
  // it differs on every call; it is checked by verifying it instead.
  for (auto& [k, v] : QueryPairs(auth->url)) query[k] = v;
  const std::string state = query["state"];
  query.erase("state");
  EXPECT_EQ(query, (std::map<std::string, std::string>{{"access_type", "offline"},
                                                        {"client_id", kGoogleClient},
                                                        {"prompt", "consent"},
                                                        {"redirect_uri", kGoogleCallback},
                                                        {"response_type", "code"},
                                                        {"scope", "https://www.googleapis.com/auth/drive.file"}}));
  // The state must verify against the current clock and carry the user and client the
  // authorization was asked for.
  auto payload = VerifyState(state, SystemClock());
  ASSERT_TRUE(payload.has_value());
  EXPECT_EQ(payload->user_id, "u1");
  EXPECT_EQ(payload->client, "electron");
  // No secret in the address.
  EXPECT_EQ(auth->url.find(kGoogleSecret), std::string::npos);
  EXPECT_EQ(auth->url.find(kStateSecret), std::string::npos);

  // Consent follows the authorization address as a browser would and returns the callback address
  // it lands on. That address's code, state and error are passed to HandleCallback as the query
  // would carry them.
  const std::string back = Consent(auth->url);
  ASSERT_TRUE(back.starts_with(std::string(kGoogleCallback) + "?")) << back;
  // Everything logged during the callback is captured here, so the end of the test can search it
  // for secrets.
  testutil::StderrCapture log;
  CallbackResult result =
      drive.HandleCallback(app_->ctx, QueryValue(back, "code"), QueryValue(back, "state"), QueryValue(back, "error"));
  const std::string logged = log.Take();
  EXPECT_EQ(result.redirect_url, "tovk://drive-connect-callback?status=success");

  // Exactly one row must exist. Columns 1, 2, 3 and 7 are user, provider, account address and
  // status, and token_expires_at must be set.
  auto rows = app_->db.Query(app_->ctx,
                             "SELECT id, user_id, provider, provider_account_id, access_token_encrypted, "
                             "refresh_token_encrypted, token_expires_at, status FROM storage_locations");
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 1u);
  const db::Row& row = rows->front();
  EXPECT_EQ(row[1].bytes(), "u1");
  EXPECT_EQ(row[2].bytes(), "google_drive");
  EXPECT_EQ(row[3].bytes(), "drive.owner@example.com");
  EXPECT_EQ(row[7].bytes(), "active");
  EXPECT_FALSE(row[6].is_null());
  // The sealed tokens open to what Google granted: the access token is the
  // one the account's address was read with, the refresh token renews.
  const std::string access = Open(row[4].bytes());
  const std::string refresh = Open(row[5].bytes());
  // Exactly one /about request must have been made, carrying the stored access token. The server
  // must have seen one authorization_code grant. The stored refresh token must also be accepted by
  // a real refresh.
  auto about = drive_.Requests("/about");
  ASSERT_EQ(about.size(), 1u);
  EXPECT_EQ(about[0].authorization, "Bearer " + access);
  EXPECT_EQ(drive_.Grants("authorization_code"), 1);
  auto renewed = storage::GoogleRefreshToken(app_->ctx, refresh, app_->ProviderDeps());
  EXPECT_TRUE(renewed.has_value()) << renewed.error().message();
  // The watch callback got exactly the new row's id, once.
  EXPECT_EQ(watched.Ids(), std::vector<std::string>{row[0].bytes()});
  // No scan yet: the user picks the files first.
  EXPECT_EQ(Count("SELECT count(*) FROM queued_tasks"), 0);
  // The check covers both granted tokens and both configured secrets.
  for (const std::string& secret : {access, refresh, std::string(kGoogleSecret), std::string(kStateSecret)}) {
    EXPECT_EQ(logged.find(secret), std::string::npos) << "a secret reached the log";
  }
}

// The outcome of a callback: the address, or the status and body.
std::string Outcome(const CallbackResult& r) {
  // A callback result is shown as its redirect address, or as status and body when there is none,
  // for example "400 " followed by the invalid-state body. Both kinds then compare as one string.
  return r.redirect_url.empty() ? std::to_string(r.status) + " " + r.body : r.redirect_url;
}

TEST_F(ConnectTest, GoogleDriveCallbackFailures) {
  // One set clock serves the states signed here and the later expiry, so both are measured from
  // the same instant.
  SetClock at(std::chrono::system_clock::now());
  DriveConnect drive(app_.get(), at.clock());
  const std::string electron = *SignState("u1", "electron", at.clock());
  const std::string web = *SignState("u1", "web", at.clock());
  // Changing the character at index 3 to x, or to y if it already is x, breaks the signature
  // without changing the length.
  std::string tampered = electron;
  tampered[3] = tampered[3] == 'x' ? 'y' : 'x';
  const std::string invalid = "400 " + std::string(kInvalidStateBody);
  const std::string kFail = "tovk://drive-connect-callback?status=error&message=";

  struct Case {
    const char* name;
    std::string code, state, error;
    std::string outcome;
    // Counts only the /token requests this case causes; cases that fail before exchanging a code
    // must cause none.
    int token_requests;  // made by this call
  };
  // An error value wins even when a code is present. An empty code fails before any token request.
  // A code the server never issued costs one request and is reported by the server's error name. A
  // web-client state turns the missing-code failure into a dashboard address. Any state that does
  // not verify gives 400 before the code is used.
  const Case cases[] = {
      {"denied with a code", "4/some-code", electron, "access_denied",
       kFail + "Google%20denied%20access%3A%20access_denied", 0},
      {"no code", "", electron, "", kFail + "Missing%20authorization%20code", 0},
      {"code refused by Google", "4/not-issued", electron, "", kFail + "invalid_grant", 1},
      {"web client, no code", "", web, "",
       "http://localhost:3000/dashboard?driveConnected=0&error=Missing%20authorization%20code", 0},
      {"missing state", "4/some-code", "", "", invalid, 0},
      {"changed state", "4/some-code", tampered, "", invalid, 0},
      {"another secret's state", "4/some-code", "eyJ1c2VySWQiOiJ1MSJ9.00", "", invalid, 0},
  };
  for (const Case& c : cases) {
    // The count is read before each call, so the difference belongs to that case alone.
    const size_t before = drive_.Requests("/token").size();
    EXPECT_EQ(Outcome(drive.HandleCallback(app_->ctx, c.code, c.state, c.error)), c.outcome) << c.name;
    EXPECT_EQ(drive_.Requests("/token").size() - before, static_cast<size_t>(c.token_requests)) << c.name;
  }
  // Expired: one millisecond past the ten minutes, even with a good code.
  const std::string back = Consent(drive.Authorize(user_, "electron").value_or(AuthURL{}).url);
  at.Advance(600'001ms);
  EXPECT_EQ(Outcome(drive.HandleCallback(app_->ctx, QueryValue(back, "code"), QueryValue(back, "state"), "")),
            invalid);
  // The only /token request is the earlier refused-code case: the expired state is refused before
  // its good code is exchanged. No case stored a location.
  EXPECT_EQ(drive_.Requests("/token").size(), 1u);
  EXPECT_EQ(Count("SELECT count(*) FROM storage_locations"), 0);
}

// The web address comes from DRIVE_CONNECT_WEB_REDIRECT_URL. When unset, the local dashboard is
// used; a set value replaces it; an empty value leaves only the query string. Failure messages are
// appended as an encoded error parameter.
TEST_F(ConnectTest, WebClientsGoToTheConfiguredDashboard) {
  struct Case {
    std::optional<std::string> setting;
    std::string drive_ok, drive_failed, onedrive_ok, onedrive_failed;
  };
  const Case cases[] = {
      {std::nullopt, "http://localhost:3000/dashboard?driveConnected=1",
       "http://localhost:3000/dashboard?driveConnected=0&error=No%20way",
       "http://localhost:3000/dashboard?oneDriveConnected=1",
       "http://localhost:3000/dashboard?oneDriveConnected=0&error=No%20way"},
      {"https://app.example/settings", "https://app.example/settings?driveConnected=1",
       "https://app.example/settings?driveConnected=0&error=No%20way",
       "https://app.example/settings?oneDriveConnected=1",
       "https://app.example/settings?oneDriveConnected=0&error=No%20way"},
      {"", "?driveConnected=1", "?driveConnected=0&error=No%20way", "?oneDriveConnected=1",
       "?oneDriveConnected=0&error=No%20way"},
  };
  for (const Case& c : cases) {
    // With nullopt the variable is unset; otherwise it is set for this iteration only, so each
    // case starts from its own setting.
    testutil::ScopedEnv setting("DRIVE_CONNECT_WEB_REDIRECT_URL", c.setting);
    // Labels failing expectations with the quoted setting, or "unset".
    const std::string name = c.setting ? "\"" + *c.setting + "\"" : "unset";
    EXPECT_EQ(DriveRedirect("web", true), c.drive_ok) << name;
    EXPECT_EQ(DriveRedirect("web", false, "No way"), c.drive_failed) << name;
    EXPECT_EQ(OneDriveRedirect("web", true), c.onedrive_ok) << name;
    EXPECT_EQ(OneDriveRedirect("web", false, "No way"), c.onedrive_failed) << name;
    // The desktop app's addresses never depend on it.
    EXPECT_EQ(DriveRedirect("electron", true), "tovk://drive-connect-callback?status=success");
    EXPECT_EQ(OneDriveRedirect("electron", true), "tovk://onedrive-connect-callback?status=success");
  }
  // Through a callback, with the setting empty.
  testutil::ScopedEnv empty("DRIVE_CONNECT_WEB_REDIRECT_URL", "");
  // The empty setting also holds through a real callback: a web state with no code ends on the
  // bare query string.
  DriveConnect drive(app_.get());
  EXPECT_EQ(drive.HandleCallback(app_->ctx, "", *SignState("u1", "web", SystemClock()), "").redirect_url,
            "?driveConnected=0&error=Missing%20authorization%20code");
}

TEST_F(ConnectTest, FailureMessagesAreEncodedAsTheScriptLanguageDoes) {
  // The messages cover reserved characters, the percent sign, characters encodeURIComponent leaves
  // alone, multibyte UTF-8 and control characters.
  const std::vector<std::string> messages = {
      "Google denied access: a b&c=d+e",
      "100% done? #fragment /path;x,y:z@w$",
      "quotes ' \" and (parens) * ! ~ _ - .",
      "non-ASCII: \xC3\xBC\xE2\x82\xAC \xF0\x9F\x98\x80",
      "tab\tnew\nline",
  };
  const std::vector<std::string> expected = NodeEncode(messages);
  if (expected.empty()) GTEST_SKIP() << "node is not installed: the script language's encoding cannot be compared";
  ASSERT_EQ(expected.size(), messages.size());
  // Both redirect builders, for both client kinds, must match node's encoding exactly.
  for (size_t i = 0; i < messages.size(); ++i) {
    EXPECT_EQ(DriveRedirect("electron", false, messages[i]),
              "tovk://drive-connect-callback?status=error&message=" + expected[i])
        << messages[i];
    EXPECT_EQ(OneDriveRedirect("web", false, messages[i]),
              "http://localhost:3000/dashboard?oneDriveConnected=0&error=" + expected[i])
        << messages[i];
  }
  // The error value of a real callback, end to end.
  DriveConnect drive(app_.get());
  // The callback's error parameter carries the first message, so a real callback must end on the
  // address with node's encoding of it.
  EXPECT_EQ(drive.HandleCallback(app_->ctx, "c", *SignState("u1", "electron", SystemClock()), "a b&c=d+e")
                .redirect_url,
            "tovk://drive-connect-callback?status=error&message=" + expected[0]);
}

TEST_F(ConnectTest, ANewUserConnectsOneDrive) {
  // A fixed start instant with a millisecond part, so the stored expiry can be compared exactly.
  const auto t0 = std::chrono::sys_days{std::chrono::year{2026} / 3 / 4} + 5h + 6min + 7s + 89ms;
  SetClock at(t0);
  Watched watched;
  OneDriveConnect onedrive(app_.get(), at.clock());
  onedrive.SetWatch(watched.fn());

  auto auth = onedrive.Authorize(user_, "electron");
  ASSERT_TRUE(auth.has_value()) << auth.error().message();
  ASSERT_TRUE(auth->url.starts_with(graph_.url() + "/common/oauth2/v2.0/authorize?")) << auth->url;
  // Unlike Google's, these parameters are compared as an ordered list: seven pairs in this order,
  // with the state sixth.
  auto pairs = QueryPairs(auth->url);
  ASSERT_EQ(pairs.size(), 7u);
  const std::string state = pairs[5].second;
  EXPECT_EQ(pairs, (std::vector<std::pair<std::string, std::string>>{{"client_id", kMicrosoftClient},
                                                                     {"response_type", "code"},
                                                                     {"redirect_uri", kMicrosoftCallback},
                                                                     {"response_mode", "query"},
                                                                     {"scope", "User.Read Files.Read offline_access"},
                                                                     {"state", state},
                                                                     {"prompt", "consent"}}));
  // The scope's spaces are encoded as plus signs, and the redirect address is percent-encoded,
  // including its colon and slashes.
  EXPECT_NE(auth->url.find("&scope=User.Read+Files.Read+offline_access&"), std::string::npos) << auth->url;
  EXPECT_NE(auth->url.find("redirect_uri=http%3A%2F%2Flocalhost%3A4000%2Fstorage%2F"), std::string::npos);

  // The identity platform sends the browser back with a code.
  graph_.AddAuthorizationCode("M.code-1");
  graph_.SetIssuedLifetime(1h, 3599);
  CallbackResult result = onedrive.HandleCallback(app_->ctx, "M.code-1", state, "");
  EXPECT_EQ(result.redirect_url, "tovk://onedrive-connect-callback?status=success");
  EXPECT_EQ(graph_.code_grants(), 1);

  auto rows = app_->db.Query(app_->ctx,
                             "SELECT id, provider, provider_account_id, token_expires_at, access_token_encrypted, "
                             "refresh_token_encrypted FROM storage_locations");
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 1u);
  const std::string id = (*rows)[0][0].bytes();
  EXPECT_EQ((*rows)[0][1].bytes(), "onedrive");
  EXPECT_EQ((*rows)[0][2].bytes(), "od.owner@example.com");
  // The expiry is the callback instant plus expires_in, so t0 + 3599 s, formatted as the database
  // stores times.
  EXPECT_EQ((*rows)[0][3].bytes(), db::FormatStore(t0 + 3599s));
  const std::string access = Open((*rows)[0][4].bytes());
  EXPECT_FALSE(access.empty());
  EXPECT_TRUE(Open((*rows)[0][5].bytes()).starts_with("rt-"));
  EXPECT_EQ(watched.Ids(), std::vector<std::string>{id});

  // The first full scan waits 45 s; a folder choice replaces it with its own.
  EXPECT_EQ(app_->pending->PendingDelay(id), std::optional<std::chrono::milliseconds>(45'000ms));
  EXPECT_EQ(Count("SELECT count(*) FROM queued_tasks"), 0);
  auto chosen = app_->storage->SetDriveFolders(app_->ctx, user_, id, R"([{"id":"F1","name":"Projects"}])");
  ASSERT_TRUE(chosen.has_value()) << chosen.error().message();
  EXPECT_EQ(app_->pending->PendingDelay(id), std::nullopt);
  EXPECT_EQ(Count("SELECT count(*) FROM queued_tasks WHERE json_extract(payload, '$.mode') = 'full'"), 1);
}

TEST_F(ConnectTest, OneDriveCallbackFailures) {
  SetClock at(std::chrono::system_clock::now());
  OneDriveConnect onedrive(app_.get(), at.clock());
  const std::string electron = *SignState("u1", "electron", at.clock());
  const std::string kFail = "tovk://onedrive-connect-callback?status=error&message=";
  // Codes must be registered for the later cases to get as far as a token exchange.
  graph_.AddAuthorizationCode("c-no-access");
  graph_.AddAuthorizationCode("c-no-profile");

  struct Case {
    const char* name;
    std::string code, error;
    // Sets up the server's next answer before the callback; empty for cases that need none.
    std::function<void()> script;
    std::string outcome;
  };
  // Only the last two cases exchange a code, which makes two token requests in all. The denied
  // case shows that an error value wins even with a registered code.
  const Case cases[] = {
      {"denied", "c-no-access", "access_denied", {}, kFail + "Microsoft%20denied%20access%3A%20access_denied"},
      {"no code", "", "", {}, kFail + "Missing%20authorization%20code"},
      {"no access token",
       "c-no-access",
       "",
       [&] { graph_.ScriptTokenAnswer(200, R"({"token_type":"Bearer","refresh_token":"r"})"); },
       kFail + "Microsoft%20did%20not%20return%20an%20access%20token"},
      {"profile unreadable",
       "c-no-profile",
       "",
       [&] { graph_.FailNext("/v1.0/me", 403, 1); },
       kFail + "Couldn't%20read%20the%20OneDrive%20account's%20profile%20(403)"},
  };
  for (const Case& c : cases) {
    if (c.script) c.script();
    EXPECT_EQ(Outcome(onedrive.HandleCallback(app_->ctx, c.code, electron, c.error)), c.outcome) << c.name;
  }
  EXPECT_EQ(graph_.CountRequests("/common/oauth2/v2.0/token"), 2u);
  // An empty state is refused with 400 before the code "x" is used. None of the failures stored a
  // location.
  EXPECT_EQ(Outcome(onedrive.HandleCallback(app_->ctx, "x", "", "")), "400 " + std::string(kInvalidStateBody));
  EXPECT_EQ(Count("SELECT count(*) FROM storage_locations"), 0);
}

TEST_F(ConnectTest, OneDriveWithoutRefreshTokenOrLifetimeIsStoredWithAWarning) {
  OneDriveConnect onedrive(app_.get());
  onedrive.SetWatch([](const base::Context&, const db::StorageLocation&) {});
  graph_.AddAuthorizationCode("c-plain");
  // The token answer holds only an access token, with no refresh_token and no expires_in.
  const std::string access = graph_.IssueAccessToken();
  graph_.ScriptTokenAnswer(200, R"({"token_type":"Bearer","access_token":")" + access + R"("})");
  testutil::StderrCapture log;
  CallbackResult result = onedrive.HandleCallback(app_->ctx, "c-plain", *SignState("u1", "web", SystemClock()), "");
  const std::string logged = log.Take();
  // The connection still succeeds and sends the web client to its dashboard. The warning names the
  // account but never the token.
  EXPECT_EQ(result.redirect_url, "http://localhost:3000/dashboard?oneDriveConnected=1");
  EXPECT_NE(logged.find("OneDrive connect for od.owner@example.com got no refresh_token - access will lapse once "
                        "the access token expires until reauthorized"),
            std::string::npos)
      << logged;
  EXPECT_EQ(logged.find(access), std::string::npos) << "the token reached the log";
  // Both columns are stored as NULL; SQL reports the true condition as 1.
  EXPECT_EQ(QueryText(*app_, "SELECT refresh_token_encrypted IS NULL AND token_expires_at IS NULL FROM storage_locations"),
            "1");
  EXPECT_EQ(Open(QueryText(*app_, "SELECT access_token_encrypted FROM storage_locations")), access);
}

TEST_F(ConnectTest, WithoutTheStateSecretNoConnectionStarts) {
  testutil::ScopedEnv unset("STATE_SECRET", std::nullopt);
  // Both services reached through the app refuse alike, so neither can start a connection without
  // the secret.
  for (auto r : {app_->drive->Authorize(user_, "electron"), app_->onedrive->Authorize(user_, "web")}) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "STATE_SECRET is not set - see .env");
    EXPECT_EQ(r.error().FindHTTP(), nullptr);  // an unexpected error to the dispatcher
  }
}

}  // namespace
}  // namespace nuvra::core::testing
