// Candidate discovery: the files of a full scan (the provider's listing with
// the known files) and of an incremental job (each changed id looked up on
// its own), and the removal of changed files that turn out to be gone.
#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <unordered_set>

#include "core/app.h"
#include "core/indexing/job/index_jobs.h"
#include "core/system_logs.h"
#include "db/helpers.h"
#include "filetype/file_type.h"
#include "hashing/digest.h"
#include "hashing/file_hash.h"
#include "hashing/fingerprint.h"
#include "storage/errors.h"
#include "storage/js_time.h"

namespace nuvra::core::indexing {

namespace {

bool IsCloudWithPicks(const db::StorageLocation& location) {
  if (location.provider != storage::kKindGoogleDrive && location.provider != storage::kKindOneDrive) return false;
  auto scopes = location.Scopes();
  return scopes && !scopes->empty();
}

std::string RootForReads(const db::StorageLocation& location) {
  if (location.provider == storage::kKindSSH) return location.ssh_remote_path.S;
  if (location.provider == storage::kKindLocal) return location.provider_account_id;
  return {};
}

std::vector<std::string> ScanRoots(const db::StorageLocation& location) {
  if (location.provider == storage::kKindSSH) {
    if (!location.ssh_remote_path.Valid) return {};
    return {location.ssh_remote_path.S};
  }
  if (location.provider == storage::kKindLocal) return {location.provider_account_id};
  std::vector<std::string> roots;
  if (auto scopes = location.Scopes()) {
    for (const auto& s : *scopes) roots.push_back(s.id);
  }
  return roots;
}

std::function<Result<std::string>(std::string_view)> LocalHasher(const std::string& path) {
  return [path](std::string_view algorithm) { return hashing::File(algorithm, path); };
}

int64_t MillisOf(storage::Time t) { return storage::UnixMilli(t); }

}  // namespace

Candidate IndexJobs::ToCandidate(storage::Provider& provider, const db::StorageLocation& location,
                                 const std::string& root, const storage::File& file) const {
  Candidate c;
  c.storage_file_id = file.id;
  c.filename = file.name;
  c.mime_type = file.mime_type;
  c.size = file.size;
  c.modified_time = file.modified_time;
  c.content_hash = file.md5_checksum;
  c.web_url = file.web_url;
  c.folder_web_url = file.parent_web_url;
  c.cloud_placeholder = file.cloud_placeholder;
  if (!file.parents.empty()) c.parent_id = file.parents.front();
  storage::Provider* p = &provider;
  std::string id = file.id;
  c.get_content = [p, id, root](const base::Context& ctx) { return p->GetFileContent(ctx, id, root); };
  if (location.provider == storage::kKindLocal) {
    c.hash_content = LocalHasher(file.id);
    c.local_path = file.id;
  }
  return c;
}

Result<IndexJobs::FullScan> IndexJobs::BuildFullScanCandidates(const base::Context& ctx,
                                                               storage::Provider& provider,
                                                               const db::StorageLocation& location,
                                                               const std::string& job_id) {
  FullScan scan;
  if (location.provider == storage::kKindGoogleDrive && !IsCloudWithPicks(location)) return scan;

  auto existing = LoadExistingFiles(ctx, location.id);
  if (!existing) return Fail(existing.error());
  storage::ListOptions options;
  for (const auto& [id, row] : *existing) {
    if (!row.modified_at.Valid) continue;
    options.KnownFiles[id] = storage::KnownFile{row.file_size.Valid ? row.file_size.N : 0,
                                                row.modified_at.UnixMilli(), row.content_hash};
  }
  existing->clear();

  std::mutex skipped_mu;
  std::vector<std::pair<std::string, std::string>> skipped;
  options.OnSkip = [&](const std::string& path, const std::string& reason, storage::SkipKind kind) {
    std::lock_guard<std::mutex> g(skipped_mu);
    skipped.emplace_back(path, reason);
    if (kind == storage::SkipKind::kUnseen) scan.unseen.push_back(path);
  };
  int progress_calls = 0;
  db::DB database = app_->db;
  options.OnDiscoveryProgress = [&, database](int64_t found) {
    if (++progress_calls < kProgressEvery) return;
    progress_calls = 0;
    (void)database.Exec(ctx, "UPDATE \"indexing_jobs\" SET \"total_files\" = ? WHERE \"id\" = ?", {found, job_id});
  };
  options.DeferNewHashes = true;

  auto files = provider.ListFiles(ctx, ScanRoots(location), options);
  if (!files) return Fail(files.error());

  if (!skipped.empty()) {
    std::vector<std::string> first;
    jsonobj::Value all = jsonobj::Value::Array();
    for (size_t i = 0; i < skipped.size(); ++i) {
      if (i < 5) first.push_back(fmt::format("{} ({})", skipped[i].first, skipped[i].second));
      jsonobj::Value entry = jsonobj::Value::Object();
      entry.Set("path", jsonobj::Value::String(skipped[i].first));
      entry.Set("reason", jsonobj::Value::String(skipped[i].second));
      all.Push(std::move(entry));
    }
    std::string more = skipped.size() > 5 ? fmt::format(" and {} more", skipped.size() - 5) : std::string();
    SystemLogs::LogContext context{{"storageLocationId", jsonobj::Value::String(location.id)},
                                   {"skipped", std::move(all)}};
    app_->system_logs->Log(ctx, location.user_id, "warning", "indexing",
                           fmt::format("Skipped {} path(s) while indexing {}: {}{}", skipped.size(),
                                       location.provider_account_id, fmt::join(first, "; "), more),
                           context);
  }

  const std::string root = RootForReads(location);
  scan.candidates.reserve(files->size());
  for (const storage::File& f : *files) scan.candidates.push_back(ToCandidate(provider, location, root, f));
  return scan;
}

Result<std::vector<Candidate>> IndexJobs::BuildIncrementalCandidates(const base::Context& ctx,
                                                                     storage::Provider& provider,
                                                                     const db::StorageLocation& location,
                                                                     const std::vector<std::string>& ids) {
  std::optional<std::unordered_set<std::string>> scoped;
  if (IsCloudWithPicks(location)) {
    auto rows = app_->db.Query(ctx, "SELECT \"storage_file_id\" FROM \"indexed_files\" WHERE \"storage_location_id\" = ?",
                               {location.id});
    if (!rows) return Fail(rows.error());
    scoped.emplace();
    for (const auto& r : *rows) scoped->insert(r[0].bytes());
  }
  const std::string root = RootForReads(location);
  const bool local = location.provider == storage::kKindLocal;
  std::vector<Candidate> out;
  for (const std::string& id : ids) {
    if (ctx.Done()) break;
    if (scoped && !scoped->contains(id)) {
      log_.Log("Skipping change for {}: outside this location's scoped folder", id);
      continue;
    }
    auto meta = provider.GetFileMetadata(ctx, id);
    // Empty: the file worker reads the file whole and hashes those bytes,
    // so the file is read once and stored under the hash of what was
    // indexed. Only files it does not read whole are hashed here.
    Result<std::string> hash = Fail(Error("no metadata"));
    if (meta) {
      const int64_t mtime_ms = MillisOf(meta->ModifiedTime);
      const std::string_view type = filetype::Detect(meta->Name, meta->MimeType);
      const bool over_limit = meta->Size > kPlaceholderSize;
      if (meta->CloudPlaceholder) {
        hash = PlaceholderHashFor(location.id, id, *meta);
      } else if (local && over_limit) {
        hash = hashing::FingerprintLargeFile(id, meta->Size, mtime_ms);
      } else if (local && type == "video" && meta->Size > kBigVideoSize) {
        // Probed by path later; hashed from disk in pieces.
        hash = hashing::FileSized("md5", id, meta->Size);
      } else if (!local && over_limit) {
        // Catalogued unread, as in full scans: several GiB are never pulled
        // into memory just to hash them.
        hash = UnreadRemoteHash(location.id, id, *meta);
      } else {
        // Left to the file worker; a Docs document, which has no bytes of
        // its own, stays unread and catalogued from its metadata, as in
        // full scans.
        hash = std::string();
      }
    }
    if (!meta || !hash) {
      const Error& err = !meta ? meta.error() : hash.error();
      if (!local) {
        // A dropped connection, a refused permission or a rate limit says
        // nothing about the file: only the server's "no such file" removes it.
        if (storage::IsNotFound(err)) {
          log_.Log("Could not stat/read {} (likely deleted): Error: {}", id, err.message());
          RemoveByStorageID(ctx, location, id);
        } else {
          log_.Warn("Could not read {}, keeping it indexed: {}", id, err.message());
        }
        continue;
      }
      if (seams_.is_local_root_available(location.provider, location.provider_account_id, location.volume_uuid.S)) {
        log_.Log("Could not stat/read {} (likely deleted): Error: {}", id, err.message());
        RemoveByStorageID(ctx, location, id);
      } else {
        log_.Log("Could not read {}: its drive is no longer connected, keeping it indexed", id);
      }
      continue;
    }
    Candidate c;
    c.storage_file_id = id;
    c.filename = meta->Name;
    c.mime_type = meta->MimeType;
    c.size = meta->Size;
    c.modified_time = meta->ModifiedTime;
    c.content_hash = *hash;
    c.web_url = meta->WebURL;
    c.cloud_placeholder = meta->CloudPlaceholder;
    if (!meta->Parents.empty()) c.parent_id = meta->Parents.front();
    if (local) {
      c.hash_content = LocalHasher(id);
      c.local_path = id;
    }
    storage::Provider* p = &provider;
    c.get_content = [p, id, root](const base::Context& c_ctx) { return p->GetFileContent(c_ctx, id, root); };
    out.push_back(std::move(c));
  }
  return out;
}

std::string IndexJobs::UnreadRemoteHash(const std::string& location_id, const std::string& storage_file_id,
                                        const storage::FileMetadata& meta) const {
  // Stands for this id, size and time: the same unchanged file keeps its
  // hash, a changed one gets a new version, and the placeholder prefix keeps
  // it from ever passing for real content.
  storage::FileMetadata unread = meta;
  unread.PlaceholderHash =
      fmt::format("{}{}", storage::kPlaceholderHashPrefix,
                  hashing::MD5(fmt::format("{}\n{}\n{}", storage_file_id, meta.Size, MillisOf(meta.ModifiedTime))));
  return PlaceholderHashFor(location_id, storage_file_id, unread);
}

void IndexJobs::RemoveByStorageID(const base::Context& ctx, const db::StorageLocation& location,
                                  const std::string& storage_file_id) {
  std::vector<std::string> ids;
  auto rows = app_->db.Query(
      ctx, "SELECT \"id\" FROM \"indexed_files\" WHERE \"storage_location_id\" = ? AND \"storage_file_id\" = ?",
      {location.id, storage_file_id});
  if (rows) {
    for (const auto& r : *rows) ids.push_back(r[0].bytes());
  }
  if (ids.empty() && location.provider == storage::kKindLocal) {
    // A folder: every file below it. The prefix is compared as bytes, since
    // LIKE would let "%" and "_" in a folder name match other folders.
    std::string prefix = storage_file_id;
    if (!prefix.ends_with('/')) prefix += '/';
    auto under = app_->db.Query(ctx,
                                "SELECT \"id\" FROM \"indexed_files\" WHERE \"storage_location_id\" = ? AND "
                                "substr(CAST(\"storage_file_id\" AS BLOB), 1, ?) = CAST(? AS BLOB)",
                                {location.id, static_cast<int64_t>(prefix.size()), prefix});
    if (under) {
      for (const auto& r : *under) ids.push_back(r[0].bytes());
    }
  }
  for (const std::string& id : ids) {
    if (auto st = seams_.remove_indexed_file(ctx, id); !st) {
      log_.Warn("Failed to remove file {} from the search index: {}", id, st.error().message());
    }
  }
}

std::string IndexJobs::PlaceholderHashFor(const std::string& location_id, const std::string& storage_file_id,
                                          const storage::FileMetadata& meta) const {
  auto row = app_->db.QueryRow(base::Context::Background(),
                               "SELECT \"content_hash\", \"file_size\", \"modified_at\" FROM \"indexed_files\" "
                               "WHERE \"storage_location_id\" = ? AND \"storage_file_id\" = ?",
                               {location_id, storage_file_id});
  if (row) {
    std::string hash = (*row)[0].is_null() ? std::string() : (*row)[0].bytes();
    db::Int size;
    db::Time modified;
    if (size.Scan((*row)[1]) && modified.Scan((*row)[2]) && modified.Valid &&
        (size.Valid ? size.N : 0) == meta.Size &&
        modified.UnixMilli() / 1000 == MillisOf(meta.ModifiedTime) / 1000 && !storage::IsPlaceholderContentHash(hash)) {
      return hash;
    }
  }
  return meta.PlaceholderHash;
}

}  // namespace nuvra::core::indexing
