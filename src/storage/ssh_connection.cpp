#include "storage/ssh_connection.h"

#include <fcntl.h>
#include <libssh/libssh.h>
#include <libssh/sftp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <poll.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

#include "base/watchdog.h"
#include "jsutil/text.h"

namespace nuvra::storage {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kConnectLimit = std::chrono::seconds(10);
constexpr auto kHandshakeLimit = std::chrono::seconds(10);
// Once logged in, the steps set their own limits and shut the socket down
// when they pass; libssh's own limit only has to be longer than any of them.
constexpr long kSessionTimeoutSeconds = 600;
constexpr int kMaxChallenges = 16;

constexpr std::string_view kAuthFailed = "All configured authentication methods failed";
constexpr std::string_view kHandshakeTimeout = "Timed out while waiting for handshake";

std::string Address(const std::string& host, int64_t port) {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// Whether an OpenSSH or PEM private key is sealed with a passphrase.
bool IsEncryptedKey(const std::string& key) {
  if (key.find("ENCRYPTED") != std::string::npos) return true;  // PEM forms
  constexpr std::string_view kBegin = "-----BEGIN OPENSSH PRIVATE KEY-----";
  const size_t begin = key.find(kBegin);
  if (begin == std::string::npos) return false;
  const size_t end = key.find("-----END", begin + kBegin.size());
  std::string b64;
  for (size_t i = begin + kBegin.size(); i < std::min(end, key.size()); ++i) {
    if (!std::isspace(static_cast<unsigned char>(key[i]))) b64.push_back(key[i]);
  }
  // Enough for the magic and the cipher name.
  b64.resize(std::min<size_t>(b64.size(), 64) / 4 * 4);
  std::string raw(b64.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(raw.data()),
                                reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
  if (n < 0) return false;
  raw.resize(static_cast<size_t>(n));
  constexpr std::string_view kMagic{"openssh-key-v1\0", 15};
  if (raw.size() < kMagic.size() + 4 || std::string_view(raw).substr(0, kMagic.size()) != kMagic) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(raw.data()) + kMagic.size();
  const uint32_t len = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
  const size_t at = kMagic.size() + 4;
  if (len > raw.size() - at) return true;  // a name longer than "none"
  return std::string_view(raw).substr(at, len) != "none";
}

Result<ssh_key> ParsePrivateKey(const SSHCredentials& credentials) {
  if (credentials.Passphrase.empty() && IsEncryptedKey(credentials.PrivateKey)) {
    return Fail("Cannot parse privateKey: Encrypted private OpenSSH key detected, but no passphrase given");
  }
  ssh_key key = nullptr;
  const char* passphrase = credentials.Passphrase.empty() ? nullptr : credentials.Passphrase.c_str();
  if (ssh_pki_import_privkey_base64(credentials.PrivateKey.c_str(), passphrase, nullptr, nullptr, &key) != SSH_OK) {
    return Fail(std::string("Cannot parse privateKey: ") +
                (credentials.Passphrase.empty() ? "unsupported or malformed key" : "wrong passphrase or malformed key"));
  }
  return key;
}

struct KeyGuard {
  ssh_key key = nullptr;
  ~KeyGuard() {
    if (key != nullptr) ssh_key_free(key);
  }
};

// Connects a TCP socket to one of the addresses within the limit.
Result<int> ConnectTCP(const base::Context& ctx, const std::vector<SSHAddress>& addresses, const std::string& host,
                       int64_t port) {
  const auto deadline = Clock::now() + kConnectLimit;
  int last_errno = ECONNREFUSED;
  for (const SSHAddress& a : addresses) {
    const int fd = ::socket(a.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      last_errno = errno;
      continue;
    }
    int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&a.addr), a.len);
    if (rc != 0 && errno == EINPROGRESS) {
      // Wait in short slices so that an ended context is seen promptly.
      for (;;) {
        if (ctx.Done()) {
          ::close(fd);
          return Fail(ctx.Err());
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
          ::close(fd);
          return Fail(std::string(kHandshakeTimeout));
        }
        pollfd p{fd, POLLOUT, 0};
        const int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 100)));
        if (n < 0 && errno != EINTR) break;
        if (n > 0) break;
      }
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      rc = err == 0 ? 0 : -1;
      errno = err;
    }
    if (rc == 0) {
      const int flags = ::fcntl(fd, F_GETFL);
      ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
      // libssh sends each read request and each window grant as a small
      // write of its own. Under Nagle's rule such a write waits for the
      // acknowledgement of the one before, which the server delays when it
      // has nothing to send (as while it waits for a window grant), so a
      // bulk read can stall again and again. libssh's own no-delay option
      // only applies to sockets it connects itself.
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return fd;
    }
    last_errno = errno;
    ::close(fd);
  }
  if (last_errno == ECONNREFUSED) return Fail(fmt::format("connect ECONNREFUSED {}:{}", host, port));
  if (last_errno == EHOSTUNREACH || last_errno == ENETUNREACH) {
    return Fail(fmt::format("connect EHOSTUNREACH {}:{}", host, port));
  }
  return Fail(fmt::format("connect {}: {}", Address(host, port), std::strerror(last_errno)));
}

