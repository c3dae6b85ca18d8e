// StorageService: the user's storage locations. Serves the channels
// "storage.list", "storage.connect", "storage.testSshConnection",
// "storage.listSshDirectory", "storage.estimate", "storage.jobs",
// "storage.jobsBatch", "storage.reindex", "storage.reindexAll",
// "storage.reindexAllWithAI", "storage.remove", "storage.setDriveFolders",
// "storage.driveAccessToken" and "storage.oneDriveFolders" in the api
// process, and gives the other services a location's row (GetLocation), its
// opened provider credentials (CredentialsFor, CredentialsForTerminal) and
// its ready provider (AuthenticatedProvider, also reached as
// App::AuthenticatedProvider).
//
// Local folders and SSH servers are registered here; cloud locations are
// made by the OAuth callbacks. Every operation that names a location first
// checks that it belongs to the caller: 404 "Storage location <id> not
// found" otherwise. Checks run before anything is written; after that the
// steps run in order and a failure stops there without undoing earlier ones.
//
// Thread-safety: every operation may run on any request thread, several at
// once, also on one location. The only state is a lock per location held
// while its OneDrive tokens are renewed (a rotating refresh token must not
// be used twice) and the background clean-ups started by Remove, which run
// under the application context; the destructor waits for them.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apperr/error.h"
#include "base/context.h"
#include "core/storage/location_locks.h"
#include "core/storage/storage_records.h"
#include "core/storage/storage_seams.h"
#include "core/task_group.h"
#include "db/records.h"
#include "logx/logger.h"
#include "storage/local.h"
#include "storage/provider.h"
#include "storage/records.h"

