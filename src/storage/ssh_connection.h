// SSHConnection: one authenticated SSH connection (libssh), optionally with
// an SFTP client over it, and Dial, which opens one with a location's
// settings.
//
// Dialling opens its own TCP connection (10 s, honouring the context), then
// runs the handshake and the login within 10 s of that connection standing;
// a watchdog shuts the socket down when that time passes or the context
// ends, which makes the blocked library call return. The server's host key
// is checked during the handshake: with no key given it is accepted and
// written into the credentials ("<type> <base64>"); with one given only its
// key type is asked for and any other key is refused. Failures carry the
// texts users see ("connect ECONNREFUSED host:port", "All configured
// authentication methods failed", ...).
//
// Thread-safety: libssh lets one thread at a time use a session, so every
// library call on a connection is made while holding mu(). Shutdown() is the
// exception: it may be called from any thread at any time while the object
// lives, and makes every pending and later call on the connection fail. The
// connection is shared (std::shared_ptr): a time-limited step that is given
// up on keeps its own reference, so whichever side leaves last frees it.
#pragma once

#include <sys/socket.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "apperr/error.h"
#include "base/context.h"
#include "storage/records.h"

struct ssh_session_struct;
struct sftp_session_struct;

namespace nuvra::storage {

// One address a host name resolved to.
struct SSHAddress {
  sockaddr_storage addr{};
  socklen_t len = 0;
};

// Resolves a host name (or literal) for a port; an error means the name is
// unknown.
using SSHResolver = std::function<Result<std::vector<SSHAddress>>(const std::string& host, int port)>;

// The system's resolver (getaddrinfo).
Result<std::vector<SSHAddress>> ResolveSystem(const std::string& host, int port);

class SSHConnection {
 public:
  SSHConnection(ssh_session_struct* session, int fd);
  ~SSHConnection();
  SSHConnection(const SSHConnection&) = delete;
  SSHConnection& operator=(const SSHConnection&) = delete;

  std::mutex& mu() { return mu_; }
  // Valid while the connection lives; use only while holding mu().
  ssh_session_struct* session() { return session_; }
  sftp_session_struct* sftp() { return sftp_; }

  // Starts the SFTP client (call once, holding mu()).
  Status StartSFTP();
  // Makes every pending and later call fail, by shutting our socket down.
  void Shutdown();

 private:
  std::mutex mu_;
  ssh_session_struct* session_;
  sftp_session_struct* sftp_ = nullptr;
  int fd_;  // the socket; libssh uses it, we close it
};

using SSHConnectionPtr = std::shared_ptr<SSHConnection>;

// Opens an authenticated connection (no SFTP). Fills credentials.HostKey when
// it was empty.
Result<SSHConnectionPtr> DialSSHConnection(const base::Context& ctx, SSHCredentials& credentials,
                                           const SSHResolver& resolver);

// The users' text of a connection failure's text: a refused login becomes
// "All configured authentication methods failed", a refused connection
// "connect ECONNREFUSED host:port", a time-out "Timed out while waiting for
// handshake", an unreachable host "connect EHOSTUNREACH host:port"; other
// texts stay as they are.
std::string SSHErrorMessage(std::string_view text, const std::string& host, int64_t port);

// The text of the host-key refusal.
std::string HostKeyMismatchMessage(const std::string& host);

// The text of the last failure of an SFTP call on the connection (hold
// mu()); a missing file gives an error of code kNotFound.
Error SFTPError(SSHConnection& conn, std::string_view what, const std::string& path);

}  // namespace nuvra::storage