// The ssh option naming the host-key algorithms of a kept key's type.
std::string HostKeyAlgorithms(std::string_view type) {
  if (type == "ssh-rsa") return "rsa-sha2-512,rsa-sha2-256,ssh-rsa";
  return std::string(type);
}

// "<type> <base64>" of the server's key.
Result<std::string> ServerKeyLine(ssh_session session) {
  KeyGuard key;
  if (ssh_get_server_publickey(session, &key.key) != SSH_OK) return Fail("the server showed no host key");
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(key.key, &b64) != SSH_OK) return Fail("the server's host key cannot be read");
  std::string line = fmt::format("{} {}", ssh_key_type_to_char(ssh_key_type(key.key)), b64);
  ssh_string_free_char(b64);
  return line;
}

// The first two fields of a one-line key (type and base64).
std::string KeyFields(std::string_view line) {
  std::string out;
  int fields = 0;
  size_t i = 0;
  while (i < line.size() && fields < 2) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    const size_t start = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    if (i == start) break;
    if (fields++ > 0) out.push_back(' ');
    out.append(line.substr(start, i - start));
  }
  return out;
}

bool PasswordLogin(ssh_session session, const std::string& password, int* rc_out) {
  int rc = ssh_userauth_password(session, nullptr, password.c_str());
  if (rc == SSH_AUTH_SUCCESS) return true;
  if (rc == SSH_AUTH_ERROR) {
    *rc_out = rc;
    return false;
  }
  rc = ssh_userauth_kbdint(session, nullptr, nullptr);
  for (int round = 0; rc == SSH_AUTH_INFO && round < kMaxChallenges; ++round) {
    const int prompts = ssh_userauth_kbdint_getnprompts(session);
    for (int i = 0; i < prompts; ++i) ssh_userauth_kbdint_setanswer(session, static_cast<unsigned>(i), password.c_str());
    rc = ssh_userauth_kbdint(session, nullptr, nullptr);
  }
  *rc_out = rc;
  return rc == SSH_AUTH_SUCCESS;
}

}  // namespace

Result<std::vector<SSHAddress>> ResolveSystem(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &list) != 0 || list == nullptr) {
    return Fail(fmt::format("getaddrinfo ENOTFOUND {}", host));
  }
  std::vector<SSHAddress> out;
  for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
    if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
    SSHAddress address;
    std::memcpy(&address.addr, a->ai_addr, a->ai_addrlen);
    address.len = a->ai_addrlen;
    out.push_back(address);
  }
  ::freeaddrinfo(list);
  return out;
}

SSHConnection::SSHConnection(ssh_session_struct* session, int fd) : session_(session), fd_(fd) {}

SSHConnection::~SSHConnection() {
  if (sftp_ != nullptr) sftp_free(sftp_);
  ssh_disconnect(session_);
  ssh_free(session_);
  ::close(fd_);
}

Status SSHConnection::StartSFTP() {
  sftp_session sftp = sftp_new(session_);
  if (sftp == nullptr) return Fail(SSHErrorMessage(ssh_get_error(session_), "", 0));
  if (sftp_init(sftp) != SSH_OK) {
    std::string text = fmt::format("cannot start SFTP: {}", ssh_get_error(session_));
    sftp_free(sftp);
    return Fail(std::move(text));
  }
  sftp_ = sftp;
  return {};
}

void SSHConnection::Shutdown() { ::shutdown(fd_, SHUT_RDWR); }

std::string SSHErrorMessage(std::string_view text, const std::string& host, int64_t port) {
  const std::string lower = jsutil::ASCIILower(text);
  if (lower.find("unable to authenticate") != std::string::npos) return std::string(kAuthFailed);
  if (lower.find("connection refused") != std::string::npos) return fmt::format("connect ECONNREFUSED {}:{}", host, port);
  if (lower.find("i/o timeout") != std::string::npos || lower.find("timed out") != std::string::npos ||
      lower.find("timeout") != std::string::npos) {
    return std::string(kHandshakeTimeout);
  }
  if (lower.find("no route to host") != std::string::npos) return fmt::format("connect EHOSTUNREACH {}:{}", host, port);
  return std::string(text);
}

std::string HostKeyMismatchMessage(const std::string& host) {
  return fmt::format(
      "The host key of {} differs from the one stored for this location; reconnect the location to accept the new "
      "key",
      host);
}

