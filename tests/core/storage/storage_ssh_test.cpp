// The storage service's SSH operations against a real sshd on loopback.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/storage/storage_fixture.h"
#include "storage/seal.h"
#include "storage/ssh.h"
#include "storage/ssh_server.h"

namespace nuvra::core {
namespace {

namespace fs = std::filesystem;
using testing::Answer;
using testing::Exec;
using testing::QueryInt;
using testing::QueryText;

class StorageSSHTest : public storage::testing::SSHServerSuite<testing::StorageTest> {
 protected:
  void SetUp() override {
    testing::StorageTest::SetUp();
    if (server_ == nullptr) GTEST_SKIP() << skip_reason_;
  }

  static SSHConnectFields Fields(const std::string& key, const std::string& remote_path = "") {
    SSHConnectFields f;
    f.host = "127.0.0.1";
    f.port = server_->port();
    f.username = storage::testing::CurrentUser();
    f.authType = "private_key";
    f.privateKey = key;
    f.remotePath = remote_path;
    return f;
  }
};

TEST_F(StorageSSHTest, TestingAndBrowsingAnswerFromTheServer) {
  const std::string user = storage::testing::CurrentUser();
  auto ok = service().TestSSHConnection(ctx(), alice_, Fields(server_->client_key()));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(db::RecordJSON(*ok), "{\"reachable\":true,\"message\":\"Connected as " + user + "@127.0.0.1\"}");
  const std::string stranger = testutil::ReadFile(server_->MakeKey("stranger"));
  auto refused = service().TestSSHConnection(ctx(), alice_, Fields(stranger));
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(db::RecordJSON(*refused),
            "{\"reachable\":false,\"message\":\"SSH authentication failed: getConnection: All configured "
            "authentication methods failed\"}");

  testutil::TempDir dir;
  fs::permissions(dir.path(), fs::perms(0755));
  for (const char* folder : {"B", "a", "C", ".config"}) fs::create_directory(dir.path() / folder);
  auto listed = service().ListSSHDirectory(ctx(), alice_, Fields(server_->client_key()), dir.path().string());
  ASSERT_TRUE(listed.has_value()) << listed.error().message();
  EXPECT_EQ(listed->path, dir.path().string());
  const std::vector<DirectoryEntry> want = {
      {"a", (dir.path() / "a").string()}, {"B", (dir.path() / "B").string()}, {"C", (dir.path() / "C").string()}};
  EXPECT_EQ(listed->entries, want);

  // A blank path lists the login folder under its full name.
  auto home = service().ListSSHDirectory(ctx(), alice_, Fields(server_->client_key()), "  ");
  ASSERT_TRUE(home.has_value()) << home.error().message();
  EXPECT_TRUE(home->path.starts_with("/")) << home->path;

  auto wrong = service().ListSSHDirectory(ctx(), alice_, Fields(stranger), "");
  EXPECT_EQ(Answer(wrong), "400 SSH authentication failed: getConnection: All configured authentication methods failed");
  EXPECT_EQ(QueryInt(*app_, "SELECT count(*) FROM storage_locations"), 0);
}

TEST_F(StorageSSHTest, AConnectedServerKeepsItsKeyAndAnotherServerIsRefused) {
  testutil::TempDir dir;
  fs::permissions(dir.path(), fs::perms(0755));
  dir.Write("note.txt", "remote words");
  auto r = service().Connect(ctx(), alice_,
                             ConnectStorageBody{"ssh", std::nullopt, Fields(server_->client_key(), dir.path())});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  const db::StorageLocation& row = r->location;
  ASSERT_TRUE(row.ssh_private_key_encrypted.Valid);
  EXPECT_EQ(row.ssh_private_key_encrypted.S.find("PRIVATE KEY"), std::string::npos);
  EXPECT_EQ(*storage::DecryptToken(row.ssh_private_key_encrypted.S), server_->client_key());
  const std::string kept_sql = "SELECT host_key FROM ssh_host_keys WHERE storage_location_id = ?";
  EXPECT_EQ(QueryText(*app_, kept_sql, {row.id}), server_->host_key());

  // The kept key admits the server; the provider reads its files.
  auto provider = app_->AuthenticatedProvider(ctx(), row);
  ASSERT_TRUE(provider.has_value()) << provider.error().message();
  auto content = (*provider)->GetFileContent(ctx(), (dir.path() / "note.txt").string(), dir.path().string());
  ASSERT_TRUE(content.has_value()) << content.error().message();
  EXPECT_EQ(*content, "remote words");

  // Another key kept for the location stands for another server.
  const std::string other = testutil::ReadFile(server_->MakeKey("other_host").string() + ".pub");
  Exec(*app_, "UPDATE ssh_host_keys SET host_key = ? WHERE storage_location_id = ?", {other, row.id});
  auto refused = app_->AuthenticatedProvider(ctx(), row);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message().find("The host key of 127.0.0.1 differs"), std::string::npos)
      << refused.error().message();
  EXPECT_EQ(QueryText(*app_, kept_sql, {row.id}), other);

  // A location without a kept key keeps the key of its first connection.
  Exec(*app_, "DELETE FROM ssh_host_keys WHERE storage_location_id = ?", {row.id});
  ASSERT_TRUE(app_->AuthenticatedProvider(ctx(), row).has_value());
  EXPECT_EQ(QueryText(*app_, kept_sql, {row.id}), server_->host_key());
}

}  // namespace
}  // namespace nuvra::core
