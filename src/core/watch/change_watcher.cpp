/*
 * Keeps one live change watch per active storage location of the active user and turns what it
 * reports into work for the indexer. Local folders get a filesystem watcher whose events put
 * changed regular files into the dirty-file tracker, and whose losses queue a full scan. Google
 * Drive gets a change channel, OneDrive a delta link, and both tokens are written back to the
 * location's row; SSH locations are only probed for reachability. The watches_ table under mu_
 * maps location ids to watches, with a serial per local watch so a late loss cannot end its
 * replacement. Start loads the locations on a task and follows user switches; stops and that task
 * run on tasks_, which the destructor waits for.
 */
#include "core/watch/change_watcher.h"

#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "config/env.h"
#include "core/app.h"
#include "core/auth/active_user.h"
#include "core/queue/local_queue.h"
#include "core/system_logs.h"
#include "core/watch/dirty_file_tracker.h"
#include "db/helpers.h"
#include "hashing/digest.h"
#include "jsonobj/object.h"
#include "storage/errors.h"
#include "storage/google_drive.h"
#include "storage/local.h"
#include "storage/onedrive.h"
#include "storage/skip_set.h"

namespace nuvra::core {

namespace {

namespace fs = std::filesystem;

// Appended to the configured public base, or to the placeholder origin, to form the Drive
// channel's address.
constexpr std::string_view kWebhookPath = "/webhooks/google-drive";
// The reserved invalid host (RFC 2606): a channel pointed there never
// notifies, and the poller covers the location.
constexpr std::string_view kPlaceholderWebhookOrigin = "https://nuvra-webhook.invalid";

// Empty provider values are stored as SQL NULL rather than as "".
std::optional<std::string> NullIfEmpty(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

// Milliseconds since the epoch, used to make the ids of successive watches of one folder differ.
int64_t UnixMillisNow() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Every regular file below the folder, never through a link, leaving out
// ignored names with their trees; an entry that cannot be read is skipped.
void WalkNewFolder(const std::string& folder, const std::function<void(const std::string&)>& record) {
  // An explicit stack rather than recursion, so deep trees cannot exhaust the call stack; the
  // order of the files is not kept.
  std::vector<std::string> pending{folder};
  while (!pending.empty()) {
    const std::string dir = std::move(pending.back());
    pending.pop_back();
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    // A folder that cannot be opened is passed over along with everything below it.
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      // An error while listing ends only that folder; the folders already stacked are still
      // walked.
      if (ec) break;
      const std::string name = it->path().filename().string();
      // Ignored names are dropped before any stat, so e.g. ".git" and its whole tree are never
      // entered.
      if (ChangeWatcher::IsWatchIgnored(name)) continue;
      const std::string path = dir + "/" + name;
      struct stat st {};
      // lstat does not follow links, so a link is neither a folder nor a regular file here and is
      // never walked or recorded.
      if (lstat(path.c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        pending.push_back(path);
      } else if (S_ISREG(st.st_mode)) {
        record(path);
      }
    }
  }
}

SystemLogs::LogContext LocationContext(const db::StorageLocation& location) {
  return SystemLogs::LogContext{{"provider", jsonobj::Value::String(location.provider)},
                                {"storageLocationId", jsonobj::Value::String(location.id)}};
}

}  // namespace

ChangeWatcher::ChangeWatcher(App* app) : app_(app) {}

ChangeWatcher::~ChangeWatcher() {
  // The table is emptied under the lock and the watchers are closed only after it is released.
  std::map<std::string, std::unique_ptr<ActiveWatch>> all;
  {
    std::lock_guard lock(mu_);
    all.swap(watches_);
  }
  // Closing waits for a callback under way, which may still reach this
  // watcher; the table is already empty then.
  for (auto& [id, w] : all) {
    if (w->local) (void)w->local->Close();
  }
  all.clear();
  // Waits for the tasks started by Start and Unwatch, which use this watcher.
  tasks_.Wait();
}

bool ChangeWatcher::IsWatchIgnored(std::string_view name) {
  // Names in the storage skip set and every hidden name beginning with '.' are ignored.
  return storage::IsSkippedName(name) || name.starts_with('.');
}

std::string ChangeWatcher::DriveWebhookURL() {
  // Trailing slashes are removed, so a base ending in "/" still gives a single slash before
  // "webhooks".
  std::string base = config::Get("PUBLIC_WEBHOOK_URL");
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.empty()) return std::string(kPlaceholderWebhookOrigin) + std::string(kWebhookPath);
  return base + std::string(kWebhookPath);
}

std::optional<ChangeWatcher::WatchInfo> ChangeWatcher::Watching(const std::string& location_id) const {
  std::lock_guard lock(mu_);
  auto it = watches_.find(location_id);
  if (it == watches_.end()) return std::nullopt;
  // Returns a copy of the info, so the caller keeps nothing that points into the table.
  return it->second->info;
}

Result<std::vector<db::StorageLocation>> ChangeWatcher::ActiveLocations(const base::Context& ctx) const {
  auto rows = app_->db.Query(
      ctx, fmt::format("SELECT {} FROM \"storage_locations\" WHERE \"status\" = 'active'", db::kStorageLocationColumns),
      {});
  if (!rows) return Fail(rows.error());
  std::vector<db::StorageLocation> out;
  out.reserve(rows->size());
  for (const db::Row& row : *rows) {
    auto location = db::ScanStorageLocation(row);
    // Rows that fail to scan are dropped without a log line.
    if (!location) continue;
    out.push_back(std::move(*location));
  }
  return out;
}

void ChangeWatcher::Start() {
  // The switch callback is registered before the initial load starts, so a switch that happens
  // during that load is followed by FollowUser.
  app_->active_user->OnSwitched(
      [this](const std::string& new_id, const std::string& /*previous_id*/) { FollowUser(new_id); });
  tasks_.Go([this] {
    const base::Context& ctx = app_->ctx;
    auto locations = ActiveLocations(ctx);
    if (!locations) {
      log_.Warn("Failed to load storage locations to watch: {}", locations.error().message());
      return;
    }
    // Only the active user's locations are watched; each one is set up in turn on the task.
    for (const db::StorageLocation& location : app_->active_user->FilterActiveLocations(ctx, std::move(*locations))) {
      // Stops between locations once the application context ends.
      if (ctx.Done()) return;
      Watch(ctx, location);
    }
  });
}

void ChangeWatcher::Watch(const base::Context& ctx, const db::StorageLocation& location) {
  // A failure never reaches the caller; HandleWatchError decides what it means for the location.
  if (auto st = WatchLocation(ctx, location); !st) {
    HandleWatchError(ctx, location, st.error());
    return;
  }
  log_.Log("Watching storage location {} ({})", location.id, location.provider);
}

Status ChangeWatcher::WatchLocation(const base::Context& ctx, const db::StorageLocation& location) {
  if (location.provider == storage::kKindLocal) return WatchLocal(location);
  if (location.provider == storage::kKindGoogleDrive) return WatchDrive(ctx, location);
  if (location.provider == storage::kKindOneDrive) return WatchOneDrive(ctx, location);
  // SSH locations are probed, never watched.
  if (location.provider == storage::kKindSSH) return ProbeSSH(ctx, location);
  return Fail(Error(fmt::format("Unknown storage provider: {}", location.provider)));
}

void ChangeWatcher::Store(const std::string& location_id, std::unique_ptr<ActiveWatch> watch) {
  // Any existing watch of the location is closed first, without stopping a Drive channel in the
  // cloud.
  UnwatchQuiet(location_id);
  std::unique_ptr<ActiveWatch> replaced;
  {
    std::lock_guard lock(mu_);
    // Two set-ups of one location racing: the one stored last holds.
    auto& slot = watches_[location_id];
    // A watch stored between UnwatchQuiet and this lock is taken out here and closed outside the
    // lock.
    replaced = std::move(slot);
    slot = std::move(watch);
  }
  if (replaced && replaced->local) (void)replaced->local->Close();
}

Status ChangeWatcher::WatchLocal(const db::StorageLocation& location) {
  const std::string& folder = location.provider_account_id;
  log_.Log("Setting up watch for folder: {}", folder);
  // Folders with too many subdirectories get no live watch; the error reaches HandleWatchError and
  // is only logged.
  if (storage::Local().ExceedsWatchableDirectoryCount(folder, kMaxWatchedSubdirectories)) {
    return Fail(Error(fmt::format(
        "Failed to set up local filesystem watch: {} has more than {} subdirectories - skipping live change "
        "detection to avoid exhausting file handles. Periodic re-indexing still covers it.",
        folder, kMaxWatchedSubdirectories)));
  }
  auto watch = std::make_unique<ActiveWatch>();
  watch->info.provider = std::string(storage::kKindLocal);
  // The id joins the MD5 of the folder path with the current time in milliseconds.
  watch->info.watch_id = fmt::format("tovk-local-{}-{}", hashing::MD5(folder), UnixMillisNow());
  {
    std::lock_guard lock(mu_);
    // Serials come from one counter under mu_, so each local watch has its own, and OnLoss
    // compares against it.
    watch->serial = next_serial_++;
  }
  const std::string id = location.id;
  const uint64_t serial = watch->serial;
  // The callbacks capture the location id and serial by value, and this, which the destructor's
  // close keeps valid.
  auto watcher = fswatch::Watch(
      folder, [](std::string_view name) { return IsWatchIgnored(name); },
      [this, id](const fswatch::Event& event) { OnLocalChange(id, event); },
      [this, id, serial](const fswatch::Loss& loss) { OnLoss(id, serial, loss); });
  // On failure nothing is stored, and any earlier watch of the location is left as it was.
  if (!watcher) {
    return Fail(Error(fmt::format("Failed to set up local filesystem watch: {}", watcher.error().message())));
  }
  watch->local = std::move(*watcher);
  const std::string watch_id = watch->info.watch_id;
  Store(id, std::move(watch));
  log_.Log("Watch established with ID: {}", watch_id);
  return {};
}

Status ChangeWatcher::WatchDrive(const base::Context& ctx, const db::StorageLocation& location) {
  auto provider = app_->AuthenticatedProvider(ctx, location);
  if (!provider) return Fail(provider.error());
  auto* drive = dynamic_cast<storage::GoogleDrive*>(provider->get());
  if (drive == nullptr) return Fail(Error(fmt::format("Unknown storage provider: {}", location.provider)));

  // An empty page token is passed as is when the location has none yet.
  auto handle = drive->WatchChanges(ctx, DriveWebhookURL(), location.drive_page_token.S);
  if (!handle) {
    // Without a page token the poller would pass the location over for
    // ever; a refused channel (the placeholder address) must not cost it.
    if (location.drive_page_token.S.empty()) {
      auto answer = drive->GetJSON(ctx, "/changes/startPageToken?supportsAllDrives=true");
      const jsonobj::Value* token = answer ? answer->Find("startPageToken") : nullptr;
      if (token && token->is_string() && !token->string_value().empty()) {
        (void)app_->db.Exec(ctx,
                            "UPDATE \"storage_locations\" SET \"drive_page_token\" = ?, \"updated_at\" = "
                            "datetime('now') WHERE \"id\" = ?",
                            {token->string_value(), location.id});
      }
    }
    return Fail(handle.error());
  }

  auto watch = std::make_unique<ActiveWatch>();
  // The watch is stored before the row is updated, so a failed update returns an error while the
  // location stays watched.
  watch->info = WatchInfo{std::string(storage::kKindGoogleDrive), handle->WatchID, handle->ResourceID};
  // The provider is kept so that Unwatch can stop the channel in the cloud.
  watch->cloud = std::move(*provider);
  Store(location.id, std::move(watch));

  std::optional<db::Time> expiration;
  // A zero expiration means the channel gave none, and the column is set to NULL.
  if (handle->Expiration.time_since_epoch().count() != 0) {
    expiration = db::TimeOf(std::chrono::time_point_cast<std::chrono::microseconds>(handle->Expiration));
  }
  auto written = app_->db.Exec(ctx,
                               "UPDATE \"storage_locations\" SET \"webhook_id\" = ?, \"webhook_expiration\" = ?, "
                               "\"webhook_channel_token\" = ?, \"drive_page_token\" = ?, \"updated_at\" = "
                               "datetime('now') WHERE \"id\" = ?",
                               {NullIfEmpty(handle->WatchID), expiration, NullIfEmpty(handle->ChannelToken),
                                NullIfEmpty(handle->SyncToken), location.id});
  if (!written) return Fail(written.error());
  return {};
}

Status ChangeWatcher::WatchOneDrive(const base::Context& ctx, const db::StorageLocation& location) {
  auto provider = app_->AuthenticatedProvider(ctx, location);
  if (!provider) return Fail(provider.error());
  auto* onedrive = dynamic_cast<storage::OneDrive*>(provider->get());
  if (onedrive == nullptr) return Fail(Error(fmt::format("Unknown storage provider: {}", location.provider)));
  auto handle = onedrive->WatchFolder(ctx, location.onedrive_delta_link.S);
  if (!handle) return Fail(handle.error());

  auto watch = std::make_unique<ActiveWatch>();
  // OneDrive watches have no resource id and keep no provider, so Unwatch has nothing to stop for
  // them in the cloud.
  watch->info = WatchInfo{std::string(storage::kKindOneDrive), handle->WatchID, ""};
  Store(location.id, std::move(watch));
  auto written = app_->db.Exec(ctx,
                               "UPDATE \"storage_locations\" SET \"onedrive_delta_link\" = ?, \"updated_at\" = "
                               "datetime('now') WHERE \"id\" = ?",
                               {NullIfEmpty(handle->SyncToken), location.id});
  if (!written) return Fail(written.error());
  return {};
}

Status ChangeWatcher::ProbeSSH(const base::Context& ctx, const db::StorageLocation& location) {
  // Connecting keeps the server's host key when none is kept yet.
  auto provider = app_->AuthenticatedProvider(ctx, location);
  if (!provider) return Fail(provider.error());
  (void)app_->db.Exec(ctx,
                      "UPDATE \"storage_locations\" SET \"ssh_reachable\" = 1, \"ssh_last_checked_at\" = ?, "
                      "\"updated_at\" = datetime('now') WHERE \"id\" = ?",
                      {db::Now(), location.id});
  // Success still returns the kSSHNotWatched error, so Watch does not log that the location is
  // watched.
  return Fail(Error(std::string(kSSHNotWatched)));
}

void ChangeWatcher::HandleWatchError(const base::Context& ctx, const db::StorageLocation& location,
                                     const Error& error) {
  const bool ssh = location.provider == storage::kKindSSH;
  // The probe's own kSSHNotWatched error means the server was reached, so there is nothing more to
  // do.
  if (ssh && error.message() == kSSHNotWatched) return;
  // Any other SSH failure marks the server unreachable before the checks below.
  if (ssh) {
    (void)app_->db.Exec(ctx,
                        "UPDATE \"storage_locations\" SET \"ssh_reachable\" = 0, \"ssh_last_checked_at\" = ?, "
                        "\"updated_at\" = datetime('now') WHERE \"id\" = ?",
                        {db::Now(), location.id});
  }
  // Only an authentication failure disconnects the location and leaves a log line the user can
  // see; every other error is only written to the service log.
  if (storage::IsAuthFailure(error)) {
    (void)app_->db.Exec(ctx,
                        "UPDATE \"storage_locations\" SET \"status\" = 'disconnected', \"updated_at\" = "
                        "datetime('now') WHERE \"id\" = ?",
                        {location.id});
    log_.Warn("Storage location {} marked disconnected - reauthorization needed: Error: {}", location.id,
              error.message());
    app_->system_logs->Log(ctx, location.user_id, "error", "auth",
                           fmt::format("{} ({}) disconnected - reconnect to keep indexing",
                                       location.provider_account_id, location.provider),
                           LocationContext(location));
    return;
  }
  log_.Warn("Failed to watch storage location {}: Error: {}", location.id, error.message());
}

void ChangeWatcher::OnLocalChange(const std::string& location_id, const fswatch::Event& event) {
  // The disk decides, not the event's own folder flag.
  struct stat st {};
  // A path that cannot be stat-ed is recorded just like a deleted one.
  if (lstat(event.Path.c_str(), &st) != 0) {
    app_->dirty->RecordChange(location_id, event.Path);  // gone: its rows go with the next job
    return;
  }
  if (S_ISDIR(st.st_mode)) {
    // Only structural folder events lead to a walk; the walk records every regular file below the
    // folder.
    if (!event.Structural) return;
    WalkNewFolder(event.Path, [&](const std::string& path) { app_->dirty->RecordChange(location_id, path); });
    return;
  }
  // Links, devices and other kinds are ignored.
  if (S_ISREG(st.st_mode)) app_->dirty->RecordChange(location_id, event.Path);
}

void ChangeWatcher::OnLoss(const std::string& location_id, uint64_t serial, const fswatch::Loss& loss) {
  // A watch-limit loss ends the watch, but only when the stored watch still has this serial.
  if (loss.kind == fswatch::LossKind::kWatchLimit) {
    std::unique_ptr<ActiveWatch> ended;
    {
      std::lock_guard lock(mu_);
      auto it = watches_.find(location_id);
      if (it != watches_.end() && it->second->serial == serial) {
        ended = std::move(it->second);
        watches_.erase(it);
      }
    }
    if (!ended) return;  // replaced meanwhile: the new watch stands
    log_.Warn("Live change detection for storage location {} stopped: {} - periodic re-indexing covers it",
              location_id, loss.error.message());
  }
  // Changes were missed: the location is scanned whole (the overflow
  // itself was logged once for every location).
  if (auto queued = app_->queue->Enqueue(app_->ctx, location_id, "full", {}, false); !queued) {
    log_.Warn("Failed to queue a full scan of storage location {}: {}", location_id, queued.error().message());
  }
}

void ChangeWatcher::UnwatchQuiet(const std::string& location_id) {
  // Stops only local watchers, synchronously and without logging; Drive channels are left running
  // in the cloud.
  std::unique_ptr<ActiveWatch> old;
  {
    std::lock_guard lock(mu_);
    auto it = watches_.find(location_id);
    if (it == watches_.end()) return;
    old = std::move(it->second);
    watches_.erase(it);
  }
  if (old->local) (void)old->local->Close();
}

void ChangeWatcher::Unwatch(const std::string& location_id, std::chrono::milliseconds max_wait) {
  // Shared with the stop task, since that task may outlive this call.
  std::shared_ptr<ActiveWatch> watch;
  {
    std::lock_guard lock(mu_);
    auto it = watches_.find(location_id);
    if (it == watches_.end()) return;
    watch = std::move(it->second);
    watches_.erase(it);
  }
  // The outcome, with room for one value; the stop may outlive the wait.
  struct Outcome {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Status> status;
  };
  // Shared as well, so the task can store its outcome after the waiter has given up.
  auto outcome = std::make_shared<Outcome>();
  tasks_.Go([this, watch, outcome] {
    Status st;
    if (watch->local) {
      log_.Log("Stopping watch: {}", watch->info.watch_id);
      st = watch->local->Close();
    } else if (auto* drive = dynamic_cast<storage::GoogleDrive*>(watch->cloud.get())) {
      st = drive->StopWatch(app_->ctx, watch->info.watch_id, watch->info.resource_id);
    }
    {
      std::lock_guard lock(outcome->mu);
      outcome->status = std::move(st);
    }
    outcome->cv.notify_all();
  });
  std::unique_lock lock(outcome->mu);
  // On timeout the stop keeps running on tasks_, and the destructor waits for it.
  if (!outcome->cv.wait_for(lock, max_wait, [&] { return outcome->status.has_value(); })) {
    log_.Warn("Failed to stop watch for location {}, continuing anyway: stopWatch timed out", location_id);
    return;
  }
  // A failed stop is only logged; the watch has already left the table either way.
  if (!*outcome->status) {
    log_.Warn("Failed to stop watch for location {}, continuing anyway: {}", location_id,
              outcome->status->error().message());
  }
}

void ChangeWatcher::StopAll() {
  // The ids are copied first so that Unwatch can take mu_ itself; the watches are then stopped one
  // after another, each with its own wait.
  std::vector<std::string> ids;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, w] : watches_) ids.push_back(id);
  }
  for (const std::string& id : ids) Unwatch(id);
}

void ChangeWatcher::FollowUser(const std::string& user_id) {
  const base::Context& ctx = app_->ctx;
  auto locations = ActiveLocations(ctx);
  if (!locations) {
    log_.Warn("Failed to switch watched locations: {}", locations.error().message());
    return;
  }
  // E.g. a switch from user A to user B watches B's active locations that are not yet watched and
  // unwatches A's watched ones; locations that are not active are left alone.
  for (const db::StorageLocation& location : *locations) {
    const bool watched = Watching(location.id).has_value();
    if (location.user_id == user_id && !watched) {
      Watch(ctx, location);
    } else if (location.user_id != user_id && watched) {
      Unwatch(location.id);
    }
  }
}

}  // namespace nuvra::core