Error SFTPError(SSHConnection& conn, std::string_view what, const std::string& path) {
  const int code = conn.sftp() != nullptr ? sftp_get_error(conn.sftp()) : SSH_FX_FAILURE;
  switch (code) {
    case SSH_FX_NO_SUCH_FILE:
    case SSH_FX_NO_SUCH_PATH:
      return Error::NotFound(fmt::format("{} {}: no such file", what, path));
    case SSH_FX_PERMISSION_DENIED:
      return Error::IO(fmt::format("{} {}: permission denied", what, path));
    default:
      return Error::IO(fmt::format("{} {}: {}", what, path, ssh_get_error(conn.session())));
  }
}

Result<SSHConnectionPtr> DialSSHConnection(const base::Context& ctx, SSHCredentials& credentials,
                                           const SSHResolver& resolver) {
  const std::string& host = credentials.Host;
  const int64_t port = credentials.Port;
  // A key that cannot be read fails before any traffic.
  KeyGuard key;
  if (credentials.AuthType == "private_key") {
    auto parsed = ParsePrivateKey(credentials);
    if (!parsed) return Fail(parsed.error());
    key.key = *parsed;
  }
  if (port < 0 || port > 65535) return Fail(fmt::format("connect {}: invalid port", Address(host, port)));
  auto addresses = resolver ? resolver(host, static_cast<int>(port)) : ResolveSystem(host, static_cast<int>(port));
  if (!addresses) return Fail(addresses.error());
  if (addresses->empty()) return Fail(fmt::format("getaddrinfo ENOTFOUND {}", host));
  auto fd = ConnectTCP(ctx, *addresses, host, port);
  if (!fd) return Fail(fd.error());

  // libssh uses the descriptor it is given without taking it over: the
  // connection closes it after freeing the session.
  ssh_session session = ssh_new();
  if (session == nullptr) {
    ::close(*fd);
    return Fail("cannot start an SSH session");
  }
  auto conn = std::make_shared<SSHConnection>(session, *fd);
  const int process_config = 0;
  long timeout = std::chrono::duration_cast<std::chrono::seconds>(kHandshakeLimit).count() + 1;
  const unsigned int port_u = static_cast<unsigned int>(port);
  socket_t sock = *fd;
  ssh_options_set(session, SSH_OPTIONS_PROCESS_CONFIG, &process_config);
  ssh_options_set(session, SSH_OPTIONS_HOST, host.c_str());
  ssh_options_set(session, SSH_OPTIONS_PORT, &port_u);
  ssh_options_set(session, SSH_OPTIONS_USER, credentials.Username.c_str());
  ssh_options_set(session, SSH_OPTIONS_TIMEOUT, &timeout);
  ssh_options_set(session, SSH_OPTIONS_FD, &sock);
  const std::string kept = KeyFields(credentials.HostKey);
  if (!kept.empty()) {
    const std::string algorithms = HostKeyAlgorithms(kept.substr(0, kept.find(' ')));
    if (ssh_options_set(session, SSH_OPTIONS_HOSTKEYS, algorithms.c_str()) != SSH_OK) {
      return Fail(HostKeyMismatchMessage(host));
    }
  }

  base::Watchdog watchdog(ctx, Clock::now() + kHandshakeLimit, [fd = *fd] { ::shutdown(fd, SHUT_RDWR); });
  auto failure = [&](std::string_view text) -> Error {
    watchdog.Disarm();
    if (ctx.Done()) return ctx.Err();
    if (watchdog.fired()) return Error(std::string(kHandshakeTimeout));
    return Error(SSHErrorMessage(text, host, port));
  };
  if (ssh_connect(session) != SSH_OK) {
    // A server that offers no key of the kept type has another key.
    const std::string text = ssh_get_error(session);
    if (!kept.empty() && !watchdog.fired() && jsutil::ASCIILower(text).find("host key") != std::string::npos) {
      return Fail(HostKeyMismatchMessage(host));
    }
    return Fail(failure(text));
  }
  auto line = ServerKeyLine(session);
  if (!line) return Fail(failure(line.error().message()));
  if (kept.empty()) {
    credentials.HostKey = *line;
  } else if (KeyFields(*line) != kept) {
    return Fail(HostKeyMismatchMessage(host));
  }

  int rc = SSH_AUTH_DENIED;
  bool ok = false;
  if (credentials.AuthType == "password") {
    ok = PasswordLogin(session, credentials.Password, &rc);
  } else if (key.key != nullptr) {
    rc = ssh_userauth_publickey(session, nullptr, key.key);
    ok = rc == SSH_AUTH_SUCCESS;
  }
  if (!ok) {
    if (rc == SSH_AUTH_ERROR) return Fail(failure(ssh_get_error(session)));
    return Fail(failure("unable to authenticate"));
  }
  watchdog.Disarm();
  if (watchdog.fired()) return Fail(Error(std::string(kHandshakeTimeout)));
  long session_timeout = kSessionTimeoutSeconds;
  ssh_options_set(session, SSH_OPTIONS_TIMEOUT, &session_timeout);
  return conn;
}

}  // namespace nuvra::storage
