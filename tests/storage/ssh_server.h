// A real OpenSSH server for tests: Debian's sshd run in the foreground on a
// free loopback port (127.0.0.1, and ::1 where the machine has it), with its
// own host key, a test client key and its whole configuration in a temporary
// folder, so the machine's /etc is never read or changed.
//
// Run by an ordinary user it admits that user by key. Run by root it admits
// root by key and, for logins that need permission checks to apply, the
// user "nobody" by the same key (its shell refuses commands, so SFTP only).
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <pwd.h>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "testutil/testutil.h"

namespace nuvra::storage::testing {

inline constexpr const char* kSSHD = "/usr/sbin/sshd";
inline constexpr const char* kSSHKeygen = "/usr/bin/ssh-keygen";

// A port that nothing listened on a moment ago.
inline int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

inline std::string CurrentUser() {
  const passwd* pw = ::getpwuid(::geteuid());
  return pw != nullptr ? pw->pw_name : "";
}

class SSHServer {
 public:
  // Empty when sshd is missing or does not come up (the reason in
  // skip_reason). settings: configuration lines that come before the
  // defaults, so they win (sshd keeps the first value of each keyword).
  static std::unique_ptr<SSHServer> Start(std::string* skip_reason, const std::string& settings = "") {
    if (!std::filesystem::exists(kSSHD) || !std::filesystem::exists(kSSHKeygen)) {
      *skip_reason = "the OpenSSH server is not installed (/usr/sbin/sshd, /usr/bin/ssh-keygen)";
      return nullptr;
    }
    auto server = std::unique_ptr<SSHServer>(new SSHServer());
    if (!server->Launch(skip_reason, settings)) return nullptr;
    return server;
  }

  int port() const { return port_; }
  bool ipv6() const { return ipv6_; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  // The client key (OpenSSH form, no passphrase) that the server admits.
  const std::string& client_key() const { return client_key_; }
  // The server's host key, "<type> <base64>".
  const std::string& host_key() const { return host_key_; }
  // The login that is not root: this user, or "nobody" when running as root.
  std::string unprivileged_user() const { return ::geteuid() == 0 ? "nobody" : CurrentUser(); }

  // Makes a key pair in the folder; returns the private key file.
  std::filesystem::path MakeKey(const std::string& name, const std::string& type = "ed25519",
                                const std::string& passphrase = "") const {
    const auto path = dir() / name;
    auto r = testutil::RunProcess({kSSHKeygen, "-q", "-t", type, "-N", passphrase, "-C", "", "-f", path.string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return path;
  }

 private:
  SSHServer() = default;

  static std::string FirstTwoFields(const std::string& line) {
    const size_t a = line.find(' ');
    const size_t b = a == std::string::npos ? std::string::npos : line.find_first_of(" \n", a + 1);
    return line.substr(0, b);
  }

  bool Launch(std::string* skip_reason, const std::string& settings) {
    std::filesystem::permissions(dir(), std::filesystem::perms(0755));
    const auto host = MakeKey("host_key");
    const auto client = MakeKey("client_key");
    host_key_ = FirstTwoFields(testutil::ReadFile(host.string() + ".pub"));
    client_key_ = testutil::ReadFile(client);
    dir_.Write("authorized_keys", testutil::ReadFile(client.string() + ".pub"));
    std::filesystem::permissions(dir() / "authorized_keys", std::filesystem::perms(0644));
    if (::geteuid() == 0 && !std::filesystem::exists("/run/sshd")) {
      // The privilege-separation folder that Debian's sshd insists on.
      std::filesystem::create_directories("/run/sshd");
      std::filesystem::permissions("/run/sshd", std::filesystem::perms(0755));
    }
    port_ = FreePort();
    const std::string config = settings + fmt::format(
        "Port {}\nListenAddress ::1\nListenAddress 127.0.0.1\nHostKey {}\nPidFile {}\n"
        "AuthorizedKeysFile {}\nStrictModes no\nUsePAM no\nPasswordAuthentication no\n"
        "KbdInteractiveAuthentication no\nPermitRootLogin prohibit-password\nSubsystem sftp internal-sftp\n"
        "LogLevel INFO\n",
        port_, host.string(), (dir() / "sshd.pid").string(), (dir() / "authorized_keys").string());
    const auto config_path = dir_.Write("sshd_config", config);
    process_ = std::make_unique<testutil::Subprocess>(
        testutil::Subprocess::Options{{kSSHD, "-D", "-e", "-f", config_path.string()}, {}, {}});
    // The server says so once each address listens (::1 first, as listed).
    if (!process_->WaitForStderr(fmt::format("Server listening on 127.0.0.1 port {}", port_),
                                 std::chrono::seconds(20))) {
      *skip_reason = "sshd did not start: " + process_->Stderr();
      return false;
    }
    ipv6_ = process_->Stderr().find(fmt::format("Server listening on ::1 port {}", port_)) != std::string::npos;
    return true;
  }

  testutil::TempDir dir_;
  int port_ = 0;
  bool ipv6_ = false;
  std::string client_key_;
  std::string host_key_;
  std::unique_ptr<testutil::Subprocess> process_;
};

// A fixture whose tests share one server, started before the suite's first
// test and stopped after its last; server_ is null where none could start
// (the reason in skip_reason_). Base: the fixture it builds on.
template <class Base = ::testing::Test>
class SSHServerSuite : public Base {
 protected:
  static void SetUpTestSuite() { server_ = SSHServer::Start(&skip_reason_).release(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  static inline SSHServer* server_ = nullptr;
  static inline std::string skip_reason_;
};

}  // namespace nuvra::storage::testing
