#include "storage/ssh.h"

#include <fmt/format.h>

#include <algorithm>

#include "mimetype/lookup.h"
#include "storage/containment.h"
#include "storage/provider_factories.h"
#include "storage/retry.h"
#include "storage/skip_set.h"
#include "storage/ssh_sftp.h"

namespace nuvra::storage {

namespace {

using std::chrono::milliseconds;
constexpr milliseconds kStepLimit{15000};
constexpr milliseconds kGetLimit{120000};

constexpr std::string_view kNotAuthenticated = "Not authenticated. Call authenticate() first.";

std::string LastElement(const std::string& path) {
  if (path.empty()) return ".";
  const std::string clean = CleanPath(path);
  if (clean == "/") return "/";
  const size_t slash = clean.rfind('/');
  return slash == std::string::npos ? clean : clean.substr(slash + 1);
}

Time FromSeconds(int64_t seconds) { return Time(std::chrono::seconds(seconds)); }

}  // namespace

std::string ToWindowsNativePath(std::string_view path) {
  if (path.starts_with('/')) path.remove_prefix(1);
  std::string out(path);
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

Result<SSHConnectionPtr> DialSSH(const base::Context& ctx, SSHCredentials& credentials, const SSHResolver& resolver) {
  return DialSSHConnection(ctx, credentials, resolver);
}

Result<SSHConnectionPtr> ConnectSSH(const base::Context& ctx, SSHCredentials& credentials,
                                    const SSHResolver& resolver) {
  auto conn = DialSSHConnection(ctx, credentials, resolver);
  if (!conn) return Fail(conn.error());
  std::lock_guard lock((*conn)->mu());
  if (auto st = (*conn)->StartSFTP(); !st) return Fail(st.error());
  return conn;
}

SSH::SSH(SSHResolver resolver) : resolver_(std::move(resolver)) {}

Result<SSHConnectionPtr> SSH::ConnectFresh(const base::Context& ctx) const {
  if (!credentials_) return Fail(std::string(kNotAuthenticated));
  SSHCredentials credentials = *credentials_;
  return ConnectSSH(ctx, credentials, resolver_);
}

Status SSH::Authenticate(const base::Context& ctx, const Credentials& credentials) {
  if (!credentials.SSH) return Fail("SshStorageProvider.authenticate() requires SSH credentials.");
  SSHCredentials ssh = *credentials.SSH;
  auto conn = ConnectSSH(ctx, ssh, resolver_);
  if (!conn) return Fail(fmt::format("SSH authentication failed: getConnection: {}", conn.error().message()));
  credentials_ = std::move(ssh);
  return {};
}

Result<std::string> SSH::GetFileContent(const base::Context& ctx, const std::string& path, const std::string& root) {
  if (!root.empty() && !IsPathContained(path, root, true)) {
    return Fail(fmt::format("Refusing to read {}: outside the connected volume's root ({})", path, root));
  }
  if (!credentials_) return Fail(std::string(kNotAuthenticated));
  auto counter = content_bytes_;
  return WithRetry(ctx, [&]() -> Result<std::string> {
    auto conn = ConnectFresh(ctx);
    if (!conn) return Fail(conn.error());
    return internal::Timed(*conn, kGetLimit, "sftp.get", [path, counter](SSHConnection& c) -> Result<std::string> {
      std::string data;
      auto st = internal::StreamFile(
          c, path,
          // The stated size is the server's word: reserve no more than a
          // bounded amount up front.
          [&data](int64_t size) {
            if (size > 0) data.reserve(static_cast<size_t>(std::min(size, kSSHMaxReserve)));
          },
          [&data](const char* p, size_t n) { data.append(p, n); }, *counter);
      if (!st) return Fail(st.error());
      return data;
    });
  });
}

Result<FileMetadata> SSH::GetFileMetadata(const base::Context& ctx, const std::string& path) {
  if (!credentials_) return Fail(std::string(kNotAuthenticated));
  return WithRetry(ctx, [&]() -> Result<FileMetadata> {
    auto conn = ConnectFresh(ctx);
    if (!conn) return Fail(conn.error());
    auto entry = internal::Timed(*conn, kStepLimit, "sftp.stat",
                                 [path](SSHConnection& c) { return internal::StatPath(c, path); });
    if (!entry) return Fail(entry.error());
    FileMetadata m;
    m.ID = path;
    m.Name = LastElement(path);
    m.MimeType = mimetype::LookupOr(m.Name, "application/octet-stream");
    m.CreatedTime = m.ModifiedTime = FromSeconds(entry->mtime);
    m.Size = entry->size;
    return m;
  });
}

Status SSH::DeleteFile(const base::Context& ctx, const std::string& path, const std::string& root) {
  if (!root.empty() && !IsPathContained(path, root, true)) {
    return Fail(fmt::format("Refusing to delete {}: outside the connected volume's root ({})", path, root));
  }
  if (!credentials_) return Fail(std::string(kNotAuthenticated));
  return WithRetry(ctx, [&]() -> Status {
    auto conn = ConnectFresh(ctx);
    if (!conn) return Fail(conn.error());
    return internal::Timed(*conn, kStepLimit, "sftp.delete",
                           [path](SSHConnection& c) { return internal::RemovePath(c, path); });
  });
}

Result<std::vector<SSHDirectoryEntry>> SSH::ListDirectory(const base::Context& ctx, const std::string& path) {
  auto conn = ConnectFresh(ctx);
  if (!conn) return Fail(conn.error());
  auto entries = WithRetry(ctx, [&] {
    return internal::Timed(*conn, kStepLimit, "sftp.list",
                           [path](SSHConnection& c) { return internal::ReadFolder(c, path); });
  });
  if (!entries) return Fail(entries.error());
  std::vector<SSHDirectoryEntry> out;
  for (const internal::RemoteEntry& e : *entries) {
    if (e.type != internal::RemoteType::kFolder || IsSkippedName(e.name) || e.name.starts_with('.')) continue;
    out.push_back({e.name, CleanPath(path + "/" + e.name)});
  }
  auto lower = [](std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
  };
  std::stable_sort(out.begin(), out.end(),
                   [&](const SSHDirectoryEntry& a, const SSHDirectoryEntry& b) { return lower(a.Name) < lower(b.Name); });
  return out;
}

Result<std::string> SSH::ResolvePath(const base::Context& ctx, const std::string& path) {
  auto conn = ConnectFresh(ctx);
  if (!conn) return Fail(conn.error());
  return WithRetry(ctx, [&] {
    return internal::Timed(*conn, kStepLimit, "sftp.realPath",
                           [path](SSHConnection& c) { return internal::RealPath(c, path); });
  });
}

namespace internal {

Result<std::unique_ptr<Provider>> NewSSHProvider(const Deps&) { return std::make_unique<SSH>(); }

}  // namespace internal

}  // namespace nuvra::storage
