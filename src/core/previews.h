// Previews: the thumbnails and CAD models of the user's files, read from the
// previews directory that the indexing worker writes, for the channels
// "preview.thumbnail" and "preview.model" and the development server's
// /previews routes (one path, one cache).
//
// A lookup checks the content hash's form, then a cache of recent answers
// per (user, hash, kind), then that the user owns a catalogued file with
// that content hash, then reads the file. Answers stay cached until evicted:
// preview files never change once written.
//
// Runs in the api process. Thread-safe: the cache has its own lock, held
// only while it is read or written, never during the database query or the
// file read.
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "apperr/error.h"
#include "base/context.h"

namespace nuvra::core {

class App;
namespace auth {
struct AuthenticatedUser;
}

// One preview file as the front end receives it.
struct PreviewFile {
  std::string buffer;     // the file's bytes
  std::string mime_type;  // "image/png" or "model/gltf-binary"

  // {"buffer": standard Base64 with padding, "mimeType"}.
  std::string JSON() const;
};

// A least-recently-used cache of preview files, bounded by a number of
// entries and by the bytes they hold together (a file above the byte bound
// is not kept). Thread-safe.
class PreviewCache {
 public:
  PreviewCache(size_t max_entries, size_t max_bytes) : max_entries_(max_entries), max_bytes_(max_bytes) {}

  // The entry, made the most recently used; nullptr when absent.
  std::shared_ptr<const PreviewFile> Get(const std::string& key);
  // Stores the entry as the most recently used and evicts the least
  // recently used ones while either bound is passed.
  void Set(const std::string& key, std::shared_ptr<const PreviewFile> file);

  size_t Size() const;
  size_t Bytes() const;

 private:
  struct Entry {
    std::string key;
    std::shared_ptr<const PreviewFile> file;
  };
  size_t max_entries_;
  size_t max_bytes_;
  mutable std::mutex mu_;
  std::list<Entry> order_;  // least recently used first
  std::unordered_map<std::string, std::list<Entry>::iterator> entries_;
  size_t bytes_ = 0;
};

class Previews {
 public:
  static constexpr size_t kCacheEntries = 200;
  static constexpr size_t kCacheBytes = size_t{64} << 20;  // 64 MiB

  // Uses app->db and app->previews_dir, which must outlive it.
  explicit Previews(App* app, size_t cache_entries = kCacheEntries, size_t cache_bytes = kCacheBytes);

  // The thumbnail (PNG) of a content hash the user owns. 404 "Invalid
  // preview reference" for a hash that is not hexadecimal digits; 404
  // "Preview not found" when none of the user's catalogued files has the
  // hash; 404 "Thumbnail not found" when the file cannot be read. Database
  // errors are returned as they are.
  Result<std::shared_ptr<const PreviewFile>> Thumbnail(const base::Context& ctx, const auth::AuthenticatedUser& user,
                                                       const std::string& hash);
  // The CAD model (GLB): the same, with 404 "Model not found".
  Result<std::shared_ptr<const PreviewFile>> Model(const base::Context& ctx, const auth::AuthenticatedUser& user,
                                                   const std::string& hash);

  PreviewCache& cache() { return cache_; }

 private:
  Result<std::shared_ptr<const PreviewFile>> Get(const base::Context& ctx, const auth::AuthenticatedUser& user,
                                                 const std::string& hash, std::string_view kind,
                                                 std::string_view suffix, std::string_view mime_type,
                                                 std::string_view missing);
  App* app_;
  PreviewCache cache_;
};

}  // namespace nuvra::core
