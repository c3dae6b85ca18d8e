// Listing, jobs, re-indexing and removal of storage locations.
#include "core/storage/storage_service.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "apperr/http_error.h"
#include "core/app.h"
#include "core/auth/auth.h"
#include "core/enrichment/enrichment.h"
#include "core/settings.h"
#include "db/helpers.h"

namespace nuvra::core {

namespace {

// Number of newest jobs returned per location by Jobs and jobsBatch.
constexpr int64_t kRecentJobs = 5;
// Ids per ownership query of "storage.jobsBatch", well below SQLite's limit
// on statement arguments.
constexpr size_t kOwnershipBatch = 500;

// Accepts a query result directly so callers can pass Query's output; a query error or any row
// that fails to scan fails the whole list.
Result<std::vector<db::StorageLocation>> ScanLocations(const Result<std::vector<db::Row>>& rows) {
  if (!rows) return Fail(rows.error());
  std::vector<db::StorageLocation> out;
  out.reserve(rows->size());
  for (const db::Row& row : *rows) {
    auto location = db::ScanStorageLocation(row);
    if (!location) return Fail(location.error());
    out.push_back(std::move(*location));
  }
  return out;
}

}  // namespace

StorageService::StorageService(App* app) : app_(app), seams_(DefaultStorageSeams(app->db)) {}

Result<std::vector<db::StorageLocation>> StorageService::List(const base::Context& ctx,
                                                              const auth::AuthenticatedUser& user) const {
  return ScanLocations(app_->db.Query(
      ctx, fmt::format("SELECT {} FROM \"storage_locations\" WHERE \"user_id\" = ?", db::kStorageLocationColumns),
      {user.id}));
}

// Looks up by id alone with no owner check; an unknown id gives an empty optional rather than an
// error.
Result<std::optional<db::StorageLocation>> StorageService::GetLocation(const base::Context& ctx,
                                                                       const std::string& location_id) const {
  auto rows = ScanLocations(app_->db.Query(
      ctx, fmt::format("SELECT {} FROM \"storage_locations\" WHERE \"id\" = ?", db::kStorageLocationColumns),
      {location_id}));
  if (!rows) return Fail(rows.error());
  if (rows->empty()) return std::optional<db::StorageLocation>();
  return std::optional<db::StorageLocation>(std::move(rows->front()));
}

// A missing id and another user's location give the same NotFound, so a caller cannot tell whether
// the id exists.
Result<db::StorageLocation> StorageService::FindOwnedLocation(const base::Context& ctx,
                                                              const auth::AuthenticatedUser& user,
                                                              const std::string& location_id) const {
  auto rows = ScanLocations(
      app_->db.Query(ctx,
                     fmt::format("SELECT {} FROM \"storage_locations\" WHERE \"id\" = ? AND \"user_id\" = ?",
                                 db::kStorageLocationColumns),
                     {location_id, user.id}));
  if (!rows) return Fail(rows.error());
  if (rows->empty()) return Fail(apperr::NotFound(fmt::format("Storage location {} not found", location_id)));
  return std::move(rows->front());
}

Result<std::vector<db::IndexingJob>> StorageService::RecentJobs(const base::Context& ctx,
                                                                const std::string& location_id) const {
  // Newest first by created_at, at most kRecentJobs rows.
  auto rows = app_->db.Query(ctx,
                             fmt::format("SELECT {} FROM \"indexing_jobs\" WHERE \"storage_location_id\" = ? "
                                         "ORDER BY \"created_at\" DESC LIMIT ?",
                                         db::kIndexingJobColumns),
                             {location_id, kRecentJobs});
  if (!rows) return Fail(rows.error());
  std::vector<db::IndexingJob> out;
  for (const db::Row& row : *rows) {
    auto job = db::ScanIndexingJob(row);
    if (!job) return Fail(job.error());
    out.push_back(std::move(*job));
  }
  return out;
}

Result<std::vector<db::IndexingJob>> StorageService::Jobs(const base::Context& ctx, const auth::AuthenticatedUser& user,
                                                          const std::string& location_id) const {
  auto owned = FindOwnedLocation(ctx, user, location_id);
  if (!owned) return Fail(owned.error());
  return RecentJobs(ctx, location_id);
}

// Ownership is checked in chunks, each query taking the user id plus up to kOwnershipBatch ids;
// e.g. 1200 ids run three queries of 500, 500 and 200 ids. Jobs are read only after every id has
// passed, so an unowned id returns nothing but the error.
Result<JobsBatch> StorageService::JobsForOwnedLocations(const base::Context& ctx, const auth::AuthenticatedUser& user,
                                                        const std::vector<std::string>& location_ids) const {
  JobsBatch out;
  if (location_ids.empty()) return out;
  std::unordered_set<std::string> owned;
  for (size_t start = 0; start < location_ids.size(); start += kOwnershipBatch) {
    const size_t end = std::min(location_ids.size(), start + kOwnershipBatch);
    std::vector<std::string> batch(location_ids.begin() + static_cast<ptrdiff_t>(start),
                                   location_ids.begin() + static_cast<ptrdiff_t>(end));
    db::Params args{user.id};
    for (db::Value& v : db::Args(batch)) args.push_back(std::move(v));
    auto rows = app_->db.Query(ctx,
                               fmt::format("SELECT \"id\" FROM \"storage_locations\" WHERE \"user_id\" = ? AND "
                                           "\"id\" IN ({})",
                                           db::Placeholders(static_cast<int>(batch.size()))),
                               args);
    if (!rows) return Fail(rows.error());
    for (const db::Row& row : *rows) {
      std::string id;
      if (auto st = row.Scan(&id); !st) return Fail(st.error());
      owned.insert(std::move(id));
    }
  }
  // Checked in input order, so the error names the first unowned id as given.
  for (const std::string& id : location_ids) {
    if (!owned.contains(id)) {
      return Fail(apperr::NotFound(fmt::format("Storage location {} not found", id)));
    }
  }
  for (const std::string& id : location_ids) {
    // Skips ids already filled, so a duplicate id costs one jobs query, not two.
    if (out.jobs.contains(id)) continue;
    auto jobs = RecentJobs(ctx, id);
    if (!jobs) return Fail(jobs.error());
    out.jobs.emplace(id, std::move(*jobs));
  }
  return out;
}

Result<TaskRef> StorageService::Reindex(const base::Context& ctx, const auth::AuthenticatedUser& user,
                                        const std::string& location_id) {
  auto owned = FindOwnedLocation(ctx, user, location_id);
  if (!owned) return Fail(owned.error());
  // Stops the delayed first scan before queueing, so the location does not get that scan on top of
  // this full one.
  seams_.cancel_auto_index(location_id);
  auto task = seams_.enqueue(ctx, location_id, "full", {}, false);
  if (!task) return Fail(task.error());
  return TaskRef{std::move(*task)};
}

Result<ReindexAllResult> StorageService::ReindexAll(const base::Context& ctx, const auth::AuthenticatedUser& user) {
  return QueueForAll(ctx, user, "full");
}

Result<ReindexAllResult> StorageService::ReindexAllWithAI(const base::Context& ctx,
                                                          const auth::AuthenticatedUser& user) {
  if (!app_->settings->IsContextEnabled(ctx, user.id)) return Fail(ContextOffError());
  return QueueForAll(ctx, user, "ai");
}

// Visits the user's locations one by one and counts each as queued or already waiting. An error
// from a hook aborts with that error; tasks queued before it stay queued and the counts are lost.
Result<ReindexAllResult> StorageService::QueueForAll(const base::Context& ctx, const auth::AuthenticatedUser& user,
                                                     std::string_view mode) {
  auto locations = List(ctx, user);
  if (!locations) return Fail(locations.error());
  ReindexAllResult out;
  for (const db::StorageLocation& location : *locations) {
    // Disconnected locations appear in neither count.
    if (location.status == "disconnected") continue;
    auto waiting = seams_.find_waiting_task(ctx, location.id, mode);
    if (!waiting) return Fail(waiting.error());
    if (*waiting) {
      ++out.already_queued;
      continue;
    }
    // An AI pass does not replace the delayed first scan.
    if (mode == "full") seams_.cancel_auto_index(location.id);
    auto task = seams_.enqueue(ctx, location.id, mode, {}, false);
    if (!task) return Fail(task.error());
    ++out.queued;
  }
  return out;
}

// Deletes in chunks of kVersionDeleteBatch ids; an empty list runs no statement, and a failure
// leaves earlier chunks deleted.
Status StorageService::DeleteVersionRows(const base::Context& ctx, const std::vector<std::string>& file_ids) const {
  for (size_t start = 0; start < file_ids.size(); start += kVersionDeleteBatch) {
    const size_t end = std::min(file_ids.size(), start + kVersionDeleteBatch);
    std::vector<std::string> batch(file_ids.begin() + static_cast<ptrdiff_t>(start),
                                   file_ids.begin() + static_cast<ptrdiff_t>(end));
    auto done = app_->db.Exec(ctx,
                              fmt::format("DELETE FROM \"file_versions\" WHERE \"file_id\" IN ({})",
                                          db::Placeholders(static_cast<int>(batch.size()))),
                              db::Args(batch));
    if (!done) return Fail(done.error());
  }
  return {};
}

Status StorageService::Remove(const base::Context& ctx, const auth::AuthenticatedUser& user,
                              const std::string& location_id) {
  auto owned = FindOwnedLocation(ctx, user, location_id);
  if (!owned) return Fail(owned.error());
  // Timers and the watcher are stopped before any rows go; unwatch returns by kUnwatchWait at the
  // latest.
  seams_.cancel_auto_index(location_id);
  seams_.unwatch(location_id, kUnwatchWait);

  // The ids are read while the location row still exists and feed both the version delete and the
  // background clean-up.
  auto file_ids = seams_.collect_file_ids(ctx, location_id);
  if (!file_ids) return Fail(file_ids.error());
  // Before the row goes: its cascade would only clear the versions' file_id.
  if (auto st = DeleteVersionRows(ctx, *file_ids); !st) return st;
  auto deleted = app_->db.Exec(ctx, "DELETE FROM \"storage_locations\" WHERE \"id\" = ? AND \"user_id\" = ?",
                               {location_id, user.id});
  if (!deleted) return Fail(deleted.error());

  // The ids are moved into the task and the task runs under the app's context, not the request's;
  // Remove has already returned success, so a failure here is only logged.
  tasks_.Go([this, location_id, ids = std::move(*file_ids)] {
    Status cleaned = seams_.cleanup_file_records(app_->ctx, ids);
    if (!cleaned) {
      log_.Warn("Background cleanup after removing location {} failed: {}", location_id, cleaned.error().message());
    }
  });
  return {};
}

}  // namespace nuvra::core