namespace nuvra::core {

class App;
namespace auth {
struct AuthenticatedUser;
}

class StorageService {
 public:
  // How long Remove lets the change watcher take to stop a live watch.
  static constexpr std::chrono::milliseconds kUnwatchWait{10'000};
  // A OneDrive access token is renewed once less than this is left of it.
  static constexpr std::chrono::seconds kTokenRenewMargin{60};
  // file_versions rows are deleted for this many file ids per statement.
  static constexpr size_t kVersionDeleteBatch = 200;

  // Uses app->db and app->settings; the seams start at their defaults.
  explicit StorageService(App* app);
  StorageService(const StorageService&) = delete;
  StorageService& operator=(const StorageService&) = delete;

  // The functions this service calls on its neighbours. Change them only
  // while the container is built, before any request.
  StorageSeams& seams() { return seams_; }

  // ---- channels ----

  // The user's rows in the table's own order.
  Result<std::vector<db::StorageLocation>> List(const base::Context& ctx, const auth::AuthenticatedUser& user) const;

  // Registers a local folder ("local") or an SSH server ("ssh"), starts its
  // live watch and queues its first full scan.
  Result<ConnectResult> Connect(const base::Context& ctx, const auth::AuthenticatedUser& user,
                                const ConnectStorageBody& body);

  // Tries to log in; a failure is an answer ({"reachable": false, ...}), not
  // an error. Nothing is stored.
  Result<SSHTestResult> TestSSHConnection(const base::Context& ctx, const auth::AuthenticatedUser& user,
                                          const SSHConnectFields& fields);

  // The subfolders of a remote folder; a blank path lists the login folder.
  Result<SSHDirectoryListing> ListSSHDirectory(const base::Context& ctx, const auth::AuthenticatedUser& user,
                                               const SSHConnectFields& fields, const std::string& path);

  // A bounded count of the files under a local folder.
  Result<storage::FolderCountEstimate> EstimateFolderSize(const std::string& root_path) const;

  // The location's 5 newest jobs, newest first.
  Result<std::vector<db::IndexingJob>> Jobs(const base::Context& ctx, const auth::AuthenticatedUser& user,
                                            const std::string& location_id) const;
  // Jobs of several locations; any id that is not the user's fails the call.
  Result<JobsBatch> JobsForOwnedLocations(const base::Context& ctx, const auth::AuthenticatedUser& user,
                                          const std::vector<std::string>& location_ids) const;

  // Queues a full scan of one location (whatever its status).
  Result<TaskRef> Reindex(const base::Context& ctx, const auth::AuthenticatedUser& user,
                          const std::string& location_id);
  // Queues a full scan of every location not disconnected, counting those
  // that already have one waiting.
  Result<ReindexAllResult> ReindexAll(const base::Context& ctx, const auth::AuthenticatedUser& user);
  // The same with AI passes; refused while the user's Context is off.
  Result<ReindexAllResult> ReindexAllWithAI(const base::Context& ctx, const auth::AuthenticatedUser& user);

  // Stops the watch, deletes the version rows of the location's files and
  // the location (its files and jobs go with it), then removes the files'
  // search documents in the background.
  Status Remove(const base::Context& ctx, const auth::AuthenticatedUser& user, const std::string& location_id);

  // Stores the chosen files or folders of a cloud location (raw JSON array
  // of {"id", "name"}) and queues a full scan.
  Result<TaskRef> SetDriveFolders(const base::Context& ctx, const auth::AuthenticatedUser& user,
                                  const std::string& location_id, std::string_view raw_scopes);

  // A Google access token for the front end's file picker.
  Result<AccessToken> GetDriveAccessToken(const base::Context& ctx, const auth::AuthenticatedUser& user,
                                          const std::string& location_id);

  // The subfolders of a OneDrive folder (the root for an empty parent id).
  Result<std::vector<FolderEntry>> ListOneDriveFolders(const base::Context& ctx, const auth::AuthenticatedUser& user,
                                                       const std::string& location_id, const std::string& parent_id);

  // ---- for other services ----

  // The row with that id, without an owner check; none when missing.
  Result<std::optional<db::StorageLocation>> GetLocation(const base::Context& ctx,
                                                         const std::string& location_id) const;

  // The location's opened credentials: SSH settings with the kept host key
  // for "ssh", the OAuth tokens for any other kind.
  Result<storage::Credentials> CredentialsFor(const base::Context& ctx, const db::StorageLocation& row) const;

  // The opened SSH settings of one of the user's SSH locations.
  Result<storage::SSHCredentials> CredentialsForTerminal(const base::Context& ctx, const auth::AuthenticatedUser& user,
                                                         const std::string& location_id) const;

  // The location's provider, authenticated with its credentials. A OneDrive
  // access token that is about to expire is renewed (and written back) first.
  Result<std::unique_ptr<storage::Provider>> AuthenticatedProvider(const base::Context& ctx,
                                                                   const db::StorageLocation& row);

  // Lets the location's provider renew its access token while it is used:
  // a OneDrive provider through the location's row (written back, one
  // renewal at a time per location), a Drive provider under the application
  // context. Other providers are left as they are. The provider must not
  // outlive this service.
  void AttachTokenRenewal(storage::Provider& provider, const db::StorageLocation& row);

  // Waits for the background clean-ups started so far (tests, shutdown).
  void WaitForTasks() { tasks_.Wait(); }

 private:
  Result<db::StorageLocation> FindOwnedLocation(const base::Context& ctx, const auth::AuthenticatedUser& user,
                                                const std::string& location_id) const;
  Result<std::vector<db::IndexingJob>> RecentJobs(const base::Context& ctx, const std::string& location_id) const;
  Result<ConnectResult> ConnectLocal(const base::Context& ctx, const auth::AuthenticatedUser& user,
                                     const std::optional<std::string>& root_path);
  Result<ConnectResult> ConnectSSH(const base::Context& ctx, const auth::AuthenticatedUser& user,
                                   const std::optional<SSHConnectFields>& fields);
  // Reads the new row back, starts its watch and queues its first scan.
  Result<ConnectResult> FinishConnect(const base::Context& ctx, const std::string& location_id);
  Result<ReindexAllResult> QueueForAll(const base::Context& ctx, const auth::AuthenticatedUser& user,
                                       std::string_view mode);
  Status DeleteVersionRows(const base::Context& ctx, const std::vector<std::string>& file_ids) const;
  // The credentials of a OneDrive location with an access token valid for
  // at least the renewal margin, renewing it under the location's lock. A
  // stale token (one a provider saw refused) is renewed even when its
  // stated expiry is far, unless another caller has already replaced it.
  Result<storage::Credentials> ValidOneDriveCredentials(const base::Context& ctx, const db::StorageLocation& row,
                                                        const std::string& stale_token = "");
  Result<std::string> ValidOneDriveAccessToken(const base::Context& ctx, const db::StorageLocation& row);

  App* app_;
  logx::Logger log_{"StorageService"};
  StorageSeams seams_;
  LocationLocks renewals_;
  TaskGroup tasks_{"StorageService"};  // last member: its destructor waits for running clean-ups
};

}  // namespace nuvra::core
