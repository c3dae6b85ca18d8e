// ListFiles of the local provider: the walk, then the mapping of what it
// found into listed files.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "hashing/file_hash.h"
#include "hashing/fingerprint.h"
#include "mimetype/lookup.h"
#include "storage/containment.h"
#include "storage/fs_util.h"
#include "storage/gitignore.h"
#include "storage/js_time.h"
#include "storage/local.h"
#include "storage/skip_set.h"

namespace nuvra::storage {

namespace {

using internal::EntryType;

constexpr int kMappingConcurrency = 8;
constexpr std::string_view kICloudReason =
    "iCloud file not downloaded to this Mac. Open it in Finder to download, then reindex.";

// One regular file found by the walk.
struct WalkCandidate {
  std::string fullPath;   // as found, possibly through links
  std::string parentDir;  // the folder it was found in
};

bool IsICloudPlaceholder(std::string_view name) {
  return name.size() >= 7 && name.front() == '.' && name.ends_with(".icloud");
}

// The depth-first walk. The ancestor set holds the real paths of the folders
// from the root down to the one being read; a step adds its own on entry and
// removes it on exit, so the set never holds siblings.
class Walker {
 public:
  Walker(const base::Context& ctx, const ListOptions& options, const logx::Logger& log)
      : ctx_(ctx), options_(options), log_(log) {}

  void Walk(const std::string& folder) {
    if (ctx_.Done()) return;
    internal::DirListing listing = internal::ReadDirSorted(folder);
    if (listing.error != 0) {
      const std::string m = internal::NodeErrMessage(listing.error, "scandir", folder);
      log_.Warn("Skipping unreadable directory {}: {}", folder, m);
      Skip(folder, "unreadable: " + m, SkipKind::kUnseen);
      return;
    }
    ancestors_.push_back(internal::RealPath(folder).value_or(folder));
    const internal::IgnoreRules rules = internal::LoadIgnoreRules(folder);
    for (const internal::DirEntry& entry : listing.entries) {
      VisitEntry(folder, entry, rules);
    }
    ancestors_.pop_back();
  }

  std::vector<WalkCandidate> Take() { return std::move(candidates_); }

 private:
  void VisitEntry(const std::string& folder, const internal::DirEntry& entry, const internal::IgnoreRules& rules) {
    const std::string& name = entry.name;
    if (IsICloudPlaceholder(name)) {
      Skip(internal::JoinPath(folder, name), std::string(kICloudReason), SkipKind::kByRule);
      return;
    }
    if (IsSkippedName(name) || name.front() == '.') return;
    std::string path = internal::JoinPath(folder, name);
    if (!rules.empty() && rules.Ignored(name, entry.type == EntryType::kDirectory)) {
      Skip(path, "excluded by .gitignore", SkipKind::kByRule);
      return;
    }
    switch (entry.type) {
      case EntryType::kDirectory:
        Walk(path);
        break;
      case EntryType::kSymlink:
        WalkSymlink(path, folder);
        break;
      case EntryType::kRegular:
        candidates_.push_back(WalkCandidate{std::move(path), folder});
        break;
      case EntryType::kOther:
        break;  // pipes, sockets, devices
    }
  }

  void WalkSymlink(const std::string& path, const std::string& folder) {
    std::optional<std::string> real = internal::RealPath(path);
    struct stat st;
    if (!real || stat(path.c_str(), &st) != 0) {
      const std::string m = internal::NodeErrMessage(errno, "stat", path);
      log_.Warn("Skipping broken symlink/junction {}: {}", path, m);
      Skip(path, "broken symlink/junction: " + m, SkipKind::kUnseen);
      return;
    }
    if (S_ISREG(st.st_mode)) {
      candidates_.push_back(WalkCandidate{path, folder});
    } else if (S_ISDIR(st.st_mode)) {
      if (std::find(ancestors_.begin(), ancestors_.end(), *real) != ancestors_.end()) {
        log_.Warn("Skipping symlink/junction cycle at {}: already visited {}", path, *real);
        // The folder is being listed already, through its own path.
        Skip(path, "symlink or junction cycle - not followed", SkipKind::kByRule);
        return;
      }
      ancestors_.push_back(*real);
      Walk(path);
      ancestors_.pop_back();
    }
  }

