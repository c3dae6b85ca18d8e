// The local provider's bounded counts: the size estimate shown while a folder
// is being picked, and the subfolder count that decides whether a folder can
// be watched live.
#include <chrono>

#include "storage/fs_util.h"
#include "storage/gitignore.h"
#include "storage/local.h"
#include "storage/skip_set.h"

namespace nuvra::storage {

namespace {

using internal::EntryType;
using Clock = std::chrono::steady_clock;

class Estimator {
 public:
  explicit Estimator(Clock::time_point deadline) : deadline_(deadline) {}

  // Counts the files under folder; false once the count has been stopped.
  bool Count(const std::string& folder) {
    const internal::DirListing listing = internal::ReadDirSorted(folder);
    if (listing.error != 0) return true;  // an unreadable folder adds nothing
    const internal::IgnoreRules rules = internal::LoadIgnoreRules(folder);
    for (const internal::DirEntry& entry : listing.entries) {
      if (IsSkippedName(entry.name) || entry.name.front() == '.') continue;
      if (!rules.empty() && rules.Ignored(entry.name, entry.type == EntryType::kDirectory)) continue;
      if (result_.file_count >= kEstimateFileLimit || Clock::now() >= deadline_) {
        result_.approximate = true;
        return false;
      }
      if (entry.type == EntryType::kDirectory) {
        if (!Count(internal::JoinPath(folder, entry.name))) return false;
      } else if (entry.type == EntryType::kRegular) {
        ++result_.file_count;
      }
    }
    return true;
  }

  FolderCountEstimate result() const { return result_; }

 private:
  Clock::time_point deadline_;
  FolderCountEstimate result_;
};

// Adds the subfolders under folder to *count; true once it exceeds limit.
bool CountFolders(const std::string& folder, int64_t limit, int64_t* count) {
  const internal::DirListing listing = internal::ReadDirSorted(folder);
  for (const internal::DirEntry& entry : listing.entries) {
    if (entry.type != EntryType::kDirectory || IsSkippedName(entry.name) || entry.name.front() == '.') continue;
    if (++*count > limit) return true;
    if (CountFolders(internal::JoinPath(folder, entry.name), limit, count)) return true;
  }
  return false;
}

}  // namespace

FolderCountEstimate Local::EstimateFileCount(const std::string& root) const {
  Estimator estimator(Clock::now() + kEstimateTimeLimit);
  estimator.Count(root);
  return estimator.result();
}

bool Local::ExceedsWatchableDirectoryCount(const std::string& root, int64_t limit) const {
  int64_t count = 0;
  return CountFolders(root, limit, &count);
}

}  // namespace nuvra::storage
