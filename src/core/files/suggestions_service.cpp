// "files.storageSuggestions": reading the user's files, and the per-user
// cache in front of the grouping.
#include <fmt/format.h>
#include <sys/stat.h>

#include <string_view>
#include <unordered_map>

#include "core/app.h"
#include "core/auth/auth.h"
#include "core/experimental.h"
#include "core/files/files.h"
#include "db/helpers.h"
#include "db/write_counter.h"
#include "experimental/cdc/sketch.h"
#include "jsutil/number.h"

namespace nuvra::core {
namespace {

// One background context, built on first use, shared by every query of this file instead of a
// caller's context.
const base::Context& QueryCtx() {
  static const base::Context ctx = base::Context::Background();
  return ctx;
}

// A value read from the database as text; SQL null is empty.
std::string ValueText(const db::Value& v) {
  // Ints print in decimal, floats through the JS number formatting, text and blobs as their raw
  // bytes; an int 42 becomes "42".
  switch (v.kind()) {
    case db::Value::Kind::kNull:
      return {};
    case db::Value::Kind::kInt:
      return std::to_string(v.int_value());
    case db::Value::Kind::kFloat:
      return jsutil::NumberString(v.float_value());
    case db::Value::Kind::kText:
    case db::Value::Kind::kBlob:
      return v.bytes();
  }
  return {};
}

// Device and inode of a local file; empty when it cannot be looked at.
std::string LocalIdentity(const std::string& path) {
  // stat follows links, so a link and its target, or one folder connected twice, give equal
  // strings; device 2049 and inode 1234 give "local:2049:1234".
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return {};
  return fmt::format("local:{}:{}", static_cast<unsigned long long>(st.st_dev),
                     static_cast<unsigned long long>(st.st_ino));
}

}  // namespace

// The value is shared with the JSON form through the same per-user cache entry.
Result<StorageSuggestions> Files::FindStorageSuggestions(const auth::AuthenticatedUser& user) {
  return Suggestions(user)->value;
}

// A failure is passed on; otherwise the JSON was serialised once per computation and every caller
// gets that same shared string.
Result<std::shared_ptr<const std::string>> Files::FindStorageSuggestionsJSON(const auth::AuthenticatedUser& user) {
  auto answer = Suggestions(user);
  if (!answer->value) return Fail(answer->value.error());
  return answer->json;
}

std::shared_ptr<const Files::SuggestionsAnswer> Files::Suggestions(const auth::AuthenticatedUser& user) {
  // The key joins the data version and the database write version with "|", so when either moves
  // the cached entry no longer matches and is recomputed.
  const std::string key = fmt::format("{}|{}", ReadDataVersion(), db::WriteVersion());
  std::shared_ptr<CachedSuggestions> entry;
  std::promise<std::shared_ptr<const SuggestionsAnswer>> promise;
  {
    std::unique_lock<std::mutex> lock(mu_);
    auto it = suggestions_.find(user.id);
    // Reuse needs the same user, an equal key and an age below kSuggestionsTTL by clock_.
    if (it != suggestions_.end() && it->second->key == key && clock_() - it->second->at < kSuggestionsTTL) {
      // A computation still running is shared, not repeated.
      std::shared_future<std::shared_ptr<const SuggestionsAnswer>> done = it->second->done;
      // Waiting under mu_ would block every other user's lookup for the whole computation.
      lock.unlock();
      return done.get();
    }
    // The entry is published with its future before computing, so callers arriving meanwhile wait
    // on it instead of starting their own; it replaces any stale entry of this user.
    entry = std::make_shared<CachedSuggestions>(CachedSuggestions{key, clock_(), promise.get_future().share()});
    suggestions_[user.id] = entry;
  }
  // Counts computations only, never cache hits.
  suggestions_computed_.fetch_add(1);
  auto answer = std::make_shared<SuggestionsAnswer>(SuggestionsAnswer{ComputeStorageSuggestions(user), nullptr});
  // json stays null when the computation failed.
  if (answer->value) {
    jsonobj::Writer w;
    answer->value->WriteJSON(w);
    answer->json = std::make_shared<const std::string>(w.Take());
  }
  // Wakes every waiter, on failure too.
  promise.set_value(answer);
  // A failed answer is dropped so the next call retries, but only while the map still holds this
  // entry: a newer computation started meanwhile must stay.
  if (!answer->value) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = suggestions_.find(user.id);
    if (it != suggestions_.end() && it->second == entry) suggestions_.erase(it);
  }
  return answer;
}