  void Skip(const std::string& path, const std::string& reason, SkipKind kind) const {
    if (options_.OnSkip) options_.OnSkip(path, reason, kind);
  }

  const base::Context& ctx_;
  const ListOptions& options_;
  const logx::Logger& log_;
  std::vector<std::string> ancestors_;
  std::vector<WalkCandidate> candidates_;
};

// Milliseconds to whole seconds, rounding down also before 1970.
int64_t FloorSeconds(int64_t ms) { return ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000); }

Result<File> MapCandidate(const WalkCandidate& candidate, const ListOptions& options) {
  struct stat st;
  if (stat(candidate.fullPath.c_str(), &st) != 0) {
    return Fail(fmt::format("stat {}: {}", candidate.fullPath, internal::SystemErrorText(errno)));
  }
  const Time modified = internal::ModTime(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  File file;
  file.id = candidate.fullPath;
  file.name = internal::BaseName(candidate.fullPath);
  file.mime_type = mimetype::LookupOr(file.name, "application/octet-stream");
  file.size = st.st_size;
  file.modified_time = JsTime(modified);
  file.parents = {candidate.parentDir};

  const int64_t modified_ms = UnixMilli(modified);
  const auto known = options.KnownFiles.find(candidate.fullPath);
  const bool is_known = known != options.KnownFiles.end();
  if (is_known && known->second.Size == file.size &&
      FloorSeconds(known->second.MtimeMs) == FloorSeconds(modified_ms) &&
      !IsPlaceholderContentHash(known->second.Hash)) {
    file.md5_checksum = known->second.Hash;
    return file;
  }
  if (options.DeferNewHashes && !is_known) return file;
  Result<std::string> hash = file.size <= kLargeFileThreshold
                                 ? hashing::FileSized("md5", candidate.fullPath, file.size)
                                 : hashing::FingerprintLargeFile(candidate.fullPath, file.size, modified_ms);
  if (!hash) return std::unexpected(hash.error());
  file.md5_checksum = std::move(*hash);
  return file;
}

}  // namespace

Result<std::vector<File>> Local::ListFiles(const base::Context& ctx, const std::vector<std::string>& roots,
                                           const ListOptions& options) {
  if (roots.empty() || roots.front().empty()) {
    return Fail("listFiles requires a root directory path for the local filesystem provider.");
  }
  const std::string& root = roots.front();
  log_.Log("Listing files under: {}", root);
  Walker walker(ctx, options, log_);
  walker.Walk(CleanPath(root));
  if (ctx.Done()) return std::unexpected(Error::WithCause("Failed to list local files: " + ctx.Err().message(), ctx.Err(), ctx.Err().code()));
  const std::vector<WalkCandidate> candidates = walker.Take();

  // Mapping runs to its end once the walk is done: the context is not
  // consulted, and the budget's waits are not cancellable.
  std::vector<std::optional<File>> mapped(candidates.size());
  std::atomic<size_t> next{0};
  helpers::ResourceBudget& pacing = budget();
  const base::Context background = base::Context::Background();
  auto work = [&] {
    while (true) {
      pacing.Wait(background);
      const size_t i = next.fetch_add(1);
      if (i >= candidates.size()) return;
      Result<File> file = MapCandidate(candidates[i], options);
      if (file) {
        mapped[i] = std::move(*file);
      } else {
        log_.Warn("Skipping unreadable file {}: {}", candidates[i].fullPath, file.error().message());
      }
    }
  };
  const size_t threads =
      std::min(candidates.size(), static_cast<size_t>(std::max(1, pacing.Concurrency(kMappingConcurrency))));
  {
    std::vector<std::jthread> pool;
    for (size_t t = 1; t < threads; ++t) pool.emplace_back(work);
    if (threads > 0) work();
  }

  std::vector<File> files;
  files.reserve(candidates.size());
  for (std::optional<File>& f : mapped) {
    if (f) files.push_back(std::move(*f));
  }
  log_.Log("Found {} files", files.size());
  return files;
}

}  // namespace nuvra::storage
