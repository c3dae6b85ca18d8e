// Password and keyboard-interactive SSH logins against real sshd servers that
// check the password through PAM, one server per method, with a throwaway
// account that the suite adds and removes. PAM reads the shadow file, and
// only root may add an account, so the suite runs only as root.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "core/storage/storage_fixture.h"
#include "storage/errors.h"
#include "storage/seal.h"
#include "storage/ssh.h"
#include "storage/ssh_server.h"

namespace nuvra::core {
namespace {

using testing::QueryText;
using storage::testing::SSHServer;

constexpr const char* kAuthFailed =
    "SSH authentication failed: getConnection: All configured authentication methods failed";

// A local account with a password, removed again when dropped.
class ThrowawayAccount {
 public:
  static std::unique_ptr<ThrowawayAccount> Add(const std::string& password, std::string* skip_reason) {
    auto account = std::unique_ptr<ThrowawayAccount>(new ThrowawayAccount());
    account->name_ = "nuvra-ssh-" + std::to_string(::getpid());
    auto added = testutil::RunProcess({"/usr/sbin/useradd", "--no-create-home", "--home-dir", "/nonexistent",
                                       "--shell", "/bin/sh", account->name_});
    if (added.exit_code != 0) {
      *skip_reason = "useradd failed: " + added.err;
      return nullptr;
    }
    account->added_ = true;
    auto set = testutil::RunProcess({"/bin/sh", "-c", "printf '%s:%s\\n' \"$1\" \"$2\" | /usr/sbin/chpasswd", "sh",
                                     account->name_, password});
    if (set.exit_code != 0) {
      *skip_reason = "chpasswd failed: " + set.err;
      return nullptr;
    }
    return account;
  }
  ~ThrowawayAccount() {
    if (added_) testutil::RunProcess({"/usr/sbin/userdel", name_});
  }
  const std::string& name() const { return name_; }

 private:
  ThrowawayAccount() = default;
  std::string name_;
  bool added_ = false;
};

class StorageSSHLoginTest : public testing::StorageTest {
 protected:
  static void SetUpTestSuite() {
    if (::geteuid() != 0) {
      skip_reason_ = "password logins are checked by PAM against the shadow file, which needs root";
      return;
    }
    account_ = ThrowawayAccount::Add(kPassword, &skip_reason_).release();
    if (account_ == nullptr) return;
    password_server_ = SSHServer::Start(&skip_reason_,
                                        "UsePAM yes\nPasswordAuthentication yes\nKbdInteractiveAuthentication no\n")
                           .release();
    if (password_server_ == nullptr) return;
    kbdint_server_ = SSHServer::Start(&skip_reason_,
                                      "UsePAM yes\nPasswordAuthentication no\nKbdInteractiveAuthentication yes\n")
                         .release();
  }
  static void TearDownTestSuite() {
    delete password_server_;
    delete kbdint_server_;
    delete account_;
    password_server_ = kbdint_server_ = nullptr;
    account_ = nullptr;
  }
  void SetUp() override {
    testing::StorageTest::SetUp();
    if (kbdint_server_ == nullptr) GTEST_SKIP() << skip_reason_;
  }

  static storage::SSHCredentials PasswordLogin(const SSHServer& server, const std::string& password) {
    storage::SSHCredentials c;
    c.Host = "127.0.0.1";
    c.Port = server.port();
    c.Username = account_->name();
    c.AuthType = "password";
    c.Password = password;
    return c;
  }

  static constexpr const char* kPassword = "correct horse 'battery' $taple";
  static ThrowawayAccount* account_;
  static SSHServer* password_server_;
  static SSHServer* kbdint_server_;
  static std::string skip_reason_;
};

ThrowawayAccount* StorageSSHLoginTest::account_ = nullptr;
SSHServer* StorageSSHLoginTest::password_server_ = nullptr;
SSHServer* StorageSSHLoginTest::kbdint_server_ = nullptr;
std::string StorageSSHLoginTest::skip_reason_;

TEST_F(StorageSSHLoginTest, PasswordAndKeyboardInteractiveServersAdmitTheRightPasswordOnly) {
  struct Case {
    const char* method;
    const SSHServer* server;
    std::string password;
    bool admitted;
  };
  const Case cases[] = {
      {"password", password_server_, kPassword, true},
      {"password", password_server_, "wrong horse", false},
      {"keyboard-interactive", kbdint_server_, kPassword, true},
      {"keyboard-interactive", kbdint_server_, "wrong horse", false},
      {"keyboard-interactive", kbdint_server_, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " with \"" + c.password + "\"");
    storage::Credentials credentials;
    credentials.SSH = PasswordLogin(*c.server, c.password);
    storage::SSH ssh;
    auto st = ssh.Authenticate(ctx(), credentials);
    if (c.admitted) {
      ASSERT_TRUE(st.has_value()) << st.error().message();
      ASSERT_TRUE(ssh.credentials().has_value());
      EXPECT_EQ(ssh.credentials()->HostKey, c.server->host_key());
      // The provider works over that login.
      auto home = ssh.ResolvePath(ctx(), ".");
      EXPECT_TRUE(home.has_value()) << home.error().message();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().message(), kAuthFailed);
      EXPECT_TRUE(storage::IsAuthFailure(st.error()));
      EXPECT_FALSE(ssh.credentials().has_value());
    }
  }
}

TEST_F(StorageSSHLoginTest, ConnectingByPasswordSealsItAndKeepsTheServersKey) {
  SSHConnectFields f;
  f.host = "127.0.0.1";
  f.port = kbdint_server_->port();
  f.username = account_->name();
  f.authType = "password";
  f.password = kPassword;
  f.remotePath = "/";
  auto tested = service().TestSSHConnection(ctx(), alice_, f);
  ASSERT_TRUE(tested.has_value()) << tested.error().message();
  EXPECT_EQ(db::RecordJSON(*tested),
            "{\"reachable\":true,\"message\":\"Connected as " + account_->name() + "@127.0.0.1\"}");

  auto r = service().Connect(ctx(), alice_, ConnectStorageBody{"ssh", std::nullopt, f});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  const db::StorageLocation& row = r->location;
  ASSERT_TRUE(row.ssh_password_encrypted.Valid);
  EXPECT_EQ(row.ssh_password_encrypted.S.find("horse"), std::string::npos);
  EXPECT_EQ(*storage::DecryptToken(row.ssh_password_encrypted.S), kPassword);
  EXPECT_EQ(QueryText(*app_, "SELECT host_key FROM ssh_host_keys WHERE storage_location_id = ?", {row.id}),
            kbdint_server_->host_key());

  f.password = "wrong horse";
  auto refused = service().TestSSHConnection(ctx(), alice_, f);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(db::RecordJSON(*refused), std::string("{\"reachable\":false,\"message\":\"") + kAuthFailed + "\"}");
}

}  // namespace
}  // namespace nuvra::core
