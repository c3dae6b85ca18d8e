// The SSH provider's listing: a depth-first walk over SFTP, then the files
// mapped on a few threads that share the listing connection and the hash
// connection.
#include <libssh/libssh.h>
#include <re2/re2.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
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
std::atomic<int64_t> hash_command_limit_ms{15000};
milliseconds HashCommandLimit() { return milliseconds(hash_command_limit_ms.load()); }
// One remote command hashes a batch of files: a command per file costs the
// server a session, a shell and a process, which is most of a small file's
// time. A batch is bounded so that its hashing ends well within the
// command's limit and its file list stays small.
constexpr size_t kBatchFiles = 256;
constexpr int64_t kBatchBytes = int64_t{64} << 20;
constexpr size_t kBatchInputBytes = 64 * 1024;
// md5sum reads the NUL-separated paths from standard input, so that no file
// name is ever parsed by the server's shell.
constexpr const char* kBatchHashCommand = "xargs -0 md5sum --";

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
    const std::vector<Unit> units = Units();
    std::atomic<size_t> next{0};
    std::mutex report_mu;  // OnSkip is told from one thread at a time
    auto work = [&] {
      for (size_t u; (u = next.fetch_add(1)) < units.size();) {
        const std::map<std::string, std::string> batch = HashBatch(units[u]);
        for (size_t i : units[u].members) MapOne(i, batch, slots, report_mu);
      }
    };
    {
      std::vector<std::jthread> workers;
      const size_t n = std::min<size_t>(kSSHMapWorkers, units.size());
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
  // Candidates mapped by one task: those in `batch` are hashed together by
  // one remote command first.
  struct Unit {
    std::vector<size_t> members;
    std::vector<size_t> batch;
  };

  bool Known(const Candidate& c) const {
    auto known = options_.KnownFiles.find(c.full_path);
    if (known == options_.KnownFiles.end() || known->second.Size != c.info.size) return false;
    // Whole seconds, rounded down, as the server lists them.
    const int64_t ms = known->second.MtimeMs;
    const int64_t seconds = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
    return seconds == c.info.mtime;
  }

  // Whether a file's hash may come from a batch: a POSIX server, a path the
  // safe pattern admits (so md5sum prints it as it is, without escapes) and
  // a size that cannot hold up the batch.
  bool Batchable(const Candidate& c) const {
    return hash_conn_ && !windows_ && c.info.size <= kBatchBytes && RE2::FullMatch(c.full_path, SafeHashPath());
  }

  // The candidates in walk order, cut into units: the files to hash on the
  // server go in batches (small enough that every task gets one), every
  // other file to hash is a unit of its own, and known files ride along.
  std::vector<Unit> Units() const {
    std::vector<char> batchable(candidates_.size(), 0);
    size_t batch_total = 0;
    for (size_t i = 0; i < candidates_.size(); ++i) {
      const Candidate& c = candidates_[i];
      if (!Known(c) && Batchable(c)) {
        batchable[i] = 1;
        ++batch_total;
      }
    }
    const size_t per_batch =
        std::clamp<size_t>((batch_total + kSSHMapWorkers - 1) / kSSHMapWorkers, 1, kBatchFiles);
    std::vector<Unit> units;
    Unit open;
    int64_t open_bytes = 0;
    size_t open_input = 0;
    auto close_open = [&] {
      if (!open.members.empty()) units.push_back(std::move(open));
      open = Unit{};
      open_bytes = 0;
      open_input = 0;
    };
    for (size_t i = 0; i < candidates_.size(); ++i) {
      const Candidate& c = candidates_[i];
      if (batchable[i]) {
        if (!open.batch.empty() && (open.batch.size() >= per_batch || open_bytes + c.info.size > kBatchBytes ||
                                    open_input + c.full_path.size() + 1 > kBatchInputBytes)) {
          close_open();
        }
        open.members.push_back(i);
        open.batch.push_back(i);
        open_bytes += c.info.size;
        open_input += c.full_path.size() + 1;
      } else if (Known(c)) {
        open.members.push_back(i);
      } else {
        units.push_back(Unit{{i}, {}});
      }
    }
    close_open();
    return units;
  }

  // The hashes of a unit's batch, by path, from one remote command; a file
  // left out (unreadable, or the command failed or ran out of time) is
  // hashed on its own afterwards.
  std::map<std::string, std::string> HashBatch(const Unit& unit) {
    std::map<std::string, std::string> out;
    if (unit.batch.empty()) return out;
    std::string input;
    std::set<std::string_view> wanted;
    for (size_t i : unit.batch) {
      // Checked again right before the path goes to the server.
      const std::string& path = candidates_[i].full_path;
      if (!RE2::FullMatch(path, SafeHashPath())) continue;
      input.append(path).push_back('\0');
      wanted.insert(path);
    }
    if (input.empty()) return out;
    const internal::CommandRun run = internal::RunCommandFed(*hash_conn_, kBatchHashCommand, input,
                                                             HashCommandLimit(), true, input.size() * 2 + 64 * 1024);
    // "<32 hex digits><blank><blank or *><path>" per file hashed, in order.
    std::string_view rest = run.out;
    while (!rest.empty()) {
      const size_t eol = rest.find('\n');
      if (eol == std::string_view::npos) break;  // cut short: not a whole answer
      const std::string_view line = rest.substr(0, eol);
      rest.remove_prefix(eol + 1);
      if (line.size() < 35 || line[32] != ' ' || (line[33] != ' ' && line[33] != '*')) continue;
      const std::string_view digest = line.substr(0, 32);
      if (!std::all_of(digest.begin(), digest.end(), [](unsigned char ch) { return std::isxdigit(ch); })) continue;
      const auto path = wanted.find(line.substr(34));
      if (path == wanted.end()) continue;
      std::string hex(digest);
      std::transform(hex.begin(), hex.end(), hex.begin(), [](unsigned char ch) { return std::tolower(ch); });
      out.emplace(std::string(*path), std::move(hex));
    }
    return out;
  }

  // Maps one candidate into its slot; a file whose hash cannot be computed
  // is reported and left out.
  void MapOne(size_t i, const std::map<std::string, std::string>& batch, std::vector<std::optional<File>>& slots,
              std::mutex& report_mu) {
    const Candidate& c = candidates_[i];
    const auto batched = batch.find(c.full_path);
    Result<std::string> hash = batched != batch.end() ? Result<std::string>(batched->second) : HashFor(c);
    if (!hash) {
      const std::string m = hash.error().message();
      log_.Warn("Skipping unreadable remote file {}: {}", c.full_path, m);
      // Reported, so that a full scan keeps what it holds for the file
      // instead of taking it for gone.
      std::lock_guard lock(report_mu);
      if (options_.OnSkip) options_.OnSkip(c.full_path, m, SkipKind::kUnseen);
      return;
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

  Result<std::string> HashFor(const Candidate& c) {
    if (Known(c)) return options_.KnownFiles.find(c.full_path)->second.Hash;
    if (hash_conn_ && RE2::FullMatch(c.full_path, SafeHashPath())) {
      // The pattern admits no quote, dollar or backslash, so the path cannot
      // leave the quotes of the command.
      const std::string command = windows_
                                      ? fmt::format("certutil -hashfile \"{}\" MD5", ToWindowsNativePath(c.full_path))
                                      : fmt::format("md5sum -- \"{}\"", c.full_path);
      const std::string output = internal::RunCommand(*hash_conn_, command, HashCommandLimit());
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
      long seconds = std::chrono::duration_cast<std::chrono::seconds>(HashCommandLimit()).count();
      ssh_options_set(hash_conn->session(), SSH_OPTIONS_TIMEOUT, &seconds);
    }
  }
  Listing listing(ctx, options, log_, *conn, hash_conn, RE2::PartialMatch(root, WindowsRoot()), content_bytes_);
  listing.Walk(root);
  return listing.Map();
}

namespace seams {
void SetHashCommandLimit(std::chrono::milliseconds limit) { hash_command_limit_ms = limit.count(); }
}  // namespace seams

}  // namespace nuvra::storage
