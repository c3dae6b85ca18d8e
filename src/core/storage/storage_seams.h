// StorageSeams: what the storage-locations service needs of the services
// and providers around it (the task queue, the delayed auto-index, the change
// watcher, the index clean-up, the removable-drive monitor, the SSH provider's
// folder picker and the cloud drives' token and folder calls), as one record
// of functions.
//
// The container fills the record while it builds the service; each service
// that lands later installs its own function over the default. The defaults:
// the file ids come from `indexed_files`, provider construction is
// storage::New and the SSH calls are the SSH provider's; the watcher, the
// auto-index timers, the search-document clean-up and the drive lookup do
// nothing; the task queue and the cloud calls fail with a "... is not
// available yet" error of code kUnavailable.
//
// Thread-safety: written only while the container is built, before any
// request; afterwards the functions are called from any request thread and
// must be safe for that.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apperr/error.h"
#include "base/context.h"
#include "core/storage/storage_records.h"
#include "db/db.h"
#include "db/records.h"
#include "storage/provider.h"
#include "storage/records.h"

namespace nuvra::core {

// The token endpoint's answer to a OneDrive refresh.
struct MicrosoftTokens {
  std::string access_token;
  std::string refresh_token;  // empty when the answer carried none
  int64_t expires_in = 0;     // seconds
};

struct StorageSeams {
  // ---- task queue ----
  // Queues a task (mode "full", "incremental" or "ai") and returns its id; a
  // full scan asked for while one of the location waits returns that one's id.
  std::function<Result<std::string>(const base::Context& ctx, const std::string& location_id, std::string_view mode,
                                    const std::vector<std::string>& file_paths, bool force)>
      enqueue;
  // The location's queued task of that mode that has not started, if any.
  std::function<Result<std::optional<db::QueuedTask>>(const base::Context& ctx, const std::string& location_id,
                                                      std::string_view mode)>
      find_waiting_task;
  // Stops and forgets the location's delayed first scan, if any.
  std::function<void(const std::string& location_id)> cancel_auto_index;

  // ---- change watcher ----
  // Starts the live watch of a location; failures are handled inside.
  std::function<void(const base::Context& ctx, const db::StorageLocation& location)> watch;
  // Stops the live watch, returning at the latest after max_wait.
  std::function<void(const std::string& location_id, std::chrono::milliseconds max_wait)> unwatch;

  // ---- index maintenance ----
  // The ids of the location's indexed_files rows.
  std::function<Result<std::vector<std::string>>(const base::Context& ctx, const std::string& location_id)>
      collect_file_ids;
  // Removes what remains of those files once their location is gone (their
  // search documents); runs on a background task.
  std::function<Status(const base::Context& ctx, const std::vector<std::string>& file_ids)> cleanup_file_records;

  // ---- removable drives ----
  // The mounted removable drive with a volume id that holds the path, if any.
  std::function<std::optional<storage::RemovableVolume>(const std::string& path)> volume_for;

  // ---- providers ----
  // Makes the provider of a kind (storage::New).
  std::function<Result<std::unique_ptr<storage::Provider>>(std::string_view kind, const storage::Deps& deps)>
      new_provider;
  // Connects to the server, logs in, opens SFTP and closes again. With an
  // empty credentials.HostKey the server's key is accepted and written into
  // it; with a key, a server showing another one is refused.
  std::function<Status(const base::Context& ctx, storage::SSHCredentials& credentials)> ssh_authenticate;
  // The server's canonical absolute form of a path.
  std::function<Result<std::string>(const base::Context& ctx, const storage::SSHCredentials& credentials,
                                    const std::string& path)>
      ssh_resolve_path;
  // The visible subfolders of one remote folder.
  std::function<Result<std::vector<DirectoryEntry>>(
      const base::Context& ctx, const storage::SSHCredentials& credentials, const std::string& path)>
      ssh_list_directory;
  // The Google access token: the stored one while valid, else a renewed one
  // (not written back).
  std::function<Result<std::string>(const base::Context& ctx, const storage::Deps& deps,
                                    const storage::Credentials& credentials)>
      google_access_token;
  // Renews a OneDrive access token with the refresh token.
  std::function<Result<MicrosoftTokens>(const base::Context& ctx, const std::string& refresh_token,
                                        const storage::Deps& deps)>
      refresh_microsoft_access_token;
  // The subfolders of a OneDrive folder (the drive's root for an empty id),
  // listed with the given access token.
  std::function<Result<std::vector<FolderEntry>>(const base::Context& ctx, const storage::Deps& deps,
                                                 const std::string& access_token, const std::string& parent_id)>
      list_onedrive_folders;
};

// The defaults described above, over the given database.
StorageSeams DefaultStorageSeams(db::DB database);

}  // namespace nuvra::core
