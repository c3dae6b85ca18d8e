/*
 * Runs the api process's background polling: Start launches one thread per loop. These are the
 * Drive and OneDrive change polls, the periodic local and SSH rescan plus one early run, and the
 * nightly system-log cleanup. Each loop goes on while the loop clock's SleepUntil on the app
 * context returns true. The cloud polls read each active location's stored page token or delta
 * link and list the changes since it. They store the new token and pass the changed and removed
 * ids on to the record_change seam or straight to the queue. An authentication failure on the way
 * marks the location disconnected and writes a system log for its user.
 */
#include "core/watch/pollers.h"

#include <fmt/format.h>

#include <ctime>
#include <unordered_set>

#include "core/app.h"
#include "core/auth/active_user.h"
#include "core/queue/index_job_data.h"
#include "core/queue/local_queue.h"
#include "core/storage/storage_service.h"
#include "core/system_logs.h"
#include "storage/errors.h"
#include "storage/google_drive.h"
#include "storage/onedrive.h"
#include "storage/provider.h"

namespace nuvra::core {

namespace {

constexpr LocationCondition kActiveLocalAndSSH =
    "(\"provider\" = 'local' OR \"provider\" = 'ssh') AND \"status\" = 'active'";
// Binds the user id as its only parameter.
constexpr LocationCondition kUsersActiveLocalAndSSH =
    "\"user_id\" = ? AND ((\"provider\" = 'local' AND \"status\" = 'active') OR "
    "(\"provider\" = 'ssh' AND \"status\" = 'active'))";
constexpr LocationCondition kActiveDrive = "\"provider\" = 'google_drive' AND \"status\" = 'active'";
constexpr LocationCondition kActiveOneDrive = "\"provider\" = 'onedrive' AND \"status\" = 'active'";

// Both updates take the new token or link first and the location id second, the order StoreColumn
// binds them in.
constexpr std::string_view kSetPageToken =
    "UPDATE \"storage_locations\" SET \"drive_page_token\" = ?, \"updated_at\" = datetime('now') WHERE \"id\" = ?";
constexpr std::string_view kSetDeltaLink =
    "UPDATE \"storage_locations\" SET \"onedrive_delta_link\" = ?, \"updated_at\" = datetime('now') WHERE \"id\" = ?";

// Truncates a loop-clock time to microseconds so it compares with stored instants.
db::Instant ToInstant(LoopClock::TimePoint t) { return std::chrono::time_point_cast<std::chrono::microseconds>(t); }

// A column counts as set only when it is non-null and non-empty.
bool HasText(const db::String& s) { return s.Valid && !s.S.empty(); }

}  // namespace

// A failed query yields an empty list, with a warning only while the app context is not done; rows
// that do not scan as locations are skipped.
std::vector<db::StorageLocation> LocationsWhere(App& app, LocationCondition where, const db::Params& args) {
  auto rows = app.db.Query(
      app.ctx, fmt::format("SELECT {} FROM \"storage_locations\" WHERE {}", db::kStorageLocationColumns, where.text()),
      args);
  std::vector<db::StorageLocation> out;
  if (!rows) {
    if (!app.ctx.Done()) logx::Logger("Pollers").Warn("Failed to read storage locations: {}", rows.error().message());
    return out;
  }
  out.reserve(rows->size());
  for (const db::Row& row : *rows) {
    if (auto location = db::ScanStorageLocation(row)) out.push_back(std::move(*location));
  }
  return out;
}

Pollers::Pollers(App* app, std::shared_ptr<LoopClock> clock) : app_(app), clock_(std::move(clock)) {}

Pollers::~Pollers() { Wait(); }

void Pollers::Start() {
  // A second Start does nothing, so the loops and the switch callback are set up once.
  if (!tasks_.empty()) return;
  tasks_.emplace_back([this] { RunTicker(kCloudPollInterval, [this] { PollDrive(); }); });
  tasks_.emplace_back([this] { RunTicker(kCloudPollInterval, [this] { PollOneDrive(); }); });
  tasks_.emplace_back([this] { RunTicker(kLocalReindexInterval, [this] { PollLocalReindex(); }); });
  tasks_.emplace_back([this] {
    // One extra rescan after kFirstLocalReindexDelay, so a fresh start need not wait a whole
    // reindex interval; it runs only if the sleep returned true.
    if (clock_->SleepUntil(app_->ctx, clock_->Now() + kFirstLocalReindexDelay)) PollLocalReindex();
  });
  tasks_.emplace_back([this] { RunMidnightCleanup(); });
  // Catch-up scans follow a switch from one account to another; the first
  // account seen on this computer has its scans queued at connection.
  app_->active_user->OnSwitched([this](const std::string& new_id, const std::string& previous_id) {
    if (previous_id.empty() || app_->ctx.Done()) return;
    CatchUpLocalScans(new_id, log_);
  });
}

// Blocks until every loop has seen SleepUntil return false.
void Pollers::Wait() {
  for (std::jthread& t : tasks_) {
    if (t.joinable()) t.join();
  }
}

void Pollers::RunTicker(std::chrono::milliseconds period, const std::function<void()>& poll) {
  // The first poll comes one period after start, not at once.
  TimePoint next = clock_->Now() + period;
  while (clock_->SleepUntil(app_->ctx, next)) {
    poll();
    TimePoint following = next + period;
    const TimePoint now = clock_->Now();
    if (following <= now) {
      // Ticks came while the poll ran: one of them waited and is due at
      // once, the others were dropped.
      following = next + ((now - next) / period) * period;
    }
    next = following;
  }
}

Pollers::TimePoint Pollers::NextLocalMidnight(TimePoint t) {
  const std::time_t now = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  localtime_r(&now, &local);
  // Going past the month's end is allowed: mktime normalizes 32 January to 1 February.
  local.tm_mday += 1;
  local.tm_hour = 0;
  local.tm_min = 0;
  local.tm_sec = 0;
  // Lets mktime pick the offset in force at the new date, so the result is local midnight across a
  // daylight-saving change.
  local.tm_isdst = -1;  // whatever holds on that date
  return std::chrono::system_clock::from_time_t(std::mktime(&local));
}

void Pollers::RunMidnightCleanup() {
  // The next midnight is recomputed from the current time after each cleanup.
  while (clock_->SleepUntil(app_->ctx, NextLocalMidnight(clock_->Now()))) {
    app_->system_logs->Cleanup(app_->ctx);
  }
}

std::vector<db::StorageLocation> Pollers::ActiveLocationsOf(LocationCondition where) {
  return app_->active_user->FilterActiveLocations(app_->ctx, LocationsWhere(*app_, where));
}

void Pollers::CatchUpLocalScans(const std::string& user_id, const logx::Logger& log) {
  // Selects by the given user id, not through the active-user filter; a failed enqueue is logged
  // and the other locations are still queued.
  for (const db::StorageLocation& location : LocationsWhere(*app_, kUsersActiveLocalAndSSH, {user_id})) {
    auto queued = app_->queue->Enqueue(app_->ctx, location.id, kModeFull, {}, false);
    if (!queued) log.Warn("Failed to queue sign-in catch-up scans: {}", queued.error().message());
  }
}

void Pollers::PollLocalReindex() {
  const std::vector<db::StorageLocation> locations = ActiveLocationsOf(kActiveLocalAndSSH);
  if (locations.empty()) return;

  // Any queued or running task of any mode keeps its location from a rescan.
  std::unordered_set<std::string> busy;
  // If the queue cannot be read the set stays empty and every location is considered; null or
  // unparseable payloads are skipped.
  if (auto rows = app_->db.Query(app_->ctx, "SELECT \"payload\" FROM \"queued_tasks\""); rows) {
    for (const db::Row& row : *rows) {
      if (row[0].is_null()) continue;
      if (auto task = ParseIndexJobData(row[0].bytes())) busy.insert(task->location_id);
    }
  }

  // A location whose last completed full index finished at or after this cutoff needs no rescan
  // yet.
  const db::Instant cutoff = ToInstant(clock_->Now() - kRescanAge);
  for (const db::StorageLocation& location : locations) {
    if (busy.contains(location.id)) continue;
    auto last = app_->db.Query(app_->ctx,
                               "SELECT \"completed_at\" FROM \"indexing_jobs\" WHERE \"storage_location_id\" = ? AND "
                               "\"job_type\" = 'full_index' AND \"status\" = 'completed' AND \"completed_at\" IS NOT "
                               "NULL ORDER BY \"completed_at\" DESC LIMIT 1",
                               {location.id});
    // A failed lookup skips the location for this round rather than queuing without knowing.
    if (!last) {
      local_log_.Warn("Failed to enqueue periodic reindex for location {}: {}", location.id, last.error().message());
      continue;
    }
    if (!last->empty()) {
      db::Time completed;
      // A location never fully indexed, or with an unreadable or null completion time, is
      // rescanned.
      if (completed.Scan((*last)[0][0]) && completed.Valid && completed.T >= cutoff) continue;
    }
    auto queued = app_->queue->Enqueue(app_->ctx, location.id, kModeFull, {}, false);
    if (!queued) {
      local_log_.Warn("Failed to enqueue periodic reindex for location {}: {}", location.id, queued.error().message());
    }
  }
}

void Pollers::PollDrive() {
  const std::vector<db::StorageLocation> locations = ActiveLocationsOf(kActiveDrive);
  if (locations.empty()) return;
  const TimePoint started = clock_->Now();
  for (const db::StorageLocation& location : locations) {
    if (app_->ctx.Done()) return;
    // Computed per location because the loop can run long. A channel with no stored expiry, or one
    // ending within kChannelRenewal, is renewed through the watch seam when it is set.
    const db::Instant renew_before = ToInstant(clock_->Now() + kChannelRenewal);
    if (!location.webhook_expiration.Valid || location.webhook_expiration.T < renew_before) {
      if (seams_.watch) seams_.watch(app_->ctx, location);
      drive_log_.Log("Renewed Drive webhook channel for location {}", location.id);
    }
    // Read again, so that a page token stored by the renewal is used.
    auto fresh = app_->storage->GetLocation(app_->ctx, location.id);
    // A failed read, or a location gone since the list was taken, is skipped.
    if (!fresh || !fresh->has_value()) continue;
    ApplyDriveChanges(**fresh, drive_log_);
  }
  WarnIfSlow("Drive", started, locations.size(), drive_log_);
}

void Pollers::ApplyDriveChanges(const db::StorageLocation& location, const logx::Logger& log) {
  // Every failure below goes through here: an authentication failure disconnects the location,
  // anything else is logged and retried at the next poll.
  auto failed = [&](const Error& error) {
    if (storage::IsAuthFailure(error)) {
      MarkDisconnected(location, "Google Drive", error, log);
    } else {
      log.Warn("Drive poll failed for location {}: {}", location.id, error.message());
    }
  };
  auto provider = app_->AuthenticatedProvider(app_->ctx, location);
  if (!provider) return failed(provider.error());
  auto* drive = dynamic_cast<storage::GoogleDrive*>(provider->get());
  if (drive == nullptr) return failed(Error(fmt::format("Unknown storage provider: {}", location.provider)));

  if (!HasText(location.drive_page_token)) {
    // No watch has stored a token yet (Google may refuse a channel whose
    // address it cannot reach): follow the changes from now on rather than
    // never.
    auto start = drive->StartPageToken(app_->ctx);
    if (!start) return failed(start.error());
    // Returns without listing changes; the first listing comes at the next poll, from the stored
    // token.
    if (auto st = StoreColumn(kSetPageToken, *start, location.id); !st) return failed(st.error());
    log.Warn("Drive location {} had no page token yet - following its changes from now on", location.id);
    return;
  }

  auto changes = drive->ListChanges(app_->ctx, location.drive_page_token.S);
  if (!changes) return failed(changes.error());
  // The new token is stored before recording; if storing fails nothing is recorded and the old
  // token stays, so the next poll lists the same changes again.
  if (auto st = StoreColumn(kSetPageToken, changes->NewToken, location.id); !st) return failed(st.error());
  RecordChanges(location.id, changes->Changed, changes->Removed, log);
  if (!changes->Changed.empty() || !changes->Removed.empty()) {
    log.Log("Drive poll for location {}: {} changed, {} removed", location.id, changes->Changed.size(),
            changes->Removed.size());
  }
}

void Pollers::PollOneDrive() {
  const std::vector<db::StorageLocation> locations = ActiveLocationsOf(kActiveOneDrive);
  if (locations.empty()) return;
  const TimePoint started = clock_->Now();
  for (const db::StorageLocation& location : locations) {
    if (app_->ctx.Done()) return;
    PollOneOneDrive(location);
  }
  WarnIfSlow("OneDrive", started, locations.size(), onedrive_log_);
}

void Pollers::PollOneOneDrive(const db::StorageLocation& location) {
  const logx::Logger& log = onedrive_log_;
  auto failed = [&](const Error& error) {
    if (storage::IsAuthFailure(error)) {
      MarkDisconnected(location, "OneDrive", error, log);
    } else {
      log.Warn("OneDrive poll failed for location {}: {}", location.id, error.message());
    }
  };
  auto provider = app_->AuthenticatedProvider(app_->ctx, location);
  if (!provider) return failed(provider.error());
  auto* onedrive = dynamic_cast<storage::OneDrive*>(provider->get());
  if (onedrive == nullptr) return failed(Error(fmt::format("Unknown storage provider: {}", location.provider)));

  if (!HasText(location.onedrive_delta_link)) {
    // The watch that stores the first link failed: take the drive's current
    // link, so that the next poll sees the changes from now on.
    auto current = onedrive->WatchFolder(app_->ctx, "");
    if (!current) return failed(current.error());
    if (auto st = StoreColumn(kSetDeltaLink, current->SyncToken, location.id); !st) return failed(st.error());
    log.Warn("OneDrive location {} had no delta link yet - following its changes from now on", location.id);
    return;
  }

  auto changes = onedrive->ListChanges(app_->ctx, location.onedrive_delta_link.S);
  if (!changes) return failed(changes.error());
  // Same order as for Drive: a failed store leaves the old link, so these changes come back next
  // poll.
  if (auto st = StoreColumn(kSetDeltaLink, changes->NewToken, location.id); !st) return failed(st.error());
  RecordChanges(location.id, changes->Changed, changes->Removed, log);
  if (!changes->Changed.empty() || !changes->Removed.empty()) {
    log.Log("OneDrive poll for location {}: {} changed, {} removed", location.id, changes->Changed.size(),
            changes->Removed.size());
  }
}

void Pollers::MarkDisconnected(const db::StorageLocation& location, std::string_view label, const Error& error,
                               const logx::Logger& log) {
  // The warning and the user's system log are written even when this update fails.
  auto marked = app_->db.Exec(
      app_->ctx,
      "UPDATE \"storage_locations\" SET \"status\" = 'disconnected', \"updated_at\" = datetime('now') WHERE \"id\" = ?",
      {location.id});
  if (!marked) log.Warn("Failed to mark storage location {} disconnected: {}", location.id, marked.error().message());
  log.Warn("Storage location {} marked disconnected - reauthorization needed: {}", location.id, error.message());
  app_->system_logs->Log(app_->ctx, location.user_id, "error", "auth",
                         fmt::format("{} ({}) disconnected - reconnect to keep indexing",
                                     location.provider_account_id, label),
                         SystemLogs::LogContext{{"storageLocationId", jsonobj::Value::String(location.id)},
                                                {"provider", jsonobj::Value::String(location.provider)}});
}

void Pollers::RecordChanges(const std::string& location_id, const std::vector<std::string>& changed,
                            const std::vector<std::string>& removed, const logx::Logger& log) {
  // With the record_change seam set, each id goes to it one by one and any batching happens there.
  // Without it, both lists go straight to the queue as one incremental task.
  if (seams_.record_change) {
    for (const std::string& id : changed) seams_.record_change(location_id, id);
    for (const std::string& id : removed) seams_.record_change(location_id, id);
    return;
  }
  std::vector<std::string> items = changed;
  // Removed ids follow the changed ones in the same item list.
  items.insert(items.end(), removed.begin(), removed.end());
  if (items.empty()) return;
  auto queued = app_->queue->Enqueue(app_->ctx, location_id, kModeIncremental, items, false);
  if (!queued) log.Warn("Failed to enqueue incremental index for {}: {}", location_id, queued.error().message());
}

Status Pollers::StoreColumn(std::string_view update, const std::string& value, const std::string& location_id) {
  auto stored = app_->db.Exec(app_->ctx, update, {value, location_id});
  if (!stored) return Fail(stored.error());
  return {};
}

void Pollers::WarnIfSlow(std::string_view kind, TimePoint started, size_t locations, const logx::Logger& log) const {
  // Measured from before the first location to after the last. A cycle longer than
  // kCloudPollInterval means the next tick is already overdue.
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(clock_->Now() - started);
  const auto interval = std::chrono::duration_cast<std::chrono::milliseconds>(kCloudPollInterval);
  if (took <= interval) return;
  log.Warn(
      "{} polling cycle took {}ms across {} location(s) - longer than the {}ms interval, so detection latency for at "
      "least one location exceeded Requirement 1.11's 5-minute target this cycle",
      kind, took.count(), locations, interval.count());
}

}  // namespace nuvra::core
