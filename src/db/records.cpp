#include "db/records.h"

#include <fmt/format.h>

#include <concepts>
#include <type_traits>

#include "jsonobj/parse.h"
#include "jsutil/text.h"

namespace nuvra::db {

namespace {

// Each record's fields are listed once, in column order, by a Visit
// function; scanning and JSON output both walk that list.

template <class U, class F>
  requires std::same_as<std::remove_const_t<U>, User>
void Visit(U& u, F&& f) {
  f("id", u.id);
  f("email", u.email);
  f("enabled_categories", u.enabled_categories);
  f("files_per_category_limit", u.files_per_category_limit);
  f("context_enabled", u.context_enabled);
  f("last_active_at", u.last_active_at);
  f("created_at", u.created_at);
  f("updated_at", u.updated_at);
}

template <class L, class F>
  requires std::same_as<std::remove_const_t<L>, StorageLocation>
void Visit(L& l, F&& f) {
  f("id", l.id);
  f("user_id", l.user_id);
  f("provider", l.provider);
  f("provider_account_id", l.provider_account_id);
  f("access_token_encrypted", l.access_token_encrypted);
  f("refresh_token_encrypted", l.refresh_token_encrypted);
  f("token_expires_at", l.token_expires_at);
  f("webhook_id", l.webhook_id);
  f("webhook_expiration", l.webhook_expiration);
  f("drive_page_token", l.drive_page_token);
  f("webhook_channel_token", l.webhook_channel_token);
  f("last_indexed_at", l.last_indexed_at);
  f("drive_folder_scopes", l.drive_folder_scopes);
  f("onedrive_delta_link", l.onedrive_delta_link);
  f("status", l.status);
  f("ssh_host", l.ssh_host);
  f("ssh_port", l.ssh_port);
  f("ssh_username", l.ssh_username);
  f("ssh_auth_type", l.ssh_auth_type);
  f("ssh_password_encrypted", l.ssh_password_encrypted);
  f("ssh_private_key_encrypted", l.ssh_private_key_encrypted);
  f("ssh_passphrase_encrypted", l.ssh_passphrase_encrypted);
  f("ssh_remote_path", l.ssh_remote_path);
  f("ssh_reachable", l.ssh_reachable);
  f("ssh_last_checked_at", l.ssh_last_checked_at);
  f("volume_uuid", l.volume_uuid);
  f("volume_mount_path", l.volume_mount_path);
  f("volume_kind", l.volume_kind);
  f("volume_online", l.volume_online);
  f("created_at", l.created_at);
  f("updated_at", l.updated_at);
}

template <class I, class F>
  requires std::same_as<std::remove_const_t<I>, IndexedFile>
void Visit(I& i, F&& f) {
  f("id", i.id);
  f("storage_location_id", i.storage_location_id);
  f("storage_file_id", i.storage_file_id);
  f("filename", i.filename);
  f("file_type", i.file_type);
  f("mime_type", i.mime_type);
  f("file_size", i.file_size);
  f("content_hash", i.content_hash);
  f("content_sha256", i.content_sha256);
  f("perceptual_hash", i.perceptual_hash);
  f("text_simhash", i.text_simhash);
  f("thumbnail_url", i.thumbnail_url);
  f("gltf_model_url", i.gltf_model_url);
  f("indexed_at", i.indexed_at);
  f("modified_at", i.modified_at);
  f("metadata", i.metadata);
  f("created_at", i.created_at);
  f("updated_at", i.updated_at);
}

template <class V, class F>
  requires std::same_as<std::remove_const_t<V>, FileVersion>
void Visit(V& v, F&& f) {
  f("id", v.id);
  f("file_id", v.file_id);
  f("storage_file_id", v.storage_file_id);
  f("filename", v.filename);
  f("content_hash", v.content_hash);
  f("file_size", v.file_size);
  f("modified_at", v.modified_at);
  f("modified_by", v.modified_by);
  f("metadata", v.metadata);
  f("created_at", v.created_at);
}

template <class J, class F>
  requires std::same_as<std::remove_const_t<J>, IndexingJob>
void Visit(J& j, F&& f) {
  f("id", j.id);
  f("storage_location_id", j.storage_location_id);
  f("job_type", j.job_type);
  f("status", j.status);
  f("total_files", j.total_files);
  f("processed_files", j.processed_files);
  f("changed_files", j.changed_files);
  f("failed_files", j.failed_files);
  f("error_log", j.error_log);
  f("started_at", j.started_at);
  f("processing_started_at", j.processing_started_at);
  f("completed_at", j.completed_at);
  f("created_at", j.created_at);
}

template <class Q, class F>
  requires std::same_as<std::remove_const_t<Q>, QueuedTask>
void Visit(Q& q, F&& f) {
  f("id", q.id);
  f("payload", q.payload);
  f("created_at", q.created_at);
  f("started_at", q.started_at);
}

template <class S, class F>
  requires std::same_as<std::remove_const_t<S>, SystemLog>
void Visit(S& s, F&& f) {
  f("id", s.id);
  f("user_id", s.user_id);
  f("level", s.level);
  f("category", s.category);
  f("message", s.message);
  f("context", s.context);
  f("created_at", s.created_at);
}

template <class R>
size_t FieldCount() {
  R probe;
  size_t n = 0;
  Visit(probe, [&n](std::string_view, auto&) { ++n; });
  return n;
}

template <class R>
Result<R> ScanRecord(const Row& row) {
  static const size_t kCount = FieldCount<R>();
  if (auto st = row.CheckCount(kCount); !st) return Fail(st.error());
  R record;
  size_t i = 0;
  Status st;
  Visit(record, [&](std::string_view, auto& field) {
    if (st) st = row.ScanColumn(i, &field);
    ++i;
  });
  if (!st) return Fail(st.error());
  return record;
}

void WriteField(jsonobj::Writer& w, const std::string& s) { w.String(s); }
void WriteField(jsonobj::Writer& w, int64_t n) { w.Int(n); }
template <class T>
void WriteField(jsonobj::Writer& w, const T& v) {
  v.WriteJSON(w);
}

template <class R>
void WriteRecord(jsonobj::Writer& w, const R& record) {
  w.BeginObject();
  Visit(record, [&w](std::string_view name, const auto& field) {
    w.Key(name);
    WriteField(w, field);
  });
  w.EndObject();
}

// One scope from a JSON value: an object's "id" and "name" strings (names
// matched ignoring case, the last one winning); anything else gives empty
// fields.
DriveFolderScope ScopeFrom(const jsonobj::Value& v) {
  DriveFolderScope scope;
  if (!v.is_object()) return scope;
  for (const auto& [key, value] : v.members()) {
    if (!value.is_string()) continue;
    if (jsutil::EqualFoldASCII(key, "id")) scope.id = value.string_value();
    if (jsutil::EqualFoldASCII(key, "name")) scope.name = value.string_value();
  }
  return scope;
}

}  // namespace

std::string IndexedFileColsAs(std::string_view alias) {
  static const char* kColumns[] = {
      "id",           "storage_location_id", "storage_file_id", "filename",      "file_type",     "mime_type",
      "file_size",    "content_hash",        "content_sha256",  "perceptual_hash", "text_simhash", "thumbnail_url",
      "gltf_model_url", "indexed_at",        "modified_at",     "metadata",      "created_at",    "updated_at"};
  std::string out;
  for (const char* column : kColumns) {
    if (!out.empty()) out += ", ";
    std::string_view c(column);
    if (c == "metadata") {
      out += fmt::format("json(\"{}\".\"{}\")", alias, c);
    } else {
      out += fmt::format("\"{}\".\"{}\"", alias, c);
    }
  }
  return out;
}

void DriveFolderScope::WriteJSON(jsonobj::Writer& w) const {
  w.BeginObject().Key("id").String(id).Key("name").String(name).EndObject();
}

JSON ToJSONColumn(const std::vector<DriveFolderScope>& scopes) {
  jsonobj::Writer w;
  w.BeginArray();
  for (const auto& s : scopes) s.WriteJSON(w);
  w.EndArray();
  return JSON(w.Take());
}

void User::WriteJSON(jsonobj::Writer& w) const { WriteRecord(w, *this); }
void StorageLocation::WriteJSON(jsonobj::Writer& w) const { WriteRecord(w, *this); }
void IndexedFile::WriteJSON(jsonobj::Writer& w) const { WriteRecord(w, *this); }
void FileVersion::WriteJSON(jsonobj::Writer& w) const { WriteRecord(w, *this); }
void IndexingJob::WriteJSON(jsonobj::Writer& w) const { WriteRecord(w, *this); }
void QueuedTask::WriteJSON(jsonobj::Writer& w) const { WriteRecord(w, *this); }
void SystemLog::WriteJSON(jsonobj::Writer& w) const { WriteRecord(w, *this); }

Result<User> ScanUser(const Row& row) { return ScanRecord<User>(row); }
Result<StorageLocation> ScanStorageLocation(const Row& row) { return ScanRecord<StorageLocation>(row); }
Result<IndexedFile> ScanIndexedFile(const Row& row) { return ScanRecord<IndexedFile>(row); }
Result<FileVersion> ScanFileVersion(const Row& row) { return ScanRecord<FileVersion>(row); }
Result<IndexingJob> ScanIndexingJob(const Row& row) { return ScanRecord<IndexingJob>(row); }
Result<QueuedTask> ScanQueuedTask(const Row& row) { return ScanRecord<QueuedTask>(row); }
Result<SystemLog> ScanSystemLog(const Row& row) { return ScanRecord<SystemLog>(row); }

std::optional<std::vector<std::string>> User::EnabledCategoryList() const {
  if (enabled_categories.IsNull()) return std::nullopt;
  auto v = jsonobj::ParseValue(enabled_categories.bytes());
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& item : v->items()) {
    if (!item.is_string()) return std::nullopt;
    out.push_back(item.string_value());
  }
  return out;
}

std::optional<std::vector<DriveFolderScope>> StorageLocation::Scopes() const {
  if (drive_folder_scopes.IsNull()) return std::nullopt;
  auto v = jsonobj::ParseValue(drive_folder_scopes.bytes());
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<DriveFolderScope> out;
  for (const auto& item : v->items()) out.push_back(ScopeFrom(item));
  return out;
}

std::map<std::string, jsonobj::Value> IndexedFile::MetadataMap() const {
  std::map<std::string, jsonobj::Value> out;
  if (metadata.IsNull()) return out;
  auto v = jsonobj::ParseValue(metadata.bytes());
  if (!v || !v->is_object()) return out;
  for (const auto& [key, value] : v->members()) out[key] = value;
  return out;
}

}  // namespace nuvra::db
