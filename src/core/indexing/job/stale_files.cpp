// The end of a full scan: files the listing no longer saw leave the
// catalogue, unless they lie where the listing could not look.
#include <string_view>
#include <unordered_set>

#include "core/indexing/job/index_jobs.h"
#include "core/indexing/job/job_state.h"

namespace nuvra::core::indexing {

namespace {

// Whether the id is the path or lies below it.
bool IsUnder(std::string_view id, std::string_view path) {
  if (!id.starts_with(path)) return false;
  return id.size() == path.size() || path.ends_with('/') || id[path.size()] == '/';
}

bool IsUnderAny(std::string_view id, const std::vector<std::string>& paths) {
  for (const std::string& p : paths) {
    if (IsUnder(id, p)) return true;
  }
  return false;
}

}  // namespace

void IndexJobs::RemoveStaleFiles(Job& job, const std::vector<Candidate>& candidates,
                                 const std::vector<std::string>& unseen) {
  const db::StorageLocation& location = job.location;
  // Only where file ids are paths can the unseen part be told apart from
  // the rest; elsewhere an incomplete listing removes nothing.
  const bool ids_are_paths = location.provider == storage::kKindLocal || location.provider == storage::kKindSSH;
  if (!unseen.empty() && !ids_are_paths) {
    log_.Warn(
        "Skipping stale-file removal for location {}: this scan didn't read the whole tree (see the skipped-paths "
        "warning above), so \"not seen this run\" can't be trusted to mean \"deleted\".",
        location.id);
    return;
  }
  std::unordered_set<std::string_view> seen;
  for (const Candidate& c : candidates) seen.insert(c.storage_file_id);
  int64_t kept = 0;
  for (const auto& [storage_id, row] : job.existing) {
    if (seen.contains(storage_id)) continue;
    if (IsUnderAny(storage_id, unseen)) {
      ++kept;
      continue;
    }
    if (auto st = seams_.remove_indexed_file(job.ctx, row.id); !st) {
      log_.Warn("Failed to remove file {} from the search index: {}", row.id, st.error().message());
    } else {
      std::lock_guard<std::mutex> g(job.mu);
      ++job.changed;
    }
  }
  if (kept > 0) {
    log_.Warn(
        "Keeping {} file(s) of location {} that this scan couldn't see (see the skipped-paths warning above): "
        "\"not seen this run\" can't be trusted to mean \"deleted\" there.",
        kept, location.id);
  }
}

}  // namespace nuvra::core::indexing
