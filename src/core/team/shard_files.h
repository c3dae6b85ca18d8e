// The file entries that publishing sends to the team cloud: which catalogue
// rows of a shared folder may leave this computer, the entry built from
// each, and their grouping into the batches of the shards request.
//
// Pure functions (RealPathInside reads the file system); safe from any
// thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/value.h"
#include "jsonobj/writer.h"

namespace nuvra::core::team {

// Requests carry at most this many files and this many bytes of file
// entries (each entry's JSON plus one for its separator).
inline constexpr size_t kBatchFiles = 500;
inline constexpr size_t kBatchBytes = 92'160;

// One catalogue row of a shared folder, as read for publishing.
struct ShardFileRow {
  std::string id;
  std::string storage_file_id;
  std::string filename;
  std::string file_type;
  std::optional<int64_t> file_size;
  std::string modified_at;  // stored time text; empty when none
  std::string content_hash;
  std::string content_sha256;
  db::Value part_number;  // the metadata's value as the database extracts it
  db::Value revision;
};

// One published file. Empty texts and unknown values are left out of its
// JSON, except "folder", which is always there.
struct ShardFile {
  std::string key;
  std::string share_id;
  std::string filename;
  std::string folder;  // relative to the share folder, "/"-separated; "" directly inside
  std::string file_type;
  std::optional<int64_t> size;
  std::string modified_at;  // RFC 3339, whole seconds, UTC
  std::string part_number;
  std::string revision;
  std::string content_hash;

  // {"key", "shareId", "filename", "folder", "fileType", "size",
  // "modifiedAt", "partNumber", "revision", "contentHash"}.
  void WriteJSON(jsonobj::Writer& w) const;
};

// The entry of a row found under the share: "sha256:" and the SHA-256 when
// there is one, else the content hash unless it is a large-file fingerprint
// ("fp:"), which is no hash of the content and is left out.
ShardFile MakeShardFile(const ShardFileRow& row, std::string_view share_id, std::string_view folder);

// The LIKE pattern (escape character backslash) of every path below folder:
// "%", "_" and backslash are escaped so the folder matches only itself.
std::string FolderLikePattern(std::string_view folder);

// The path relative to folder, lexically; nullopt when it cannot be given
// or leads outside (".." or "../..."), and for an empty or "." folder.
std::optional<std::string> Within(std::string_view path, std::string_view folder);

// Whether the file, with every link resolved, lies inside real_folder (a
// resolved path itself). A file that no longer exists is not inside.
bool RealPathInside(const std::string& path, std::string_view real_folder);

// The files in order, cut before a file that would take a batch past
// kBatchFiles files or kBatchBytes bytes; a file larger than the limit alone
// travels alone. Always at least one batch (empty when there are no files).
// Each file is given as its JSON text, as it will be sent.
std::vector<std::vector<std::string>> Batches(const std::vector<std::string>& file_jsons);

}  // namespace nuvra::core::team
