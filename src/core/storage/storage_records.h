// The argument and reply records of the storage-location channels, and the
// decoding of the two argument records from their JSON text.
//
// Decoding follows the rules the front end has always been served by: keys
// match exactly or, failing that, without regard to ASCII case; unknown keys
// are ignored; null leaves a field at its zero value; the last of repeated
// keys wins; a value of the wrong kind fails with 400 "json: cannot
// unmarshal ..." naming the record and the field, the answer a channel gives
// for an argument that does not decode.
//
// Plain value types; copy freely and share read-only between threads.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "apperr/error.h"
#include "core/queue/task_ref.h"
#include "db/records.h"
#include "jsonobj/value.h"
#include "jsonobj/writer.h"

namespace nuvra::core {

// The connection settings of an SSH server as the front end sends them.
struct SSHConnectFields {
  std::string host;
  std::optional<int64_t> port;  // absent: 22
  std::string username;
  std::string authType;
  std::string password;
  std::string privateKey;
  std::string passphrase;
  std::string remotePath;
};

// The argument of "storage.connect".
struct ConnectStorageBody {
  std::string provider;
  std::optional<std::string> rootPath;
  std::optional<SSHConnectFields> ssh;
};

// Decode an argument object; a wrong kind anywhere fails (see above).
Result<SSHConnectFields> DecodeSSHConnectFields(const jsonobj::Value& v);
Result<ConnectStorageBody> DecodeConnectStorageBody(const jsonobj::Value& v);

// {"location": the new row, "taskId"}.
struct ConnectResult {
  db::StorageLocation location;
  std::string taskId;
  void WriteJSON(jsonobj::Writer& w) const;
};

// {"reachable", "message"}; "message" left out when empty.
struct SSHTestResult {
  bool reachable = false;
  std::string message;
  void WriteJSON(jsonobj::Writer& w) const;
};

// One subfolder offered by the SSH folder picker: {"name", "path"}, the path
// being the folder's full remote path.
struct DirectoryEntry {
  std::string name;
  std::string path;
  void WriteJSON(jsonobj::Writer& w) const;
  friend bool operator==(const DirectoryEntry&, const DirectoryEntry&) = default;
};

// {"path": the folder listed, "entries": its subfolders}.
struct SSHDirectoryListing {
  std::string path;
  std::vector<DirectoryEntry> entries;
  void WriteJSON(jsonobj::Writer& w) const;
};

// {"queued", "alreadyQueued"}.
struct ReindexAllResult {
  int64_t queued = 0;
  int64_t already_queued = 0;
  void WriteJSON(jsonobj::Writer& w) const;
  friend bool operator==(const ReindexAllResult&, const ReindexAllResult&) = default;
};

// {"accessToken"}.
struct AccessToken {
  std::string accessToken;
  void WriteJSON(jsonobj::Writer& w) const;
};

// One OneDrive folder offered by the folder picker: {"id", "name"}.
struct FolderEntry {
  std::string id;
  std::string name;
  void WriteJSON(jsonobj::Writer& w) const;
  friend bool operator==(const FolderEntry&, const FolderEntry&) = default;
};

// The reply of "storage.jobsBatch": location id -> its recent jobs, keys in
// sorted order.
struct JobsBatch {
  std::map<std::string, std::vector<db::IndexingJob>> jobs;
  void WriteJSON(jsonobj::Writer& w) const;
};

// Writes a list of records (anything with WriteJSON) as a JSON array.
template <class R>
void WriteList(jsonobj::Writer& w, const std::vector<R>& items) {
  w.BeginArray();
  for (const R& item : items) item.WriteJSON(w);
  w.EndArray();
}

}  // namespace nuvra::core