Result<StorageSuggestions> Files::ComputeStorageSuggestions(const auth::AuthenticatedUser& user) const {
  auto owned = OwnedLocationIDs(user.id);
  if (!owned) return Fail(owned.error());
  // No owned locations: an empty result without querying.
  if (owned->empty()) return StorageSuggestions{};
  // One placeholder per owned location id, bound in order from params and reused by every query
  // below.
  const std::string in = "IN (" + db::Placeholders(static_cast<int>(owned->size())) + ")";
  db::Params params;
  for (const std::string& id : *owned) params.emplace_back(id);

  auto providers = app_->db.Query(QueryCtx(), "SELECT id, provider FROM storage_locations WHERE id " + in, params);
  if (!providers) return Fail(providers.error());
  std::unordered_map<std::string, std::string> provider_of;
  // The provider of each location decides below which rows may be looked at on the local disk.
  for (const db::Row& row : *providers) provider_of[ValueText(row[0])] = ValueText(row[1]);

  std::vector<DupFile> files;
  std::vector<std::string> storage_ids;
  // Room for every row at once: growing by doubling copies and touches far
  // more memory on a large catalogue.
  auto count = app_->db.QueryRow(QueryCtx(), "SELECT count(*) FROM indexed_files WHERE storage_location_id " + in, params);
  if (!count) return Fail(count.error());
  // The count is used only when it reads as a positive int; the reservation is a hint, and rows
  // added after it only grow the vectors.
  if (const int64_t n = (*count)[0].kind() == db::Value::Kind::kInt ? (*count)[0].int_value() : 0; n > 0) {
    files.reserve(static_cast<std::size_t>(n));
    storage_ids.reserve(static_cast<std::size_t>(n));
  }
  // Rows are read as they come: the catalogue can hold many thousands. The
  // part number and revision come with them, in the same pass.
  if (auto st = app_->db.QueryEach(
          QueryCtx(),
          "SELECT id, filename, storage_location_id, file_size, content_hash, content_sha256, perceptual_hash, "
          "text_simhash, modified_at, storage_file_id, json_extract(metadata, '$.partNumber'), "
          "json_extract(metadata, '$.revision') FROM indexed_files WHERE storage_location_id " + in,
          params,
          [&](const db::Row& row) -> Status {
            DupFile f;
            // storage_ids runs parallel to files at the same index, so fill_identities finds each
            // row's path by position.
            std::string storage_id;
            db::Value part_number, revision;
            if (auto scanned = row.Scan(&f.id, &f.filename, &f.storage_location_id, &f.file_size, &f.content_hash,
                                        &f.content_sha256, &f.perceptual_hash, &f.text_simhash, &f.modified_at,
                                        &storage_id, &part_number, &revision);
                !scanned) {
              return Fail(scanned.error());
            }
            // A revision is kept only beside a part number and only when non-empty.
            if (!part_number.is_null()) {
              f.part_number = ValueText(part_number);
              if (std::string text = ValueText(revision); !revision.is_null() && !text.empty()) {
                f.revision = std::move(text);
              }
            }
            files.push_back(std::move(f));
            storage_ids.push_back(std::move(storage_id));
            return {};
          });
      !st) {
    return Fail(st.error());
  }

  // Only files that share their content with another row can be one file
  // listed twice (a folder connected twice, a link beside its target), so
  // only those are looked at on disk, while the similarity groupings run.
  auto fill_identities = [&](std::vector<DupFile>& rows) {
    // Mirrors EffectiveHash: the SHA-256 when its column is set, even empty, else the content
    // hash.
    auto key_of = [](const DupFile& f) -> std::string_view {
      return f.content_sha256.Valid ? std::string_view(f.content_sha256.S) : std::string_view(f.content_hash);
    };
    std::unordered_map<std::string_view, int> key_count;
    key_count.reserve(rows.size());
    for (const DupFile& f : rows) ++key_count[key_of(f)];
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const std::string_view key = key_of(rows[i]);
      // Keys A, A, B: only the two A rows are looked at. A location missing from provider_of reads
      // as an empty provider and is skipped.
      if (key.empty() || key_count[key] < 2) continue;
      if (provider_of[rows[i].storage_location_id] == "local") rows[i].storage_identity = LocalIdentity(storage_ids[i]);
    }
  };

  // Without the chunk-dedup flag no sketches are read and near_duplicate_groups stays empty, so
  // its key is left out of the JSON.
  if (!app_->experimental || !app_->experimental->On("chunk-dedup")) return DetectDuplicates(files, fill_identities);

  // Joining on content_hash leaves out sketches taken from an older content of a file.
  auto sketches = app_->db.Query(QueryCtx(),
                                 "SELECT s.file_id, s.sketch FROM file_chunk_sketches s JOIN indexed_files f "
                                 "ON f.id = s.file_id AND f.content_hash = s.content_hash "
                                 "WHERE f.storage_location_id " + in,
                                 params);
  if (!sketches) return Fail(sketches.error());
  // The views point into files, which is not resized after this, so they stay valid.
  std::unordered_map<std::string_view, std::size_t> by_id;
  by_id.reserve(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) by_id.emplace(files[i].id, i);
  for (const db::Row& row : *sketches) {
    auto it = by_id.find(ValueText(row[0]));
    // Only blob or text values are decoded; any other kind leaves the sketch empty, keeping that
    // file out of the near-duplicate groups.
    const bool stored = row[1].kind() == db::Value::Kind::kBlob || row[1].kind() == db::Value::Kind::kText;
    if (it != by_id.end() && stored) files[it->second].sketch = cdc::DecodeSketch(row[1].bytes());
  }
  StorageSuggestions out = DetectDuplicates(files, fill_identities);
  // Runs after DetectDuplicates on the same vector, whose identities may by now be filled.
  out.near_duplicate_groups = NearDuplicateSuggestionGroups(files);
  return out;
}

}  // namespace nuvra::core
