#include <gtest/gtest.h>

#include <chrono>

#include "core/storage/storage_fixture.h"
#include "storage/local.h"

namespace nuvra::core {
namespace {

using testing::Answer;
using testing::Exec;

class StorageCredentialsTest : public testing::StorageTest {
 protected:
  std::string AddSSHLocation(const std::string& user_id, const db::Value& password, const db::Value& key,
                             const db::Value& port) {
    const std::string id = AddLocation(user_id, "ssh");
    Exec(*app_,
         "UPDATE storage_locations SET ssh_host = 'h', ssh_port = ?, ssh_username = 'ann', ssh_auth_type = "
         "'password', ssh_password_encrypted = ?, ssh_private_key_encrypted = ?, ssh_passphrase_encrypted = '' "
         "WHERE id = ?",
         {port, password, key, id});
    return id;
  }
};

// A provider that remembers what Authenticate received.
class RecordingProvider final : public storage::Provider {
 public:
  explicit RecordingProvider(storage::Credentials* seen, Status answer = {}) : seen_(seen), answer_(answer) {}
  Status Authenticate(const base::Context&, const storage::Credentials& c) override {
    *seen_ = c;
    return answer_;
  }
  Status DeleteFile(const base::Context&, const std::string&, const std::string&) override { return {}; }
  Result<std::string> GetFileContent(const base::Context&, const std::string&, const std::string&) override {
    return std::string();
  }
  Result<storage::FileMetadata> GetFileMetadata(const base::Context&, const std::string&) override {
    return storage::FileMetadata{};
  }
  Result<std::vector<storage::File>> ListFiles(const base::Context&, const std::vector<std::string>&,
                                               const storage::ListOptions&) override {
    return std::vector<storage::File>{};
  }

 private:
  storage::Credentials* seen_;
  Status answer_;
};

TEST_F(StorageCredentialsTest, SSHCredentialsOpenTheSecretsAndCarryTheKeptHostKey) {
  const std::string id = AddSSHLocation("u1", Seal("pw"), db::Value(), db::Value());
  Exec(*app_, "INSERT INTO ssh_host_keys(storage_location_id, host_key) VALUES (?, 'ssh-rsa AAAAB3')", {id});
  auto c = service().CredentialsFor(ctx(), Row(id));
  ASSERT_TRUE(c.has_value()) << c.error().message();
  ASSERT_TRUE(c->SSH.has_value());
  EXPECT_EQ(c->SSH->Host, "h");
  EXPECT_EQ(c->SSH->Port, 22);  // NULL port
  EXPECT_EQ(c->SSH->Username, "ann");
  EXPECT_EQ(c->SSH->AuthType, "password");
  EXPECT_EQ(c->SSH->Password, "pw");
  EXPECT_EQ(c->SSH->PrivateKey, "");  // NULL column
  EXPECT_EQ(c->SSH->Passphrase, "");  // empty column
  EXPECT_EQ(c->SSH->RemotePath, "");
  EXPECT_EQ(c->SSH->HostKey, "ssh-rsa AAAAB3");
  EXPECT_EQ(c->AccessToken, "");

  // No kept key: an empty one, which the first connection fills in.
  const std::string fresh = AddSSHLocation("u1", db::Value(), db::Value(), 2222);
  auto f = service().CredentialsFor(ctx(), Row(fresh));
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->SSH->Port, 2222);
  EXPECT_EQ(f->SSH->HostKey, "");
}

TEST_F(StorageCredentialsTest, SealedColumnsThatDoNotOpenFailTheCredentials) {
  const std::string bad = AddSSHLocation("u1", "not-sealed", db::Value(), db::Value());
  EXPECT_EQ(Answer(service().CredentialsFor(ctx(), Row(bad))), "plain: Malformed encrypted token");
  const std::string good = AddSSHLocation("u1", db::Value(), Seal("key"), db::Value());
  testutil::ScopedEnv other_key("ENCRYPTION_KEY", std::string(64, 'b'));
  EXPECT_EQ(Answer(service().CredentialsFor(ctx(), Row(good))),
            "plain: Unsupported state or unable to authenticate data");
}

TEST_F(StorageCredentialsTest, CloudCredentialsOpenTheTokens) {
  const std::string id = AddLocation("u1", "google_drive");
  Exec(*app_,
       "UPDATE storage_locations SET access_token_encrypted = ?, refresh_token_encrypted = ?, token_expires_at = "
       "'2030-01-02 03:04:05.678' WHERE id = ?",
       {Seal("at"), Seal("rt"), id});
  auto c = service().CredentialsFor(ctx(), Row(id));
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->AccessToken, "at");
  EXPECT_EQ(c->RefreshToken, "rt");
  EXPECT_FALSE(c->SSH.has_value());
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(c->ExpiresAt.time_since_epoch()).count(),
            1893553445678);

  // A local location has no tokens; a NULL expiry counts as now.
  const std::string local = AddLocation("u1", "local");
  const auto before = std::chrono::system_clock::now();
  auto l = service().CredentialsFor(ctx(), Row(local));
  const auto after = std::chrono::system_clock::now();
  ASSERT_TRUE(l.has_value());
  EXPECT_EQ(l->AccessToken, "");
  EXPECT_EQ(l->RefreshToken, "");
  EXPECT_GE(l->ExpiresAt, before);
  EXPECT_LE(l->ExpiresAt, after);
}

