#include "core/team/shard_files.h"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <limits.h>
#include <stdlib.h>

#include <chrono>
#include <memory>

#include "db/time_text.h"
#include "jsutil/number.h"
#include "storage/containment.h"

namespace nuvra::core::team {
namespace {

// A metadata value as text: numbers in their decimal form, null as nothing.
std::string MetadataText(const db::Value& v) {
  switch (v.kind()) {
    case db::Value::Kind::kNull: return "";
    case db::Value::Kind::kInt: return std::to_string(v.int_value());
    case db::Value::Kind::kFloat: return jsutil::NumberString(v.float_value());
    default: return v.bytes();
  }
}

// "2024-03-05T14:07:09Z"; empty when the stored text is no time.
std::string RFC3339Seconds(std::string_view stored) {
  if (stored.empty()) return "";
  auto t = db::ParseTime(stored);
  if (!t) return "";
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}Z", std::chrono::floor<std::chrono::seconds>(*t));
}

bool StartsInside(std::string_view path, std::string_view folder) {
  if (folder == "/") return path.starts_with('/');
  return path == folder || (path.starts_with(folder) && path[folder.size()] == '/');
}

}  // namespace

void ShardFile::WriteJSON(jsonobj::Writer& w) const {
  w.BeginObject();
  w.Key("key").String(key);
  w.Key("shareId").String(share_id);
  w.Key("filename").String(filename);
  w.Key("folder").String(folder);
  if (!file_type.empty()) w.Key("fileType").String(file_type);
  if (size) w.Key("size").Int(*size);
  if (!modified_at.empty()) w.Key("modifiedAt").String(modified_at);
  if (!part_number.empty()) w.Key("partNumber").String(part_number);
  if (!revision.empty()) w.Key("revision").String(revision);
  if (!content_hash.empty()) w.Key("contentHash").String(content_hash);
  w.EndObject();
}

ShardFile MakeShardFile(const ShardFileRow& row, std::string_view share_id, std::string_view folder) {
  ShardFile f;
  f.key = row.id;
  f.share_id = std::string(share_id);
  f.filename = row.filename;
  f.folder = std::string(folder);
  f.file_type = row.file_type;
  f.size = row.file_size;
  f.modified_at = RFC3339Seconds(row.modified_at);
  f.part_number = MetadataText(row.part_number);
  f.revision = MetadataText(row.revision);
  if (!row.content_sha256.empty()) {
    f.content_hash = "sha256:" + row.content_sha256;
  } else if (!row.content_hash.starts_with("fp:")) {
    f.content_hash = row.content_hash;
  }
  return f;
}

std::string FolderLikePattern(std::string_view folder) {
  std::string out;
  out.reserve(folder.size() + 4);
  for (char c : folder) {
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  out += "/%";
  return out;
}

std::optional<std::string> Within(std::string_view path, std::string_view folder) {
  if (folder.empty() || folder == ".") return std::nullopt;
  const std::string p = storage::CleanPath(path);
  const std::string f = storage::CleanPath(folder);
  if (p.starts_with('/') != f.starts_with('/')) return std::nullopt;
  if (p == f) return std::string(".");
  if (f == "/") return p.substr(1);
  if (!StartsInside(p, f)) return std::nullopt;
  return p.substr(f.size() + 1);
}

bool RealPathInside(const std::string& path, std::string_view real_folder) {
  std::unique_ptr<char, decltype(&free)> real(realpath(path.c_str(), nullptr), free);
  if (!real) return false;
  return StartsInside(real.get(), real_folder);
}

std::vector<std::vector<std::string>> Batches(const std::vector<std::string>& file_jsons) {
  std::vector<std::vector<std::string>> out(1);
  size_t bytes = 0;
  for (const std::string& json : file_jsons) {
    std::vector<std::string>& batch = out.back();
    const size_t cost = json.size() + 1;
    if (!batch.empty() && (batch.size() >= kBatchFiles || bytes + cost > kBatchBytes)) {
      out.emplace_back();
      bytes = 0;
    }
    out.back().push_back(json);
    bytes += cost;
  }
  return out;
}

}  // namespace nuvra::core::team
