// Local: the provider of folders on this computer, attached drives included.
// File ids are absolute paths.
//
// ListFiles walks the tree under the first root depth first in name order,
// leaving out the skip set and every other dot-name, entries excluded by their
// folder's ".gitignore" (reported), iCloud placeholders (reported), broken
// links and link cycles (reported) and unreadable folders (reported). Links
// are followed: a linked file is listed under the link's path, a linked folder
// is walked under it. The files are then mapped on up to 8 threads (fewer
// when the resource budget says so): an unchanged known file (same size, same
// whole second) keeps its known hash without being read; otherwise the hash is
// the MD5 of the file up to 1 GiB and the sampled fingerprint above, or
// nothing for a new file when DeferNewHashes is set. Reads go through the
// paced readers of hashing; GetFileContent reads in 8 MiB pieces charged to
// the budget's disk-read allowance.
//
// DeleteFile moves the file into the user's Trash (storage/trash.h).
//
// Thread-safety: a Local holds no state beyond its logger and budget; any
// operation may run on any thread, concurrently with the others.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "helpers/resource_budget.h"
#include "logx/logger.h"
#include "storage/provider.h"

namespace nuvra::storage {

// Files larger than this get the sampled fingerprint instead of an MD5.
inline constexpr int64_t kLargeFileThreshold = int64_t{1} << 30;
// GetFileContent reads and paces in pieces of this size.
inline constexpr int64_t kReadPieceSize = int64_t{8} << 20;
// The size estimate stops at this count or after kEstimateTimeLimit.
inline constexpr int64_t kEstimateFileLimit = 5000;
inline constexpr std::chrono::milliseconds kEstimateTimeLimit{1500};

// The outcome of the size estimate.
struct FolderCountEstimate {
  int64_t file_count = 0;
  bool approximate = false;
};
// {"fileCount": n, "approximate": b}
jsonobj::Object ToJSON(const FolderCountEstimate& estimate);

class Local final : public Provider {
 public:
  // Uses budget for pacing, or the process's budget when it is null.
  explicit Local(helpers::ResourceBudget* budget = nullptr);

  // Does nothing and succeeds.
  Status Authenticate(const base::Context& ctx, const Credentials& credentials) override;
  // Moves the file into the Trash; refuses a path outside a non-empty root.
  Status DeleteFile(const base::Context& ctx, const std::string& path, const std::string& root) override;
  // The whole file; refuses a path outside a non-empty root. Not cancellable.
  Result<std::string> GetFileContent(const base::Context& ctx, const std::string& path,
                                     const std::string& root) override;
  // Size, times (birth time via statx where the file system keeps one, else
  // the modification time) and type of the file that the path leads to.
  Result<FileMetadata> GetFileMetadata(const base::Context& ctx, const std::string& path) override;
  // Lists the tree under roots[0]; honours OnSkip, KnownFiles and
  // DeferNewHashes. Fails only for a missing root or a context that ended
  // during the walk (the mapping phase runs to its end).
  Result<std::vector<File>> ListFiles(const base::Context& ctx, const std::vector<std::string>& roots,
                                      const ListOptions& options) override;

  // A count of the files under root, stopped at 5000 or after 1.5 s (then
  // approximate). Same exclusions as the listing; links are not followed.
  FolderCountEstimate EstimateFileCount(const std::string& root) const;

  // Whether root holds more than limit subfolders (not counting links, the
  // skip set and dot-names).
  bool ExceedsWatchableDirectoryCount(const std::string& root, int64_t limit) const;

 private:
  helpers::ResourceBudget& budget() const;

  logx::Logger log_{"LocalFilesystemProvider"};
  helpers::ResourceBudget* budget_;
};

}  // namespace nuvra::storage
