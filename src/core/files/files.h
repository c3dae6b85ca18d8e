// Files: the file catalogue, the front end's view of the user's indexed
// files. Serves "files.list", "files.get", "files.versions", "files.counts",
// "files.unknownExtensions", "files.excerpt", "files.content",
// "files.localSource", "files.officePreview", "files.reindex" and
// "files.updateMetadata" and "files.storageSuggestions", and gives other services the owner check
// (GetOwnedFile), the user's location ids, a location row and the data
// version.
//
// Every operation that names a file first checks that the file's location
// belongs to the caller; a missing file and another user's file both give
// 404 "File <id> not found" (a metadata edit validates its input first).
// Catalogue queries run without the request's cancellation: an abandoned
// request still completes them.
//
// Thread-safety: every operation may run on any request thread at once.
// The only state is the per-user counts and suggestions caches, guarded by a mutex held only
// around map look-ups and stores, never during queries, and the office
// previews' memory budget (thread-safe itself). One data-version
// reader (its own connection, not a pooled one) lives as long as the service.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "apperr/error.h"
#include "base/context.h"
#include "core/clock.h"
#include "core/files/file_records.h"
#include "core/files/guarded_delete.h"
#include "core/files/storage_suggestions.h"
#include "core/indexing/job/memory_budget.h"
#include "core/storage/storage_records.h"
#include "db/data_version.h"
#include "db/records.h"

namespace nuvra::core {

class App;
namespace auth {
struct AuthenticatedUser;
}

// The texts of "files.list", as they arrived (absent is empty).
struct ListQuery {
  std::string search{};          // substring of the file name, "%" and "_" literal
  std::string file_types{};      // comma list
  std::string location_ids{};    // comma list
  std::string limit{};           // integer text; default 50, at most 2000
  std::string offset{};          // integer text; default 0
  std::string modified_after{};  // a date text
  std::string file_ids{};        // comma list
};

class Files {
 public:
  static constexpr std::chrono::seconds kCountsTTL{60};
  static constexpr int64_t kDefaultPageSize = 50;
  static constexpr int64_t kMaxPageSize = 2000;
  // "files.content" serves files up to 300 MiB.
  static constexpr int64_t kMaxContentBytes = 314'572'800;
  // Office previews read files up to 50 MiB.
  static constexpr int64_t kMaxPreviewBytes = 52'428'800;
  // Office previews rendering at once hold at most this much: a file's bytes
  // and what its parts declare they expand to. One that needs more runs
  // alone.
  static constexpr int64_t kPreviewMemoryCap = int64_t{256} << 20;

  // Renders the bytes of an office package of one kind ("word", "excel" or
  // "powerpoint").
  using OfficeRenderer = std::function<Result<OfficePreview>(const std::string& bytes)>;

  // Uses app->db, app->storage, app->queue and app->indexing; opens the
  // data-version reader (a failure leaves it absent, see ReadDataVersion).
  explicit Files(App* app);
  Files(const Files&) = delete;
  Files& operator=(const Files&) = delete;

  // Set while the container is built or in tests, before any request.
  void SetClock(WallClock clock) { clock_ = std::move(clock); }
  // Installs the renderer of one office kind; a kind without one answers
  // "files.officePreview" with 503 "... not available yet".
  void SetOfficeRenderer(const std::string& kind, OfficeRenderer renderer) {
    renderers_[kind] = std::move(renderer);
  }
  // Changes the cap of the office previews' memory budget (tests).
  void SetPreviewMemoryCap(int64_t bytes) { preview_memory_cap_ = bytes; }
  // The office previews' memory budget, for diagnostics and tests.
  const indexing::MemoryBudget& preview_memory() const { return preview_memory_; }

  // ---- for other services ----

  // The ids of the user's locations in the table's order; empty when none.
  Result<std::vector<std::string>> OwnedLocationIDs(const std::string& user_id) const;
  // The file row when its location is the user's; 404 otherwise.
  Result<db::IndexedFile> GetOwnedFile(const auth::AuthenticatedUser& user, const std::string& file_id) const;
  // The location row, without an owner check. No row: the plain error
  // `Could not find any entity of type "StorageLocation" matching: {"id":"<id>"}`.
  Result<db::StorageLocation> Location(const std::string& location_id) const;
  // The database's data version as decimal text; when it cannot be read,
  // the current time in nanoseconds (a key built on it never matches).
  std::string ReadDataVersion() const;

  // ---- catalogue channels ----

  Result<ListResult> List(const auth::AuthenticatedUser& user, const ListQuery& query) const;
  // Cached per user for 60 s under a key of the data version, the write
  // counter and the local date.
  Result<FileCounts> Counts(const auth::AuthenticatedUser& user);
  // The four count queries behind the cache.
  Result<FileCounts> ComputeCounts(const auth::AuthenticatedUser& user) const;
  // How many times Counts has run the queries (diagnostics and tests).
  uint64_t CountsComputed() const { return counts_computed_.load(); }
  // Extensions of the user's files of type "unknown", most frequent first.
  Result<std::vector<ExtensionCount>> UnknownExtensions(const auth::AuthenticatedUser& user) const;
  // The file's versions, newest first.
  Result<std::vector<VersionJSON>> GetVersions(const auth::AuthenticatedUser& user, const std::string& file_id) const;

  // ---- per-file channels ----

