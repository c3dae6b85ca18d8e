// SSH: the provider of a folder on a server reached over SSH. SFTP lists,
// reads and deletes; the server's md5sum (certutil on Windows-style roots)
// hashes where the path is safe to put in a command, otherwise the file is
// streamed through MD5. On a POSIX server one md5sum run hashes a batch of
// files, their paths given NUL-separated on its standard input; a file the
// batch did not answer for is hashed on its own.
//
// Every operation opens its own connection and closes it when done; a
// listing holds two (SFTP, and one for hash commands) for its duration and
// maps files on 4 threads that share them. An unchanged known file (same
// size, same whole second) keeps its hash and is not read. A file whose hash
// cannot be computed is left out and reported through OnSkip as unseen, so a
// full scan keeps what the catalogue holds for it.
//
// The server's host key: with none kept, Authenticate accepts the key shown
// and fills it into the kept credentials (credentials() hands it to the
// caller to store); with one kept, a server showing another key is refused.
//
// Thread-safety: after Authenticate, any operation may run on any thread,
// concurrently with the others; each holds its own connections.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "logx/logger.h"
#include "storage/provider.h"
#include "storage/ssh_connection.h"

namespace nuvra::storage {

// One subfolder offered by the folder picker.
struct SSHDirectoryEntry {
  std::string Name;
  std::string Path;
  friend bool operator==(const SSHDirectoryEntry&, const SSHDirectoryEntry&) = default;
};

// Reads of one whole file reserve the size the server states up to this, the
// largest file the indexing job reads; a larger file still reads, growing its
// buffer as bytes arrive. Reserving costs address space only until bytes
// arrive, and a buffer that grows by copying is slower than the transfer.
inline constexpr int64_t kSSHMaxReserve = int64_t{1} << 30;
// SFTP read requests kept in flight per file.
inline constexpr int kSSHReadsInFlight = 64;
// Files mapped at once by a listing.
inline constexpr int kSSHMapWorkers = 4;

class SSH final : public Provider {
 public:
  // resolver: how host names are looked up (the system's when empty).
  explicit SSH(SSHResolver resolver = {});

  Status Authenticate(const base::Context& ctx, const Credentials& credentials) override;
  Status DeleteFile(const base::Context& ctx, const std::string& path, const std::string& root) override;
  Result<std::string> GetFileContent(const base::Context& ctx, const std::string& path,
                                     const std::string& root) override;
  Result<FileMetadata> GetFileMetadata(const base::Context& ctx, const std::string& path) override;
  Result<std::vector<File>> ListFiles(const base::Context& ctx, const std::vector<std::string>& roots,
                                      const ListOptions& options) override;

  // The visible subfolders of a remote folder, sorted by lower-cased name.
  Result<std::vector<SSHDirectoryEntry>> ListDirectory(const base::Context& ctx, const std::string& path);
  // The server's canonical absolute form of a path ("." is the login folder).
  Result<std::string> ResolvePath(const base::Context& ctx, const std::string& path);

  // Keeps credentials that a connection was just made with (their host key
  // filled in) as Authenticate would, without connecting again.
  void UseAuthenticated(SSHCredentials credentials) { credentials_ = std::move(credentials); }

  // The credentials kept by Authenticate (with the host key filled in), if
  // authenticated.
  const std::optional<SSHCredentials>& credentials() const { return credentials_; }
  // Bytes of file content read over SFTP by this provider so far.
  int64_t ContentBytesRead() const { return content_bytes_->load(); }

 private:
  Result<SSHConnectionPtr> ConnectFresh(const base::Context& ctx) const;

  logx::Logger log_{"SshStorageProvider"};
  SSHResolver resolver_;
  std::optional<SSHCredentials> credentials_;
  std::shared_ptr<std::atomic<int64_t>> content_bytes_ = std::make_shared<std::atomic<int64_t>>(0);
};

// Opens an SSH connection with SFTP.
Result<SSHConnectionPtr> ConnectSSH(const base::Context& ctx, SSHCredentials& credentials,
                                    const SSHResolver& resolver = {});

// A plain authenticated SSH connection for an interactive terminal, with the
// provider's settings, host-key check and error texts; the caller owns it.
Result<SSHConnectionPtr> DialSSH(const base::Context& ctx, SSHCredentials& credentials,
                                 const SSHResolver& resolver = {});

// /C:/data/a.txt -> C:\data\a.txt
std::string ToWindowsNativePath(std::string_view path);

namespace seams {
// The limit of one remote hash command (15 s), for tests whose server
// shell is too slow to start on a busy machine to keep within it.
void SetHashCommandLimit(std::chrono::milliseconds limit);
}  // namespace seams

}  // namespace nuvra::storage
