#include "core/previews.h"

#include <fstream>
#include <sstream>

#include "apperr/http_error.h"
#include "base/base64.h"
#include "core/app.h"
#include "core/auth/auth.h"
#include "jsonobj/writer.h"

namespace nuvra::core {
namespace {

bool IsHex(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!ok) return false;
  }
  return true;
}

std::optional<std::string> ReadWhole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(out).str();
}

}  // namespace

std::string PreviewFile::JSON() const {
  jsonobj::Writer w;
  w.BeginObject();
  w.Key("buffer").String(base::Base64Encode(buffer));
  w.Key("mimeType").String(mime_type);
  w.EndObject();
  return w.Take();
}

std::shared_ptr<const PreviewFile> PreviewCache::Get(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return nullptr;
  order_.splice(order_.end(), order_, it->second);
  return it->second->file;
}

void PreviewCache::Set(const std::string& key, std::shared_ptr<const PreviewFile> file) {
  const size_t size = file->buffer.size();
  std::lock_guard lock(mu_);
  if (auto it = entries_.find(key); it != entries_.end()) {
    bytes_ -= it->second->file->buffer.size();
    order_.erase(it->second);
    entries_.erase(it);
  }
  if (size > max_bytes_) return;
  order_.push_back(Entry{key, std::move(file)});
  entries_[key] = std::prev(order_.end());
  bytes_ += size;
  while (order_.size() > max_entries_ || bytes_ > max_bytes_) {
    bytes_ -= order_.front().file->buffer.size();
    entries_.erase(order_.front().key);
    order_.pop_front();
  }
}

size_t PreviewCache::Size() const {
  std::lock_guard lock(mu_);
  return order_.size();
}

size_t PreviewCache::Bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

Previews::Previews(App* app, size_t cache_entries, size_t cache_bytes)
    : app_(app), cache_(cache_entries, cache_bytes) {}

Result<std::shared_ptr<const PreviewFile>> Previews::Thumbnail(const base::Context& ctx,
                                                               const auth::AuthenticatedUser& user,
                                                               const std::string& hash) {
  return Get(ctx, user, hash, "thumbnail", ".png", "image/png", "Thumbnail not found");
}

Result<std::shared_ptr<const PreviewFile>> Previews::Model(const base::Context& ctx,
                                                           const auth::AuthenticatedUser& user,
                                                           const std::string& hash) {
  return Get(ctx, user, hash, "model", ".glb", "model/gltf-binary", "Model not found");
}

Result<std::shared_ptr<const PreviewFile>> Previews::Get(const base::Context& ctx,
                                                         const auth::AuthenticatedUser& user,
                                                         const std::string& hash, std::string_view kind,
                                                         std::string_view suffix, std::string_view mime_type,
                                                         std::string_view missing) {
  // Only hexadecimal text reaches the database and the file name below.
  if (!IsHex(hash)) return Fail(apperr::NotFound("Invalid preview reference"));
  const std::string key = user.id + ":" + hash + ":" + std::string(kind);
  if (auto hit = cache_.Get(key)) return hit;
  auto owned = app_->db.QueryRow(ctx,
                                 R"(SELECT COUNT(DISTINCT f."id") FROM "indexed_files" f
                                    JOIN "storage_locations" l ON l."id" = f."storage_location_id"
                                    WHERE f."content_hash" = ? AND l."user_id" = ?)",
                                 {hash, user.id});
  if (!owned) return Fail(owned.error());
  int64_t count = 0;
  if (auto st = owned->Scan(&count); !st) return Fail(st.error());
  if (count == 0) return Fail(apperr::NotFound("Preview not found"));
  auto bytes = ReadWhole(app_->previews_dir / (hash + std::string(suffix)));
  if (!bytes) return Fail(apperr::NotFound(missing));
  auto file = std::make_shared<const PreviewFile>(PreviewFile{std::move(*bytes), std::string(mime_type)});
  cache_.Set(key, file);
  return file;
}

}  // namespace nuvra::core