  Result<Excerpt> GetExcerpt(const auth::AuthenticatedUser& user, const std::string& file_id) const;
  // The file's bytes through its location's provider. A file catalogued,
  // found on disk or read larger than kMaxContentBytes is refused with the
  // 400 of "files.content" (a local file is looked at before it is read).
  Result<FileContent> GetFileContent(const base::Context& ctx, const auth::AuthenticatedUser& user,
                                     const std::string& file_id) const;
  // The path of a regular file of a local location whose real path lies
  // inside the location's real folder; none in every other case.
  Result<std::optional<LocalSource>> GetLocalFileSource(const auth::AuthenticatedUser& user,
                                                        const std::string& file_id) const;
  // Queues a forced incremental scan of the one file.
  Result<TaskRef> ReindexFile(const auth::AuthenticatedUser& user, const std::string& file_id) const;
  // The HTML preview of the user's DOCX, XLSX or PPTX file, rendered while
  // the file's bytes and their declared expansion are reserved from the
  // previews' memory budget (waiting in line when they do not fit). While no
  // renderer of the file's kind is installed: 503 "The <kind> preview service
  // is not available yet." (after the owner, kind and size checks, before
  // anything is read), so a good file is never called damaged. A file
  // catalogued, found on disk or read larger than kMaxPreviewBytes is
  // refused with the preview's 400 "too large".
  Result<OfficePreview> GetOfficePreview(const base::Context& ctx, const auth::AuthenticatedUser& user,
                                         const std::string& file_id) const;
  // Validates, writes the edited metadata and replaces the file's search
  // document (its passage vectors kept); returns the row as written.
  Result<db::IndexedFile> UpdateMetadata(const base::Context& ctx, const auth::AuthenticatedUser& user,
                                         const std::string& file_id, const MetadataInput& input);

  // ---- storage suggestions ----

  static constexpr std::chrono::seconds kSuggestionsTTL{600};
  // Cached per user for 600 s under a key of the data version and the write
  // counter; concurrent callers with one key share one computation, and a
  // failed computation is not kept.
  Result<StorageSuggestions> FindStorageSuggestions(const auth::AuthenticatedUser& user);
  // The same answer as its JSON text, written once per computation: a
  // repeated request is a copy of the text, however many groups it holds.
  Result<std::shared_ptr<const std::string>> FindStorageSuggestionsJSON(const auth::AuthenticatedUser& user);
  // Reads the user's files (and their sketches while "chunk-dedup" is on)
  // and groups them.
  Result<StorageSuggestions> ComputeStorageSuggestions(const auth::AuthenticatedUser& user) const;
  // How many times FindStorageSuggestions has computed (diagnostics and tests).
  uint64_t SuggestionsComputed() const { return suggestions_computed_.load(); }

  // ---- guarded delete ----

  // Deletes the files through their providers (local files go to the
  // Trash), one after the other, refusing to delete every remaining copy of
  // a content unless one of its ids is in allow_all_copies. Copies are files
  // on storage: rows naming one file count once and rows whose file is gone
  // count not at all. One user's requests are judged and carried out one at
  // a time, so two requests can never each take one of the last two copies.
  Result<DeleteFilesResult> DeleteFiles(const base::Context& ctx, const auth::AuthenticatedUser& user,
                                        const std::vector<std::string>& file_ids,
                                        const std::vector<std::string>& allow_all_copies);

 private:
  struct CachedCounts {
    std::string key;
    std::chrono::system_clock::time_point at;
    FileCounts value;
  };

  std::string CountsKey() const;
  // The bytes of a catalogued file through its location's provider, refused
  // with `too_large` when a local file on disk, or the bytes read, are more
  // than `limit`: the catalogue's size may be old or missing.
  Result<std::string> ReadContent(const base::Context& ctx, const db::IndexedFile& file, int64_t limit,
                                  const Error& too_large) const;

  App* app_;
  WallClock clock_ = SystemClock();
  std::map<std::string, OfficeRenderer> renderers_;  // by office kind
  std::atomic<int64_t> preview_memory_cap_{kPreviewMemoryCap};
  mutable indexing::MemoryBudget preview_memory_{[this] { return preview_memory_cap_.load(); }};
  std::optional<db::DataVersionReader> data_version_;
  std::mutex mu_;
  std::map<std::string, CachedCounts> counts_;  // mu_
  std::atomic<uint64_t> counts_computed_{0};

  // A finished computation: its value or error, and the value's JSON text.
  struct SuggestionsAnswer {
    Result<StorageSuggestions> value;
    std::shared_ptr<const std::string> json;
  };
  struct CachedSuggestions {
    std::string key;
    std::chrono::system_clock::time_point at;
    std::shared_future<std::shared_ptr<const SuggestionsAnswer>> done;
  };
  std::shared_ptr<const SuggestionsAnswer> Suggestions(const auth::AuthenticatedUser& user);
  std::map<std::string, std::shared_ptr<CachedSuggestions>> suggestions_;  // mu_
  std::atomic<uint64_t> suggestions_computed_{0};

  // The ids among file_ids whose deletion would leave no copy of a content.
  Result<std::set<std::string>> FindLastCopyIDs(const auth::AuthenticatedUser& user,
                                                const std::vector<std::string>& file_ids,
                                                const std::set<std::string>& confirmed) const;
  // Deletes one file through its provider and removes it from the catalogue;
  // returns the provider kind.
  Result<std::string> DeleteOne(const base::Context& ctx, const auth::AuthenticatedUser& user,
                                const std::string& file_id);
  std::map<std::string, std::shared_ptr<std::mutex>> delete_locks_;  // mu_; one per user
};

// Splits at every "," and drops empty items; items are not trimmed.
std::vector<std::string> SplitCSV(std::string_view text);
// A backslash before every "%", "_" and backslash, for LIKE ... ESCAPE '\'.
std::string EscapeLike(std::string_view text);

}  // namespace nuvra::core
