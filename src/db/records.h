// Row records of the seven core tables, their readers and their JSON form.
//
// Each reader (ScanUser, ScanStorageLocation, ...) fills a new record from a
// row whose select list names exactly the record's columns in the record's
// order: use the k...Columns lists below. JSON columns stored with jsonb(?)
// are selected through json() so they arrive as text. A reader returns the
// record whole or the row's error, never a half-filled record.
//
// WriteJSON writes a record as an object whose keys are the column names, in
// record order, with null for absent values and times in the ISO form.
//
// Plain value types: copy freely; share read-only between threads.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apperr/error.h"
#include "db/nullable.h"
#include "db/value.h"
#include "jsonobj/value.h"
#include "jsonobj/writer.h"

namespace nuvra::db {

// ---- select lists, in record order ----

// A stored category choice that is not JSON reads as NULL: json() would fail
// the whole row, and with it every read of the user.
inline constexpr std::string_view kUserColumns =
    "\"id\", \"email\", CASE WHEN typeof(\"enabled_categories\") = 'blob' OR json_valid(\"enabled_categories\") "
    "THEN json(\"enabled_categories\") END, \"files_per_category_limit\", \"context_enabled\", "
    "\"last_active_at\", \"created_at\", \"updated_at\"";

inline constexpr std::string_view kStorageLocationColumns =
    "\"id\", \"user_id\", \"provider\", \"provider_account_id\", \"access_token_encrypted\", "
    "\"refresh_token_encrypted\", \"token_expires_at\", \"webhook_id\", \"webhook_expiration\", "
    "\"drive_page_token\", \"webhook_channel_token\", \"last_indexed_at\", json(\"drive_folder_scopes\"), "
    "\"onedrive_delta_link\", \"status\", \"ssh_host\", \"ssh_port\", \"ssh_username\", \"ssh_auth_type\", "
    "\"ssh_password_encrypted\", \"ssh_private_key_encrypted\", \"ssh_passphrase_encrypted\", "
    "\"ssh_remote_path\", \"ssh_reachable\", \"ssh_last_checked_at\", \"volume_uuid\", \"volume_mount_path\", "
    "\"volume_kind\", \"volume_online\", \"created_at\", \"updated_at\"";

inline constexpr std::string_view kIndexedFileColumns =
    "\"id\", \"storage_location_id\", \"storage_file_id\", \"filename\", \"file_type\", \"mime_type\", "
    "\"file_size\", \"content_hash\", \"content_sha256\", \"perceptual_hash\", \"text_simhash\", "
    "\"thumbnail_url\", \"gltf_model_url\", \"indexed_at\", \"modified_at\", json(\"metadata\"), \"created_at\", "
    "\"updated_at\"";

inline constexpr std::string_view kFileVersionColumns =
    "\"id\", \"file_id\", \"storage_file_id\", \"filename\", \"content_hash\", \"file_size\", \"modified_at\", "
    "\"modified_by\", json(\"metadata\"), \"created_at\"";

inline constexpr std::string_view kIndexingJobColumns =
    "\"id\", \"storage_location_id\", \"job_type\", \"status\", \"total_files\", \"processed_files\", "
    "\"changed_files\", \"failed_files\", json(\"error_log\"), \"started_at\", \"processing_started_at\", "
    "\"completed_at\", \"created_at\"";

// The payload is plain JSON text, not written with jsonb(), so it is read as
// it is stored.
inline constexpr std::string_view kQueuedTaskColumns = "\"id\", \"payload\", \"created_at\", \"started_at\"";

inline constexpr std::string_view kSystemLogColumns =
    "\"id\", \"user_id\", \"level\", \"category\", \"message\", json(\"context\"), \"created_at\"";

// The IndexedFile select list with every column written as "alias"."column",
// for queries that join or alias indexed_files.
std::string IndexedFileColsAs(std::string_view alias);

// ---- records ----

struct DriveFolderScope {
  std::string id;
  std::string name;

