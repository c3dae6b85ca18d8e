/*
 * Builds the default set of hooks the storage service calls for queueing, watching, clean-up,
 * drive lookup, provider construction, SSH browsing and cloud tokens. Hooks with no working
 * backend either do nothing or fail with an Unavailable error naming the missing service. The SSH
 * hooks each open a fresh storage::SSH object per call. collect_file_ids reads the database handed
 * to DefaultStorageSeams.
 */
#include "core/storage/storage_seams.h"

#include <fmt/format.h>

#include "storage/ssh.h"

namespace nuvra::core {

namespace {

// Every failing default builds its message here, e.g. "the task queue is not available yet", with
// code Unavailable.
Error NotAvailable(std::string_view what) { return Error::Unavailable(fmt::format("{} is not available yet", what)); }

}  // namespace

StorageSeams DefaultStorageSeams(db::DB database) {
  StorageSeams s;
  // Both task-queue hooks fail, so Reindex and the queue-for-all calls fail until a real queue is
  // installed.
  s.enqueue = [](const base::Context&, const std::string&, std::string_view, const std::vector<std::string>&,
                 bool) -> Result<std::string> { return Fail(NotAvailable("the task queue")); };
  s.find_waiting_task = [](const base::Context&, const std::string&,
                           std::string_view) -> Result<std::optional<db::QueuedTask>> {
    return Fail(NotAvailable("the task queue"));
  };
  s.cancel_auto_index = [](const std::string&) {};
  s.watch = [](const base::Context&, const db::StorageLocation&) {};
  s.unwatch = [](const std::string&, std::chrono::milliseconds) {};
  // Captures the database handle by value, so the hook does not depend on the caller keeping its
  // copy; a row that fails to scan aborts the whole read.
  s.collect_file_ids = [database](const base::Context& ctx,
                                  const std::string& location_id) -> Result<std::vector<std::string>> {
    std::vector<std::string> ids;
    Status read = database.QueryEach(ctx, "SELECT \"id\" FROM \"indexed_files\" WHERE \"storage_location_id\" = ?",
                                     {location_id}, [&ids](const db::Row& row) -> Status {
                                       std::string id;
                                       if (auto st = row.Scan(&id); !st) return st;
                                       ids.push_back(std::move(id));
                                       return {};
                                     });
    if (!read) return Fail(read.error());
    return ids;
  };
  s.cleanup_file_records = [](const base::Context&, const std::vector<std::string>&) -> Status { return {}; };
  s.volume_for = [](const std::string&) -> std::optional<storage::RemovableVolume> { return std::nullopt; };
  s.new_provider = [](std::string_view kind, const storage::Deps& deps) { return storage::New(kind, deps); };
  // Copies the caller's credentials into a provider, logs in, then copies the provider's
  // credentials back, which is how a server key accepted on first contact reaches the caller's
  // HostKey.
  s.ssh_authenticate = [](const base::Context& ctx, storage::SSHCredentials& credentials) -> Status {
    storage::SSH ssh;
    storage::Credentials c;
    c.SSH = credentials;
    if (auto st = ssh.Authenticate(ctx, c); !st) return st;
    credentials = *ssh.credentials();
    return {};
  };
  s.ssh_resolve_path = [](const base::Context& ctx, const storage::SSHCredentials& credentials,
                          const std::string& path) -> Result<std::string> {
    // Expects credentials that already passed ssh_authenticate; no state is kept between calls.
    storage::SSH ssh;
    ssh.UseAuthenticated(credentials);
    return ssh.ResolvePath(ctx, path);
  };
  s.ssh_list_directory = [](const base::Context& ctx, const storage::SSHCredentials& credentials,
                            const std::string& path) -> Result<std::vector<DirectoryEntry>> {
    storage::SSH ssh;
    ssh.UseAuthenticated(credentials);
    auto entries = ssh.ListDirectory(ctx, path);
    if (!entries) return Fail(entries.error());
    std::vector<DirectoryEntry> out;
    out.reserve(entries->size());
    // Moves the provider's name and path into the picker's record, keeping the provider's order.
    for (auto& e : *entries) out.push_back(DirectoryEntry{std::move(e.Name), std::move(e.Path)});
    return out;
  };
  s.google_access_token = [](const base::Context&, const storage::Deps&,
                             const storage::Credentials&) -> Result<std::string> {
    return Fail(NotAvailable("the Google Drive storage provider"));
  };
  s.refresh_microsoft_access_token = [](const base::Context&, const std::string&,
                                        const storage::Deps&) -> Result<MicrosoftTokens> {
    return Fail(NotAvailable("the OneDrive storage provider"));
  };
  s.list_onedrive_folders = [](const base::Context&, const storage::Deps&, const std::string&,
                               const std::string&) -> Result<std::vector<FolderEntry>> {
    return Fail(NotAvailable("the OneDrive storage provider"));
  };
  return s;
}

}  // namespace nuvra::core
