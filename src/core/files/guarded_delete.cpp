// "files.delete": deleting through the providers while keeping the last copy.
#include "core/files/guarded_delete.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include "core/app.h"
#include "core/auth/auth.h"
#include "core/files/files.h"
#include "core/indexing/indexing.h"
#include "db/helpers.h"
#include "storage/provider.h"

namespace nuvra::core {
namespace {

const base::Context& QueryCtx() {
  static const base::Context ctx = base::Context::Background();
  return ctx;
}

std::string Text(const db::Value& v) { return v.kind() == db::Value::Kind::kNull ? std::string() : v.bytes(); }

// The file on storage a row names, or none when a local file is gone. Local
// files are named by device and inode (a folder connected twice, or a link
// beside its target, names one file); SSH files by host, port and path;
// cloud files by their row.
std::optional<std::string> StorageIdentity(const std::string& row_id, const std::string& storage_file_id,
                                           const std::string& provider, const std::string& ssh_host,
                                           const std::string& ssh_port) {
  if (provider == "local") {
    struct stat st;
    if (stat(storage_file_id.c_str(), &st) != 0) return std::nullopt;
    return fmt::format("local:{}:{}", static_cast<unsigned long long>(st.st_dev),
                       static_cast<unsigned long long>(st.st_ino));
  }
  if (provider == "ssh") return fmt::format("ssh:{}:{}:{}", ssh_host, ssh_port, storage_file_id);
  return "row:" + row_id;
}

}  // namespace

void DeleteFailure::WriteJSON(jsonobj::Writer& w) const {
  w.BeginObject().Key("id").String(id).Key("error").String(error).EndObject();
}

void DeleteFilesResult::WriteJSON(jsonobj::Writer& w) const {
  w.BeginObject().Key("deleted").BeginArray();
  for (const std::string& id : deleted) w.String(id);
  w.EndArray().Key("trashed").BeginObject();
  for (const auto& [id, to_trash] : trashed) w.Key(id).Bool(to_trash);
  w.EndObject().Key("failed").BeginArray();
  for (const DeleteFailure& f : failed) f.WriteJSON(w);
  w.EndArray().EndObject();
}

Result<DeleteFilesResult> Files::DeleteFiles(const base::Context& ctx, const auth::AuthenticatedUser& user,
                                             const std::vector<std::string>& file_ids,
                                             const std::vector<std::string>& allow_all_copies) {
  std::shared_ptr<std::mutex> user_lock;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto& slot = delete_locks_[user.id];
    if (!slot) slot = std::make_shared<std::mutex>();
    user_lock = slot;
  }
  // The guard judges the catalogue and the disk as they stand; a second
  // request of the same user waits until this one's deletions are done.
  std::lock_guard<std::mutex> serial(*user_lock);
  DeleteFilesResult result;
  const std::set<std::string> confirmed(allow_all_copies.begin(), allow_all_copies.end());
  auto protected_ids = FindLastCopyIDs(user, file_ids, confirmed);
  if (!protected_ids) return Fail(protected_ids.error());
  for (const std::string& id : file_ids) {
    if (protected_ids->contains(id)) {
      result.failed.push_back({id, std::string(kKeptLastCopy)});
      continue;
    }
    auto kind = DeleteOne(ctx, user, id);
    if (!kind) {
      result.failed.push_back({id, kind.error().message()});
      continue;
    }
    result.deleted.push_back(id);
    result.trashed[id] = *kind != "ssh";
  }
  return result;
}

