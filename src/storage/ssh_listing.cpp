// The SSH provider's listing: a depth-first walk over SFTP, then the files
// mapped on a few threads that share the listing connection and the hash
// connection.
#include <libssh/libssh.h>
#include <re2/re2.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "hashing/digest.h"
#include "mimetype/lookup.h"
#include "storage/containment.h"
#include "storage/retry.h"
#include "storage/skip_set.h"
#include "storage/ssh.h"
#include "storage/ssh_sftp.h"

namespace nuvra::storage {

namespace {

using std::chrono::milliseconds;
constexpr milliseconds kListLimit{15000};
constexpr milliseconds kHashTransferLimit{120000};
constexpr milliseconds kHashCommandLimit{15000};

const RE2& SafeHashPath() {
  static const RE2 re(R"(^[A-Za-z0-9 _.\-/:()[\]]+$)");
  return re;
}
const RE2& DigestPattern() {
  static const RE2 re(R"(\b([0-9a-fA-F]{32})\b)");
  return re;
}
const RE2& WindowsRoot() {
  static const RE2 re(R"(^/[A-Za-z]:)");
  return re;
}

struct Candidate {
  std::string full_path;
  std::string parent_dir;
  internal::RemoteEntry info;
};

class Listing {
 public:
  Listing(const base::Context& ctx, const ListOptions& options, const logx::Logger& log, SSHConnectionPtr conn,
          SSHConnectionPtr hash_conn, bool windows, std::shared_ptr<std::atomic<int64_t>> counter)
      : ctx_(ctx),
        options_(options),
        log_(log),
        conn_(std::move(conn)),
        hash_conn_(std::move(hash_conn)),
        windows_(windows),
        counter_(std::move(counter)) {}

  void Walk(const std::string& folder) {
    auto entries = WithRetry(ctx_, [&] {
      return internal::Timed(conn_, kListLimit, "sftp.list",
                             [folder](SSHConnection& c) { return internal::ReadFolder(c, folder); });
    });
    if (!entries) {
      const std::string m = entries.error().message();
      log_.Warn("Skipping unreadable remote directory {}: {}", folder, m);
      if (options_.OnSkip) options_.OnSkip(folder, m, SkipKind::kUnseen);
      return;
    }
    for (internal::RemoteEntry& e : *entries) {
      if (IsSkippedName(e.name) || e.name.starts_with('.')) continue;
      std::string path = CleanPath(folder + "/" + e.name);
      if (e.type == internal::RemoteType::kFolder) {
        Walk(path);
      } else if (e.type == internal::RemoteType::kFile) {
        candidates_.push_back({std::move(path), folder, std::move(e)});
      }
    }
    if (options_.OnDiscoveryProgress) options_.OnDiscoveryProgress(static_cast<int64_t>(candidates_.size()));
  }

  std::vector<File> Map() {
    std::vector<std::optional<File>> slots(candidates_.size());
    std::atomic<size_t> next{0};
    std::mutex report_mu;  // OnSkip is told from one thread at a time
    auto work = [&] {
      for (size_t i; (i = next.fetch_add(1)) < candidates_.size();) {
        const Candidate& c = candidates_[i];
        auto hash = HashFor(c);
        if (!hash) {
          const std::string m = hash.error().message();
          log_.Warn("Skipping unreadable remote file {}: {}", c.full_path, m);
          // Reported, so that a full scan keeps what it holds for the file
          // instead of taking it for gone.
          std::lock_guard lock(report_mu);
          if (options_.OnSkip) options_.OnSkip(c.full_path, m, SkipKind::kUnseen);
          continue;
        }
        File f;
        f.id = c.full_path;
        f.name = c.info.name;
        f.mime_type = mimetype::LookupOr(f.name, "application/octet-stream");
        f.size = c.info.size;
        f.modified_time = Time(std::chrono::seconds(c.info.mtime));
        f.md5_checksum = std::move(*hash);
        f.parents = {c.parent_dir};
        slots[i] = std::move(f);
      }
    };
    {
      std::vector<std::jthread> workers;
      const size_t n = std::min<size_t>(kSSHMapWorkers, candidates_.size());
      for (size_t i = 0; i < n; ++i) workers.emplace_back(work);
    }
    std::vector<File> out;
    out.reserve(slots.size());
    for (auto& s : slots) {
      if (s) out.push_back(std::move(*s));
    }
    return out;
  }