TEST_F(StorageCredentialsTest, TheTerminalGetsOnlySSHLocationsOfTheCaller) {
  const std::string ssh = AddSSHLocation("u1", Seal("pw"), db::Value(), 2200);
  auto c = service().CredentialsForTerminal(ctx(), alice_, ssh);
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_EQ(c->Password, "pw");
  EXPECT_EQ(c->Port, 2200);
  const std::string local = AddLocation("u1", "local");
  EXPECT_EQ(Answer(service().CredentialsForTerminal(ctx(), alice_, local)),
            "400 Storage location " + local + " is not an SSH connection.");
  EXPECT_EQ(Answer(service().CredentialsForTerminal(ctx(), bob_, ssh)), "404 Storage location " + ssh + " not found");
}

TEST_F(StorageCredentialsTest, AuthenticatedProviderBuildsAndAuthenticates) {
  const std::string local = AddLocation("u1", "local");
  auto p = app_->AuthenticatedProvider(ctx(), Row(local));
  ASSERT_TRUE(p.has_value()) << p.error().message();
  EXPECT_NE(dynamic_cast<storage::Local*>(p->get()), nullptr);

  const std::string odd = AddLocation("u1", "ftp");
  EXPECT_EQ(Answer(app_->AuthenticatedProvider(ctx(), Row(odd))), "plain: Unknown storage provider: ftp");

  // A Drive location without its tokens is made, then refused by its own
  // provider's authentication.
  const std::string drive = AddLocation("u1", "google_drive");
  auto refused = app_->AuthenticatedProvider(ctx(), Row(drive));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(Answer(refused),
            "plain: Google Drive authentication failed: oauth2: token expired and refresh token is not set");
}

TEST_F(StorageCredentialsTest, AuthenticatedProviderPassesCredentialsAndAuthenticationErrors) {
  storage::Credentials seen;
  Status answer;
  service().seams().new_provider = [&](std::string_view,
                                       const storage::Deps&) -> Result<std::unique_ptr<storage::Provider>> {
    return std::make_unique<RecordingProvider>(&seen, answer);
  };
  const std::string drive = AddLocation("u1", "google_drive");
  Exec(*app_, "UPDATE storage_locations SET access_token_encrypted = ? WHERE id = ?", {Seal("drive-at"), drive});
  ASSERT_TRUE(service().AuthenticatedProvider(ctx(), Row(drive)).has_value());
  EXPECT_EQ(seen.AccessToken, "drive-at");

  answer = Fail("invalid_grant: Token has been expired or revoked.");
  EXPECT_EQ(Answer(service().AuthenticatedProvider(ctx(), Row(drive))),
            "plain: invalid_grant: Token has been expired or revoked.");
}

TEST_F(StorageCredentialsTest, AuthenticatedProviderRenewsAnExpiringOneDriveToken) {
  storage::Credentials seen;
  service().seams().new_provider = [&](std::string_view,
                                       const storage::Deps&) -> Result<std::unique_ptr<storage::Provider>> {
    return std::make_unique<RecordingProvider>(&seen);
  };
  int refreshes = 0;
  service().seams().refresh_microsoft_access_token = [&](const base::Context&, const std::string& refresh,
                                                         const storage::Deps&) -> Result<MicrosoftTokens> {
    ++refreshes;
    EXPECT_EQ(refresh, "od-rt");
    return MicrosoftTokens{"od-new", "od-rt2", 3600};
  };
  const std::string od = AddLocation("u1", "onedrive");
  Exec(*app_,
       "UPDATE storage_locations SET access_token_encrypted = ?, refresh_token_encrypted = ?, token_expires_at = "
       "'2001-01-01 00:00:00.000' WHERE id = ?",
       {Seal("od-old"), Seal("od-rt"), od});
  ASSERT_TRUE(service().AuthenticatedProvider(ctx(), Row(od)).has_value());
  EXPECT_EQ(seen.AccessToken, "od-new");
  EXPECT_EQ(seen.RefreshToken, "od-rt2");
  EXPECT_GT(seen.ExpiresAt, std::chrono::system_clock::now() + std::chrono::minutes(59));
  // Written back: the next provider uses the stored token without renewing.
  ASSERT_TRUE(service().AuthenticatedProvider(ctx(), Row(od)).has_value());
  EXPECT_EQ(seen.AccessToken, "od-new");
  EXPECT_EQ(refreshes, 1);
}

}  // namespace
}  // namespace nuvra::core