Result<std::string> Files::DeleteOne(const base::Context& ctx, const auth::AuthenticatedUser& user,
                                     const std::string& file_id) {
  auto file = GetOwnedFile(user, file_id);
  if (!file) return Fail(file.error());
  auto location = Location(file->storage_location_id);
  if (!location) return Fail(location.error());
  auto provider = app_->AuthenticatedProvider(ctx, *location);
  if (!provider) return Fail(provider.error());
  std::string root;
  if (location->provider == "ssh") root = location->ssh_remote_path.Valid ? location->ssh_remote_path.S : "";
  if (location->provider == "local") root = location->provider_account_id;
  if (auto st = (*provider)->DeleteFile(ctx, file->storage_file_id, root); !st) return Fail(st.error());
  if (auto st = app_->indexing->RemoveIndexedFile(ctx, file_id); !st) return Fail(st.error());
  return location->provider;
}

Result<std::set<std::string>> Files::FindLastCopyIDs(const auth::AuthenticatedUser& user,
                                                     const std::vector<std::string>& file_ids,
                                                     const std::set<std::string>& confirmed) const {
  std::set<std::string> protected_ids;
  if (file_ids.empty()) return protected_ids;
  auto owned = OwnedLocationIDs(user.id);
  if (!owned) return Fail(owned.error());
  if (owned->empty()) return protected_ids;
  const std::string in_owned = "IN (" + db::Placeholders(static_cast<int>(owned->size())) + ")";

  db::Params params;
  for (const std::string& id : file_ids) params.emplace_back(id);
  for (const std::string& id : *owned) params.emplace_back(id);
  auto rows = app_->db.Query(QueryCtx(),
                             "SELECT id, content_sha256, content_hash FROM indexed_files WHERE id IN (" +
                                 db::Placeholders(static_cast<int>(file_ids.size())) + ") AND storage_location_id " +
                                 in_owned,
                             params);
  if (!rows) return Fail(rows.error());
  // Requested ids by content key, keys in first-seen order.
  std::vector<std::string> keys;
  std::map<std::string, std::set<std::string>> requested;
  for (const db::Row& row : *rows) {
    std::string key;
    if (!row[1].is_null()) {
      key = Text(row[1]);
    } else if (!row[2].is_null() && !Text(row[2]).empty()) {
      key = Text(row[2]);
    } else {
      continue;
    }
    auto [it, fresh] = requested.try_emplace(key);
    if (fresh) keys.push_back(key);
    it->second.insert(Text(row[0]));
  }

  for (const std::string& key : keys) {
    const std::set<std::string>& ids = requested[key];
    if (std::any_of(ids.begin(), ids.end(), [&](const std::string& id) { return confirmed.contains(id); })) continue;
    db::Params args{key, key};
    for (const std::string& id : *owned) args.emplace_back(id);
    auto copies = app_->db.Query(QueryCtx(),
                                 "SELECT f.id, f.storage_file_id, l.provider, l.ssh_host, l.ssh_port "
                                 "FROM indexed_files f JOIN storage_locations l ON l.id = f.storage_location_id "
                                 "WHERE (f.content_sha256 = ? OR (f.content_sha256 IS NULL AND f.content_hash = ?)) "
                                 "AND f.storage_location_id " + in_owned,
                                 args);
    if (!copies) return Fail(copies.error());
    // A content is guarded once it is catalogued more than once: the
    // request may not take every file that still holds it, even when all
    // its rows name one file.
    if (copies->size() < 2) continue;
    std::set<std::string> remaining, taken;
    for (const db::Row& row : *copies) {
      const std::string id = Text(row[0]);
      const std::string port = row[4].is_null() ? std::string() : std::to_string(row[4].kind() == db::Value::Kind::kInt
                                                                                     ? row[4].int_value()
                                                                                     : 0);
      auto identity = StorageIdentity(id, Text(row[1]), Text(row[2]), Text(row[3]), port);
      if (!identity) continue;  // gone from storage: no copy
      (ids.contains(id) ? taken : remaining).insert(*identity);
    }
    for (const std::string& t : taken) remaining.erase(t);
    if (!taken.empty() && remaining.empty()) protected_ids.insert(ids.begin(), ids.end());
  }
  return protected_ids;
}

}  // namespace nuvra::core