 private:
  Result<std::string> HashFor(const Candidate& c) {
    auto known = options_.KnownFiles.find(c.full_path);
    if (known != options_.KnownFiles.end() && known->second.Size == c.info.size) {
      // Whole seconds, rounded down, as the server lists them.
      const int64_t ms = known->second.MtimeMs;
      const int64_t seconds = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
      if (seconds == c.info.mtime) return known->second.Hash;
    }
    if (hash_conn_ && RE2::FullMatch(c.full_path, SafeHashPath())) {
      // The pattern admits no quote, dollar or backslash, so the path cannot
      // leave the quotes of the command.
      const std::string command = windows_
                                      ? fmt::format("certutil -hashfile \"{}\" MD5", ToWindowsNativePath(c.full_path))
                                      : fmt::format("md5sum -- \"{}\"", c.full_path);
      const std::string output = internal::RunCommand(*hash_conn_, command, kHashCommandLimit);
      std::string digest;
      if (RE2::PartialMatch(output, DigestPattern(), &digest)) {
        std::transform(digest.begin(), digest.end(), digest.begin(), [](unsigned char ch) { return std::tolower(ch); });
        return digest;
      }
    }
    const std::string path = c.full_path;
    auto counter = counter_;
    // A transfer holds the listing connection from start to end: streams
    // take turns here, so that one waiting for its turn is not timed.
    std::lock_guard turn(stream_turn_);
    return WithRetry(ctx_, [&] {
      return internal::Timed(conn_, kHashTransferLimit, "sftp hash transfer",
                             [path, counter](SSHConnection& conn) -> Result<std::string> {
                               hashing::Digest md5(hashing::Algorithm::kMD5);
                               auto st = internal::StreamFile(
                                   conn, path, [](int64_t) {}, [&md5](const char* p, size_t n) { md5.Update(p, n); },
                                   *counter);
                               if (!st) return Fail(st.error());
                               return md5.HexFinal();
                             });
    });
  }

  const base::Context& ctx_;
  const ListOptions& options_;
  const logx::Logger& log_;
  SSHConnectionPtr conn_;
  SSHConnectionPtr hash_conn_;
  bool windows_;
  std::shared_ptr<std::atomic<int64_t>> counter_;
  std::mutex stream_turn_;
  std::vector<Candidate> candidates_;
};

}  // namespace

Result<std::vector<File>> SSH::ListFiles(const base::Context& ctx, const std::vector<std::string>& roots,
                                         const ListOptions& options) {
  if (roots.empty() || roots.front().empty()) {
    return Fail("listFiles requires a remote root directory path for the SSH provider.");
  }
  const std::string& root = roots.front();
  auto conn = WithRetry(ctx, [&] { return ConnectFresh(ctx); });
  if (!conn) return Fail(conn.error());
  // Hash commands get their own connection; without it every file is
  // streamed.
  SSHConnectionPtr hash_conn;
  if (credentials_) {
    SSHCredentials credentials = *credentials_;
    if (auto c = DialSSH(ctx, credentials, resolver_)) {
      hash_conn = std::move(*c);
      // Its waits for a command's end are the library's own: bound them by
      // the command's limit.
      std::lock_guard lock(hash_conn->mu());
      long seconds = std::chrono::duration_cast<std::chrono::seconds>(kHashCommandLimit).count();
      ssh_options_set(hash_conn->session(), SSH_OPTIONS_TIMEOUT, &seconds);
    }
  }
  Listing listing(ctx, options, log_, *conn, hash_conn, RE2::PartialMatch(root, WindowsRoot()), content_bytes_);
  listing.Walk(root);
  return listing.Map();
}

}  // namespace nuvra::storage