  void WriteJSON(jsonobj::Writer& w) const;
  friend bool operator==(const DriveFolderScope&, const DriveFolderScope&) = default;
};

// The scopes as a jsonb(?) argument.
JSON ToJSONColumn(const std::vector<DriveFolderScope>& scopes);

struct User {
  std::string id;
  std::string email;
  JSON enabled_categories;
  Int files_per_category_limit;
  Bool context_enabled;
  Time last_active_at;
  Time created_at;
  Time updated_at;

  void WriteJSON(jsonobj::Writer& w) const;
  // The enabled categories as texts; nothing when the column is null or does
  // not hold a list of texts ("[]" gives an empty list).
  std::optional<std::vector<std::string>> EnabledCategoryList() const;
};

struct StorageLocation {
  std::string id;
  std::string user_id;
  std::string provider;
  std::string provider_account_id;
  String access_token_encrypted;
  String refresh_token_encrypted;
  Time token_expires_at;
  String webhook_id;
  Time webhook_expiration;
  String drive_page_token;
  String webhook_channel_token;
  Time last_indexed_at;
  JSON drive_folder_scopes;
  String onedrive_delta_link;
  std::string status;
  String ssh_host;
  Int ssh_port;
  String ssh_username;
  String ssh_auth_type;
  String ssh_password_encrypted;
  String ssh_private_key_encrypted;
  String ssh_passphrase_encrypted;
  String ssh_remote_path;
  Bool ssh_reachable;
  Time ssh_last_checked_at;
  String volume_uuid;
  String volume_mount_path;
  String volume_kind;
  Bool volume_online;
  Time created_at;
  Time updated_at;

  void WriteJSON(jsonobj::Writer& w) const;
  // The chosen cloud folders; nothing when the column is null. Entries that
  // do not decode are kept as far as they did (a malformed list gives what
  // could be read, possibly nothing).
  std::optional<std::vector<DriveFolderScope>> Scopes() const;
};

struct IndexedFile {
  std::string id;
  std::string storage_location_id;
  std::string storage_file_id;
  std::string filename;
  std::string file_type;
  String mime_type;
  Int file_size;
  std::string content_hash;
  String content_sha256;
  String perceptual_hash;
  String text_simhash;
  String thumbnail_url;
  String gltf_model_url;
  Time indexed_at;
  Time modified_at;
  JSON metadata;
  Time created_at;
  Time updated_at;

  void WriteJSON(jsonobj::Writer& w) const;
  // The metadata as a map of JSON values; empty when null or malformed.
  std::map<std::string, jsonobj::Value> MetadataMap() const;
};

struct FileVersion {
  std::string id;
  String file_id;
  std::string storage_file_id;
  std::string filename;
  std::string content_hash;
  Int file_size;
  Time modified_at;
  String modified_by;
  JSON metadata;
  Time created_at;

  void WriteJSON(jsonobj::Writer& w) const;
};

struct IndexingJob {
  std::string id;
  std::string storage_location_id;
  std::string job_type;
  std::string status;
  Int total_files;
  int64_t processed_files = 0;
  int64_t changed_files = 0;
  int64_t failed_files = 0;
  JSON error_log;
  Time started_at;
  Time processing_started_at;
  Time completed_at;
  Time created_at;

  void WriteJSON(jsonobj::Writer& w) const;
};

struct QueuedTask {
  std::string id;
  JSON payload;
  Time created_at;
  Time started_at;

  void WriteJSON(jsonobj::Writer& w) const;
};

struct SystemLog {
  std::string id;
  std::string user_id;
  std::string level;
  std::string category;
  std::string message;
  JSON context;
  Time created_at;

  void WriteJSON(jsonobj::Writer& w) const;
};

// ---- readers ----

Result<User> ScanUser(const Row& row);
Result<StorageLocation> ScanStorageLocation(const Row& row);
Result<IndexedFile> ScanIndexedFile(const Row& row);
Result<FileVersion> ScanFileVersion(const Row& row);
Result<IndexingJob> ScanIndexingJob(const Row& row);
Result<QueuedTask> ScanQueuedTask(const Row& row);
Result<SystemLog> ScanSystemLog(const Row& row);

// The compact JSON text of a record (anything with WriteJSON).
template <class R>
std::string RecordJSON(const R& record) {
  jsonobj::Writer w;
  record.WriteJSON(w);
  return w.Take();
}

}  // namespace nuvra::db
