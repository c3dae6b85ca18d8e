#include "core/auth/auth.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "apperr/http_error.h"
#include "core/auth/active_user.h"
#include "core/auth/cli_tokens.h"
#include "core/indexing/indexing.h"
#include "core/test_app.h"

namespace nuvra::core::auth {
namespace {

using testing::CliHS256Token;
using testing::CliKeyPair;
using testing::Keys;
using testing::QueryInt;
using testing::QueryText;
using testing::TestApp;
using testutil::ScopedEnv;
using testutil::StderrCapture;
using testutil::TempDir;

const Clock::time_point kNow = Clock::time_point(std::chrono::seconds(1'800'000'000));
const std::string kRS = R"({"alg":"RS256","typ":"JWT"})";
const std::string kOfflineHeader = R"({"alg":"RS256","kid":"offline"})";

PublicKey KeyOf(const CliKeyPair& pair) {
  auto key = PublicKey::FromPEMFile(pair.public_pem().string());
  EXPECT_TRUE(key.has_value()) << key.error().message();
  return key.value_or(PublicKey());
}

std::unique_ptr<Auth> MakeAuth(App* app, bool with_offline_key = true) {
  std::optional<PublicKey> offline;
  if (with_offline_key) offline = KeyOf(Keys().offline);
  return std::make_unique<Auth>(app, KeyOf(Keys().cloud), std::move(offline), [] { return kNow; });
}

// A cloud token for the subject and address, valid at kNow.
std::string CloudToken(const std::string& sub, const std::string& email) {
  return Keys().cloud.Token(kRS, R"({"sub":")" + sub + R"(","email":")" + email + R"(","exp":1800000100})");
}
std::string OfflineToken(const std::string& sub, const std::string& email) {
  return Keys().offline.Token(
      kOfflineHeader, R"({"sub":")" + sub + R"(","email":")" + email + R"(","offline":true,"exp":1800000100})");
}

void ExpectUnauthorizedBody(const Error& err, const std::string& what) {
  apperr::Body body = apperr::ToBody(err, "");
  EXPECT_EQ(body.statusCode, 401) << what;
  EXPECT_EQ(apperr::MessageText(body.message), "Unauthorized") << what;
  EXPECT_EQ(body.error, "UnauthorizedException") << what;
}

// ---- verifying tokens ----

TEST(AuthVerify, TokenTable) {
  auto auth = MakeAuth(nullptr);
  const std::string ok_payload = R"({"sub":"u1","email":"a@b.c","exp":1800000100})";
  const std::string valid = Keys().cloud.Token(kRS, ok_payload);
  const std::string header_seg = valid.substr(0, valid.find('.'));
  const std::string sig_seg = valid.substr(valid.rfind('.') + 1);
  const std::string payload_seg = valid.substr(header_seg.size() + 1, valid.size() - header_seg.size() - sig_seg.size() - 2);
  const std::string offline_ok = R"({"sub":"offline-1","email":"o@x","offline":true,"exp":1800000100})";

  struct Case {
    std::string name;
    std::string token;
    bool ok;
  } cases[] = {
      {"valid cloud token", valid, true},
      {"kid other than offline picks the cloud key", Keys().cloud.Token(R"({"alg":"RS256","kid":"k7"})", ok_payload), true},
      {"kid that is not a text picks the cloud key", Keys().cloud.Token(R"({"alg":"RS256","kid":5})", ok_payload), true},
      {"issuer, audience, issued-at and id are ignored",
       Keys().cloud.Token(kRS, R"({"sub":"u","exp":1800000100,"iss":"x","aud":["y"],"iat":1,"jti":"z"})"), true},
      {"expired", Keys().cloud.Token(kRS, R"({"sub":"u","exp":1799999999})"), false},
      {"exp equal to now", Keys().cloud.Token(kRS, R"({"sub":"u","exp":1800000000})"), false},
      {"no exp", Keys().cloud.Token(kRS, R"({"sub":"u"})"), false},
      {"nbf in the future", Keys().cloud.Token(kRS, R"({"sub":"u","exp":1800000100,"nbf":1800000001})"), false},
      {"nbf equal to now", Keys().cloud.Token(kRS, R"({"sub":"u","exp":1800000100,"nbf":1800000000})"), true},
      {"signature over a changed payload",
       header_seg + "." + testing::CliBase64URL(R"({"sub":"admin","email":"a@b.c","exp":1800000100})") + "." + sig_seg,
       false},
      {"signature of another token", header_seg + "." + payload_seg + "." +
                                         Keys().cloud.Token(kRS, R"({"sub":"u2","exp":1800000100})").substr(
                                             valid.rfind('.') + 1),
       false},
      {"alg none", testing::CliBase64URL(R"({"alg":"none"})") + "." + payload_seg + ".", false},
      {"alg HS256 keyed with the public key's PEM text",
       CliHS256Token(R"({"alg":"HS256","typ":"JWT"})", ok_payload, Keys().cloud.PublicPEMText()), false},
      {"alg RS512 header over an RS256 signature", Keys().cloud.Token(R"({"alg":"RS512"})", ok_payload), false},
      {"no alg", Keys().cloud.Token(R"({"typ":"JWT"})", ok_payload), false},
      {"signed with another key", Keys().stranger.Token(kRS, ok_payload), false},
      {"offline token", Keys().offline.Token(kOfflineHeader, offline_ok), true},
      {"offline key without the offline claim",
       Keys().offline.Token(kOfflineHeader, R"({"sub":"offline-1","exp":1800000100})"), false},
      {"offline key with the claim false",
       Keys().offline.Token(kOfflineHeader, R"({"sub":"offline-1","offline":false,"exp":1800000100})"), false},
      {"offline key with a cloud subject",
       Keys().offline.Token(kOfflineHeader, R"({"sub":"u1","offline":true,"exp":1800000100})"), false},
      {"offline subject prefix is case-sensitive",
       Keys().offline.Token(kOfflineHeader, R"({"sub":"Offline-1","offline":true,"exp":1800000100})"), false},
      {"cloud key with an offline subject", Keys().cloud.Token(kRS, R"({"sub":"offline-1","exp":1800000100})"), false},
      {"cloud key with the offline claim", Keys().cloud.Token(kRS, R"({"sub":"u1","offline":true,"exp":1800000100})"),
       false},
      {"cloud key with all offline signs but the kid", Keys().cloud.Token(kRS, offline_ok), false},
      {"offline kid signed by the cloud key", Keys().cloud.Token(kOfflineHeader, offline_ok), false},
      {"cloud subject that merely looks offline", Keys().cloud.Token(kRS, R"({"sub":"Offline-1","exp":1800000100})"),
       true},
      {"offline claim that is not a boolean",
       Keys().offline.Token(kOfflineHeader, R"({"sub":"offline-1","offline":"true","exp":1800000100})"), false},
      {"no subject", Keys().cloud.Token(kRS, R"({"email":"a@b.c","exp":1800000100})"), false},
      {"empty subject", Keys().cloud.Token(kRS, R"({"sub":"","exp":1800000100})"), false},
      {"subject that is not a text", Keys().cloud.Token(kRS, R"({"sub":42,"exp":1800000100})"), false},
      {"e-mail that is not a text", Keys().cloud.Token(kRS, R"({"sub":"u","email":["a"],"exp":1800000100})"), false},
      {"header not base64url", "e30*." + payload_seg + "." + sig_seg, false},
      {"payload not base64url", header_seg + ".e30*." + sig_seg, false},
      {"signature not base64url", header_seg + "." + payload_seg + ".a+b/", false},
      {"header not JSON", Keys().cloud.Token(R"({"alg":"RS256")", ok_payload), false},
      {"payload not JSON", Keys().cloud.Token(kRS, R"({"sub":"u","exp":)"), false},
      {"payload a JSON array", Keys().cloud.Token(kRS, R"(["sub","u"])"), false},
      {"two segments", header_seg + "." + payload_seg, false},
      {"four segments", valid + "." + sig_seg, false},
      {"not a token", "Bearer xyz", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    auto r = auth->Verify(c.token);
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    if (!r) ExpectUnauthorizedBody(r.error(), c.name);
  }
}

TEST(AuthVerify, OfflineKidWithoutAnOfflineKeyIsRefused) {
  auto auth = MakeAuth(nullptr, /*with_offline_key=*/false);
  StderrCapture capture;
  auto r = auth->Verify(OfflineToken("offline-1", "o@x"));
  std::string log = capture.Take();
  ASSERT_FALSE(r.has_value());
  ExpectUnauthorizedBody(r.error(), "offline kid");
  EXPECT_NE(log.find("[Auth] JWT auth rejected: no offline key on this computer"), std::string::npos) << log;
}

TEST(AuthVerify, LogsTheCauseButNotForAnEmptyToken) {
  auto auth = MakeAuth(nullptr);
  struct Case {
    std::string token;
    std::string logged;
  } cases[] = {
      {"", ""},
      {Keys().cloud.Token(kRS, R"({"sub":"u","exp":1})"), "JWT auth rejected: token is expired"},
      {Keys().cloud.Token(kRS, R"({"sub":"offline-1","exp":1800000100})"),
       "JWT auth rejected: offline key and offline subject must go together"},
  };
  for (const auto& c : cases) {
    StderrCapture capture;
    EXPECT_FALSE(auth->Verify(c.token).has_value());
    std::string log = capture.Take();
    if (c.logged.empty()) {
      EXPECT_EQ(log, "");
    } else {
      EXPECT_NE(log.find("WARN"), std::string::npos) << log;
      EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    }
  }
}

TEST(AuthVerify, WithoutKeysEveryTokenIsRefused) {
  Auth auth(nullptr);
  auto r = auth.Verify(CloudToken("u1", "a@b.c"));
  ASSERT_FALSE(r.has_value());
  ExpectUnauthorizedBody(r.error(), "no keys");
}

// ---- loading the keys ----

TEST(AuthNew, KeyFilesAndTheirErrors) {
  TempDir dir;
  auto pkcs1 = Keys().cloud.WritePKCS1(dir.path() / "pkcs1.pem");
  auto cert = Keys().cloud.WriteCertificate(dir.path() / "cert.pem");
  auto ec = testing::WriteECPublicKey(dir.path());
  auto junk = dir.Write("junk.pem", "not a key");
  // A relative path, with a detour, is taken against the working directory.
  auto relative = std::filesystem::relative(dir.path() / "sub" / ".." / "pkcs1.pem", std::filesystem::current_path());
  std::filesystem::create_directories(dir.path() / "sub");

  struct Case {
    std::optional<std::string> path;
    std::string error;  // empty: loads
  } cases[] = {
      {Keys().cloud.public_pem().string(), ""},
      {pkcs1.string(), ""},
      {cert.string(), ""},
      {relative.string(), ""},
      {std::nullopt, "CLOUD_JWT_PUBLIC_KEY_PATH environment variable is required"},
      {"", "CLOUD_JWT_PUBLIC_KEY_PATH environment variable is required"},
      {ec.string(), "reading CLOUD_JWT_PUBLIC_KEY_PATH: the key is not an RSA key"},
      {junk.string(), "reading CLOUD_JWT_PUBLIC_KEY_PATH: no PEM block found"},
      {(dir.path() / "missing.pem").string(), "reading CLOUD_JWT_PUBLIC_KEY_PATH: open "},
  };
  for (const auto& c : cases) {
    ScopedEnv env("CLOUD_JWT_PUBLIC_KEY_PATH", c.path);
    ScopedEnv offline("OFFLINE_JWT_PUBLIC_KEY_PATH", std::nullopt);
    auto auth = Auth::New(nullptr);
    if (c.error.empty()) {
      ASSERT_TRUE(auth.has_value()) << c.path.value_or("<unset>") << ": " << auth.error().message();
      // The loaded key verifies the cloud key's tokens (the clock is real here).
      auto token = Keys().cloud.Token(kRS, R"({"sub":"u","exp":99999999999})");
      EXPECT_TRUE((*auth)->Verify(token).has_value()) << *c.path;
    } else {
      ASSERT_FALSE(auth.has_value()) << c.path.value_or("<unset>");
      EXPECT_TRUE(auth.error().message().starts_with(c.error)) << auth.error().message();
    }
  }
}

TEST(AuthNew, UnreadableOfflineKeyOnlyWarns) {
  ScopedEnv cloud("CLOUD_JWT_PUBLIC_KEY_PATH", Keys().cloud.public_pem().string());
  ScopedEnv offline("OFFLINE_JWT_PUBLIC_KEY_PATH", "/nonexistent/offline.pem");
  StderrCapture capture;
  auto auth = Auth::New(nullptr);
  std::string log = capture.Take();
  ASSERT_TRUE(auth.has_value()) << auth.error().message();
  EXPECT_NE(log.find("WARN"), std::string::npos);
  EXPECT_NE(log.find("[Auth] Could not read OFFLINE_JWT_PUBLIC_KEY_PATH: open /nonexistent/offline.pem"),
            std::string::npos)
      << log;
  auto token = Keys().offline.Token(kOfflineHeader, R"({"sub":"offline-1","offline":true,"exp":99999999999})");
  EXPECT_FALSE((*auth)->Verify(token).has_value());
}

TEST(AuthNew, OfflineKeyIsLoadedWhenSet) {
  ScopedEnv cloud("CLOUD_JWT_PUBLIC_KEY_PATH", Keys().cloud.public_pem().string());
  ScopedEnv offline("OFFLINE_JWT_PUBLIC_KEY_PATH", Keys().offline.public_pem().string());
  auto auth = Auth::New(nullptr);
  ASSERT_TRUE(auth.has_value());
  auto token = Keys().offline.Token(kOfflineHeader, R"({"sub":"offline-1","offline":true,"exp":99999999999})");
  EXPECT_TRUE((*auth)->Verify(token).has_value());
}

TEST(AuthNew, ApiContainerNeedsTheCloudKey) {
  TempDir dir;
  {
    ScopedEnv cloud("CLOUD_JWT_PUBLIC_KEY_PATH", std::nullopt);
    testutil::ScopedEnv db_env("DATABASE_PATH", (dir.path() / "tovk.sqlite").string());
    testutil::ScopedEnv previews_env("PREVIEWS_PATH", (dir.path() / "previews").string());
    auto app = App::New("api");
    ASSERT_FALSE(app.has_value());
    EXPECT_EQ(app.error().message(), "CLOUD_JWT_PUBLIC_KEY_PATH environment variable is required");
  }
  ScopedEnv cloud("CLOUD_JWT_PUBLIC_KEY_PATH", Keys().cloud.public_pem().string());
  auto app = testing::OpenApp(dir.path(), "api");
  ASSERT_NE(app, nullptr);
  auto token = Keys().cloud.Token(kRS, R"({"sub":"u1","email":"a@b.c","exp":99999999999})");
  auto user = app->auth->Resolve(app->ctx, token);
  ASSERT_TRUE(user.has_value()) << user.error().message();
  EXPECT_EQ(user->id, "u1");
  // The worker's container has an Auth without keys.
  auto worker = testing::OpenApp(dir.path(), "worker");
  ASSERT_NE(worker, nullptr);
  EXPECT_FALSE(worker->auth->Verify(token).has_value());
}

// A rename re-owns the account's search documents on a thread of its own,
// through the indexing service. A container dropped without Shutdown must
// let that task end before the services it uses are destroyed.
TEST(AuthNew, DroppedContainerEndsTheReownBeforeTheIndexingServiceGoes) {
  TempDir dir;
  ScopedEnv cloud("CLOUD_JWT_PUBLIC_KEY_PATH", Keys().cloud.public_pem().string());
  auto app = testing::OpenApp(dir.path(), "api");
  ASSERT_NE(app, nullptr);
  testing::Exec(*app, "INSERT INTO users(id, email) VALUES ('old-sub', 'a@b.c')");
  std::atomic<bool> started{false}, finished{false};
  App* raw = app.get();
  app->auth->SetReownSearchDocuments([&, raw](const base::Context& ctx, const std::string& user) -> Status {
    started = true;
    std::mutex mu;
    std::condition_variable cv;
    std::unique_lock<std::mutex> lock(mu);
    ctx.Wait(lock, cv, [] { return false; });  // until the container is going
    // A real re-own takes a while (a query, then the search server): long
    // enough for the container to destroy its services unless it waits.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto st = raw->indexing->ReownSearchDocuments(ctx, user);
    finished = true;
    return st;
  });
  ASSERT_TRUE(app->auth->Resolve(app->ctx, CloudToken("new-sub", "a@b.c")).has_value());
  while (!started) std::this_thread::yield();
  app.reset();  // a use after free here is what AddressSanitizer builds catch
  EXPECT_TRUE(finished);
}

// ---- resolving: users, renames and adoption ----

class AuthResolve : public ::testing::Test {
 protected:
  void SetUp() override {
    auth_ = MakeAuth(app_.get());
    auth_->SetReownSearchDocuments([this](const base::Context&, const std::string& id) -> Status {
      std::lock_guard<std::mutex> g(mu_);
      reowned_.push_back(id);
      return {};
    });
  }

  Result<AuthenticatedUser> Resolve(const std::string& token) { return auth_->Resolve(app_->ctx, token); }

  void AddUser(const std::string& id, const std::string& email) {
    testing::Exec(*app_, "INSERT INTO users(id, email) VALUES (?, ?)", {id, email});
  }
  // A location with one system-log row and one team share, all owned by the user.
  void AddOwnedRows(const std::string& user, const std::string& tag) {
    testing::Exec(*app_,
                  "INSERT INTO storage_locations(id, user_id, provider, provider_account_id) VALUES (?, ?, 'local', ?)",
                  {"loc-" + tag, user, "/" + tag});
    testing::Exec(*app_,
                  "INSERT INTO system_logs(id, user_id, level, category, message) VALUES (?, ?, 'info', 'storage', 'm')",
                  {"log-" + tag, user});
    testing::Exec(*app_,
                  "INSERT INTO team_shares(id, user_id, storage_location_id, folder, label) VALUES (?, ?, ?, '/', 'l')",
                  {"share-" + tag, user, "loc-" + tag});
  }
  // "row:owner" of every row of the three owned tables, sorted.
  std::string Owners() {
    std::string out;
    for (std::string table : {"storage_locations", "system_logs", "team_shares"}) {
      auto rows = app_->db.Query(app_->ctx, "SELECT id, user_id FROM " + table + " ORDER BY id");
      for (const auto& row : *rows) out += row[0].bytes() + ":" + row[1].bytes() + " ";
    }
    return out;
  }
  std::string Users() {
    std::string out;
    auto rows = app_->db.Query(app_->ctx, "SELECT id, email FROM users ORDER BY id");
    for (const auto& row : *rows) out += row[0].bytes() + "=" + row[1].bytes() + " ";
    return out;
  }
  std::vector<std::string> Reowned() {
    auth_->WaitForTasks();
    std::lock_guard<std::mutex> g(mu_);
    return reowned_;
  }

  TestApp app_;
  std::unique_ptr<Auth> auth_;
  std::mutex mu_;
  std::vector<std::string> reowned_;
};

TEST_F(AuthResolve, FirstRequestCreatesTheUser) {
  auto user = Resolve(CloudToken("u1", "a@b.c"));
  ASSERT_TRUE(user.has_value()) << user.error().message();
  EXPECT_EQ(*user, (AuthenticatedUser{"u1", "a@b.c", false}));
  EXPECT_EQ(db::RecordJSON(*user), R"({"id":"u1","email":"a@b.c"})");
  EXPECT_EQ(Users(), "u1=a@b.c ");
  // The new row has the columns' defaults and is now the active account.
  EXPECT_EQ(QueryText(*app_, "SELECT enabled_categories IS NULL AND context_enabled IS NULL FROM users"), "1");
  EXPECT_EQ(*app_->active_user->ActiveUserID(app_->ctx), "u1");
  EXPECT_TRUE(Reowned().empty());
}

TEST_F(AuthResolve, OfflineCallerIsMarkedInTheReply) {
  auto user = Resolve(OfflineToken("offline-7", "me@local"));
  ASSERT_TRUE(user.has_value()) << user.error().message();
  EXPECT_EQ(db::RecordJSON(*user), R"({"id":"offline-7","email":"me@local","offline":true})");
}

TEST_F(AuthResolve, ChangedEmailUpdatesTheRow) {
  AddUser("u1", "old@b.c");
  testing::Exec(*app_, "UPDATE users SET updated_at = '2000-01-01 00:00:00'");
  auto user = Resolve(CloudToken("u1", "new@b.c"));
  ASSERT_TRUE(user.has_value());
  EXPECT_EQ(user->email, "new@b.c");
  EXPECT_EQ(Users(), "u1=new@b.c ");
  EXPECT_NE(QueryText(*app_, "SELECT updated_at FROM users"), "2000-01-01 00:00:00");
}

TEST_F(AuthResolve, EmailHeldByAnotherAccountKeepsTheOldAddress) {
  AddUser("u1", "a@b.c");
  AddUser("u2", "b@b.c");
  StderrCapture capture;
  auto user = Resolve(CloudToken("u1", "b@b.c"));
  std::string log = capture.Take();
  ASSERT_TRUE(user.has_value()) << user.error().message();
  EXPECT_EQ(user->email, "a@b.c");
  EXPECT_EQ(Users(), "u1=a@b.c u2=b@b.c ");
  EXPECT_NE(log.find("Kept the e-mail address of u1"), std::string::npos) << log;
}

TEST_F(AuthResolve, NewSubjectWithAKnownEmailTakesOverThatAccount) {
  AddUser("old-sub", "a@b.c");
  AddUser("other", "z@b.c");
  AddOwnedRows("old-sub", "1");
  AddOwnedRows("old-sub", "2");
  AddOwnedRows("other", "3");
  testing::Exec(*app_, "UPDATE users SET context_enabled = 1 WHERE id = 'old-sub'");

  auto user = Resolve(CloudToken("new-sub", "a@b.c"));
  ASSERT_TRUE(user.has_value()) << user.error().message();
  EXPECT_EQ(*user, (AuthenticatedUser{"new-sub", "a@b.c", false}));
  EXPECT_EQ(Users(), "new-sub=a@b.c other=z@b.c ");
  EXPECT_EQ(QueryText(*app_, "SELECT context_enabled FROM users WHERE id = 'new-sub'"), "1");  // the same row
  EXPECT_EQ(Owners(),
            "loc-1:new-sub loc-2:new-sub loc-3:other "
            "log-1:new-sub log-2:new-sub log-3:other "
            "share-1:new-sub share-2:new-sub share-3:other ");
  EXPECT_EQ(QueryText(*app_, "SELECT count(*) FROM pragma_foreign_key_check"), "0");
  EXPECT_EQ(Reowned(), std::vector<std::string>{"new-sub"});
}

TEST_F(AuthResolve, TokenWithoutEmailNeverTakesOverAnotherAccount) {
  auto first = Resolve(Keys().cloud.Token(kRS, R"({"sub":"u1","exp":1800000100})"));
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(first->email, "");
  AddOwnedRows("u1", "1");

  auto second = Resolve(Keys().cloud.Token(kRS, R"({"sub":"u2","exp":1800000100})"));
  ASSERT_FALSE(second.has_value());
  auto body = apperr::ToBody(second.error(), "");
  EXPECT_EQ(body.statusCode, 409);
  EXPECT_EQ(apperr::MessageText(body.message), "Another account without an e-mail address already uses this computer");
  EXPECT_EQ(Users(), "u1= ");
  EXPECT_EQ(Owners(), "loc-1:u1 log-1:u1 share-1:u1 ");
  // The first account still signs in.
  EXPECT_TRUE(Resolve(Keys().cloud.Token(kRS, R"({"sub":"u1","exp":1800000100})")).has_value());
}

TEST_F(AuthResolve, CloudSignInAdoptsTheOfflineAccounts) {
  AddUser("offline-a", "me@local");
  AddUser("offline-b", "me2@local");
  AddUser("Offline-c", "cloud-like@x");  // a cloud subject: the prefix is matched with its case
  AddUser("someone", "s@x");
  AddOwnedRows("offline-a", "1");
  AddOwnedRows("offline-b", "2");
  AddOwnedRows("Offline-c", "3");
  AddOwnedRows("someone", "4");

  StderrCapture capture;
  auto user = Resolve(CloudToken("cloud-1", "me@cloud"));
  std::string log = capture.Take();
  ASSERT_TRUE(user.has_value()) << user.error().message();
  EXPECT_EQ(Users(), "Offline-c=cloud-like@x cloud-1=me@cloud someone=s@x ");
  EXPECT_EQ(Owners(),
            "loc-1:cloud-1 loc-2:cloud-1 loc-3:Offline-c loc-4:someone "
            "log-1:cloud-1 log-2:cloud-1 log-3:Offline-c log-4:someone "
            "share-1:cloud-1 share-2:cloud-1 share-3:Offline-c share-4:someone ");
  EXPECT_NE(log.find("[Auth] Moved the offline folders on this computer to the signed in account"), std::string::npos)
      << log;
  EXPECT_EQ(Reowned(), std::vector<std::string>{"cloud-1"});

  // A later offline sign-in moves nothing back.
  auto offline = Resolve(OfflineToken("offline-z", "me@local"));
  ASSERT_TRUE(offline.has_value()) << offline.error().message();
  EXPECT_EQ(Owners(),
            "loc-1:cloud-1 loc-2:cloud-1 loc-3:Offline-c loc-4:someone "
            "log-1:cloud-1 log-2:cloud-1 log-3:Offline-c log-4:someone "
            "share-1:cloud-1 share-2:cloud-1 share-3:Offline-c share-4:someone ");
  EXPECT_EQ(Users(), "Offline-c=cloud-like@x cloud-1=me@cloud offline-z=me@local someone=s@x ");
}

TEST_F(AuthResolve, FailedAdoptionOnlyWarnsAndKeepsTheOfflineData) {
  AddUser("offline-a", "me@local");
  AddOwnedRows("offline-a", "1");
  // The move of the locations succeeds inside the transaction; the delete
  // of the offline row then fails, so everything must roll back.
  testing::Exec(*app_,
                "CREATE TRIGGER no_delete BEFORE DELETE ON users BEGIN SELECT RAISE(ABORT, 'deletes blocked'); END");
  StderrCapture capture;
  auto user = Resolve(CloudToken("cloud-1", "me@cloud"));
  std::string log = capture.Take();
  ASSERT_TRUE(user.has_value()) << user.error().message();
  EXPECT_EQ(Owners(), "loc-1:offline-a log-1:offline-a share-1:offline-a ");
  EXPECT_EQ(Users(), "cloud-1=me@cloud offline-a=me@local ");
  EXPECT_NE(log.find("[Auth] Could not move the offline folders to me@cloud: deletes blocked"), std::string::npos)
      << log;
  EXPECT_TRUE(Reowned().empty());
  // The sign-in still made the account active.
  EXPECT_EQ(*app_->active_user->ActiveUserID(app_->ctx), "cloud-1");
}

TEST_F(AuthResolve, DatabaseFailureOfTheUpsertIsReturnedUnchanged) {
  testing::Exec(*app_, "CREATE TRIGGER no_insert BEFORE INSERT ON users BEGIN SELECT RAISE(ABORT, 'inserts blocked'); END");
  auto user = Resolve(CloudToken("u1", "a@b.c"));
  ASSERT_FALSE(user.has_value());
  EXPECT_EQ(user.error().message(), "inserts blocked");
  EXPECT_EQ(user.error().FindHTTP(), nullptr);  // the dispatcher answers 500
}

TEST_F(AuthResolve, FailedReownOnlyWarns) {
  auth_->SetReownSearchDocuments(
      [](const base::Context&, const std::string&) -> Status { return Fail("search engine unreachable"); });
  AddUser("old-sub", "a@b.c");
  StderrCapture capture;
  auto user = Resolve(CloudToken("new-sub", "a@b.c"));
  auth_->WaitForTasks();
  std::string log = capture.Take();
  ASSERT_TRUE(user.has_value());
  EXPECT_NE(log.find("[Auth] Could not update search ownership for new-sub: search engine unreachable"),
            std::string::npos)
      << log;
}

TEST_F(AuthResolve, ConcurrentFirstRequestsCreateOneRow) {
  const std::string token = CloudToken("u1", "a@b.c");
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (Resolve(token)) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 8);
  EXPECT_EQ(Users(), "u1=a@b.c ");
}

TEST_F(AuthResolve, FindUser) {
  AddUser("u1", "a@b.c");
  auto found = auth_->FindUser(app_->ctx, "u1");
  ASSERT_TRUE(found.has_value());
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->email, "a@b.c");
  auto missing = auth_->FindUser(app_->ctx, "nobody");
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
}

}  // namespace
}  // namespace nuvra::core::auth
