// ChangeWatcher: one live watch per watched storage location of the
// signed-in account, chosen by the location's kind: file-system events for
// a local folder (removable drives included), a push channel for Google
// Drive, a delta link for OneDrive, and for an SSH server only a
// reachability probe. Local changes go to the dirty-file tracker, which
// turns them into incremental tasks.
//
// Runs in the api process: Start (after the worker and the managed
// servers) watches the active locations and follows account switches;
// the storage service, the removable-drive monitor, the cloud connection
// callbacks and the Drive poller call Watch and Unwatch; the container
// calls StopAll at shutdown. A watch that cannot be set up never fails its
// caller: it is logged (an authentication failure marks the location
// disconnected and tells its owner) and the periodic rescans and polls
// cover the location.
//
// Thread-safety: every operation may run on any thread. mu_ guards the
// table of watches only; providers, file-system watchers and database
// writes run outside it. File-system callbacks arrive on fswatch's one
// reader thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "apperr/error.h"
#include "base/context.h"
#include "core/task_group.h"
#include "db/records.h"
#include "fswatch/fswatch.h"
#include "logx/logger.h"

namespace nuvra::storage {
class Provider;
}

namespace nuvra::core {

class App;

class ChangeWatcher {
 public:
  // A local folder with more subfolders than this is left to the rescans.
  static constexpr int64_t kMaxWatchedSubdirectories = 1000;
  // How long Unwatch waits for a watch to stop.
  static constexpr std::chrono::milliseconds kStopWait{10'000};
  // The SSH probe's fixed outcome, passed over in silence.
  static constexpr std::string_view kSSHNotWatched =
      "SSH storage locations do not support live change watching - relying on periodic reindexing instead.";

  // What a watch is, for logs and tests.
  struct WatchInfo {
    std::string provider;     // "local", "google_drive" or "onedrive"
    std::string watch_id;     // local: "tovk-local-<md5 of folder>-<ms>"; cloud: the service's id
    std::string resource_id;  // Drive: the channel's resource id
  };

  explicit ChangeWatcher(App* app);
  // Closes the local watchers and waits for stops under way.
  ~ChangeWatcher();
  ChangeWatcher(const ChangeWatcher&) = delete;
  ChangeWatcher& operator=(const ChangeWatcher&) = delete;

  // Follows account switches and, on a background task, watches every
  // active location of the signed-in account (every active one when no
  // account is known yet).
  void Start();
  // Starts or restarts the watch of one location; never fails its caller.
  void Watch(const base::Context& ctx, const db::StorageLocation& location);
  // Stops the location's watch, waiting at most max_wait (the stop goes on
  // by itself after that); does nothing when there is none.
  void Unwatch(const std::string& location_id, std::chrono::milliseconds max_wait = kStopWait);
  // Unwatches every location, one after the other.
  void StopAll();
  // Waits for the start-up task and the stops under way (tests, shutdown).
  void WaitForTasks() { tasks_.Wait(); }

  // Forgets the location's watch and closes a local watcher at once (no
  // log, no time limit); a cloud channel is left to run out.
  void UnwatchQuiet(const std::string& location_id);
  // Logs a failed watch; records an SSH server's reachability; marks the
  // location disconnected after an authentication failure.
  void HandleWatchError(const base::Context& ctx, const db::StorageLocation& location, const Error& error);
  // One file-system event of a local location: records the changed file,
  // the gone path, or every file below a folder that appeared.
  void OnLocalChange(const std::string& location_id, const fswatch::Event& event);
  // Watches the new account's active locations that have no watch and
  // unwatches the other accounts' watched ones.
  void FollowUser(const std::string& user_id);

  // Names that watching leaves out: the providers' skip set and dot-names.
  static bool IsWatchIgnored(std::string_view name);
  // PUBLIC_WEBHOOK_URL without trailing "/" followed by
  // "/webhooks/google-drive"; a placeholder on a reserved invalid host when
  // the setting is unset or empty.
  static std::string DriveWebhookURL();

  std::optional<WatchInfo> Watching(const std::string& location_id) const;

 private:
  struct ActiveWatch {
    WatchInfo info;
    uint64_t serial = 0;  // tells a replaced local watch's late loss apart
    std::unique_ptr<fswatch::Watcher> local;
    std::unique_ptr<storage::Provider> cloud;  // the Drive provider that opened the channel
  };

  // The Part's `watch`: sets up the watch of one location by its kind.
  Status WatchLocation(const base::Context& ctx, const db::StorageLocation& location);
  Status WatchLocal(const db::StorageLocation& location);
  Status WatchDrive(const base::Context& ctx, const db::StorageLocation& location);
  Status WatchOneDrive(const base::Context& ctx, const db::StorageLocation& location);
  Status ProbeSSH(const base::Context& ctx, const db::StorageLocation& location);
  // Puts the new watch in place of any previous one (closed quietly).
  void Store(const std::string& location_id, std::unique_ptr<ActiveWatch> watch);
  // A local watch that missed changes: a full scan; a watch the watch
  // limit ended is also forgotten.
  void OnLoss(const std::string& location_id, uint64_t serial, const fswatch::Loss& loss);
  Result<std::vector<db::StorageLocation>> ActiveLocations(const base::Context& ctx) const;

  App* app_;
  logx::Logger log_{"ChangeWatcherService"};
  mutable std::mutex mu_;
  std::map<std::string, std::unique_ptr<ActiveWatch>> watches_;
  uint64_t next_serial_ = 1;
  TaskGroup tasks_{"ChangeWatcherService"};  // last member: its destructor waits for running stops
};

}  // namespace nuvra::core
