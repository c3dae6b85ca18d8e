/*
 * Runs one indexing job from start to end. It loads the location, builds and authenticates its
 * provider, records SSH reachability, and ends early for an unmounted drive. It then opens the job
 * row, builds and filters candidates, loads the existing rows, schedules the files, flushes,
 * drains and closes the vector stage, removes stale files after a full scan and writes the
 * completed row. Failures before the job row exists return plainly. Failures after it go through
 * FailJob, which marks the job and the location as failed. PoolSizeFor and JournalDirFor derive
 * the pool size and the journal folder.
 */
#include "core/indexing/job/index_jobs.h"

#include <fmt/format.h>

#include <algorithm>
#include <thread>
#include <unordered_set>

#include "core/app.h"
#include "core/auth/auth.h"
#include "core/indexing/job/job_state.h"
#include "core/system_logs.h"
#include "db/helpers.h"
#include "filetype/file_type.h"
#include "filetype/hidden_files.h"
#include "helpers/process_role.h"
#include "helpers/resource_budget.h"
#include "jsonobj/writer.h"

namespace nuvra::core::indexing {

namespace {

// Computed once, on the first call. hardware_concurrency gives 0 when it cannot tell, and max
// turns that into 1.
int ProcessorsAtStart() {
  static const int n = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  return n;
}

// Builds {"errors":[{"filename":…,"message":…},…]} in the order of the entries.
std::string ErrorLogJSON(const std::vector<std::pair<std::string, std::string>>& entries) {
  jsonobj::Writer w;
  w.BeginObject().Key("errors").BeginArray();
  for (const auto& [filename, message] : entries) {
    w.BeginObject().Key("filename").String(filename).Key("message").String(message).EndObject();
  }
  w.EndArray().EndObject();
  return w.Take();
}

// The budget whose speed the file threads' priority follows: only the
// worker's, with the budget on.
helpers::ResourceBudget* PriorityBudget(bool use_process_gates) {
  // nullptr when the gates are off, when the process is not the indexing worker, or when the
  // budget is disabled. FileWorkers then keeps its threads at their starting priority.
  if (!use_process_gates || !helpers::IsIndexingWorker()) return nullptr;
  helpers::ResourceBudget& budget = helpers::ProcessBudget();
  return budget.Enabled() ? &budget : nullptr;
}

}  // namespace

// For example, with 8 processors a local folder gets min(7, 14) = 7 and other kinds get min(7, 4)
// = 4. With 1 processor, min(0, cap) = 0 is raised to 1.
int PoolSizeFor(std::string_view kind, int processors) {
  if (kind == storage::kKindSSH) return 1;
  const int cap = kind == storage::kKindLocal ? 14 : 4;
  return std::max(1, std::min(processors - 1, cap));
}

// An empty path or an in-memory database gives an empty path. Otherwise "/data/app.db" becomes
// "/data/app.db.indexing-journal".
std::filesystem::path JournalDirFor(const std::string& database_path) {
  if (database_path.empty() || database_path == ":memory:") return {};
  return std::filesystem::path(database_path + ".indexing-journal");
}

IndexJobs::IndexJobs(App* app, JobSeams seams) : IndexJobs(app, std::move(seams), Options{}) {}

// journal_ and memory_ read the options_ member, not the moved-from parameter. That works because
// options_ is declared, and so initialized, before them.
IndexJobs::IndexJobs(App* app, JobSeams seams, Options options)
    : app_(app),
      seams_(std::move(seams)),
      options_(std::move(options)),
      extractor_(extract::NewPipeline()),
      commits_(app->db),
      journal_(options_.journal_dir.empty() ? JournalDirFor(app->db.Path()) : options_.journal_dir),
      memory_(options_.memory != nullptr ? options_.memory : &ProcessMemoryBudget()),
      workers_(std::make_unique<FileWorkers>(PriorityBudget(options_.use_process_gates))) {}

IndexJobs::~IndexJobs() = default;

// Only not-found is rewritten into the entity message; any other query error is passed through
// unchanged.
Result<db::StorageLocation> IndexJobs::GetLocation(const base::Context& ctx, const std::string& location_id) const {
  auto row = app_->db.QueryRow(
      ctx, fmt::format("SELECT {} FROM \"storage_locations\" WHERE \"id\" = ?", db::kStorageLocationColumns),
      {location_id});
  if (!row) {
    if (db::IsNotFound(row.error())) {
      return Fail(Error::NotFound(fmt::format(
          "Could not find any entity of type \"StorageLocation\" matching: {{\"id\":\"{}\"}}", location_id)));
    }
    return Fail(row.error());
  }
  return db::ScanStorageLocation(*row);
}

std::vector<Candidate> IndexJobs::FilterByEnabledCategories(const std::optional<db::User>& owner,
                                                            std::vector<Candidate> candidates) const {
  std::optional<std::vector<std::string>> enabled;
  // An empty list is the user's own choice and keeps nothing; a stored
  // value that does not decode is damage, not a choice, and must not empty
  // the catalogue: it counts as every category.
  if (owner && !owner->enabled_categories.IsNull()) enabled = owner->EnabledCategoryList();
  std::vector<Candidate> kept;
  kept.reserve(candidates.size());
  // Hidden system files are dropped whatever the owner chose. With no owner, or a null stored
  // value, enabled stays unset and every category passes.
  for (Candidate& c : candidates) {
    if (filetype::IsHiddenSystemFile(c.filename)) continue;
    if (enabled) {
      std::string_view category = filetype::Category(filetype::Detect(c.filename, c.mime_type));
      if (std::find(enabled->begin(), enabled->end(), category) == enabled->end()) continue;
    }
    kept.push_back(std::move(c));
  }
  return kept;
}

// Keyed by storage_file_id; if two rows share an id, the later one scanned wins. Any scan failure
// aborts the whole load and returns its error.
Result<ExistingFiles> IndexJobs::LoadExistingFiles(const base::Context& ctx, const std::string& location_id) const {
  ExistingFiles out;
  Status st = app_->db.QueryEach(
      ctx, fmt::format("SELECT {} FROM \"indexed_files\" WHERE \"storage_location_id\" = ?", db::kIndexedFileColumns),
      {location_id}, [&](const db::Row& row) -> Status {
        auto f = db::ScanIndexedFile(row);
        if (!f) return Fail(f.error());
        std::string key = f->storage_file_id;
        out.insert_or_assign(std::move(key), std::move(*f));
        return {};
      });
  if (!st) return Fail(st.error());
  return out;
}

// Uses the background context so the failure is recorded even after the job's own context was
// cancelled. The errors are copied under the lock, and the job-level error is appended under the
// filename "*". Database failures here are ignored, and the given error is returned so callers can
// pass it straight on.
Status IndexJobs::FailJob(Job& job, const Error& err) {
  const base::Context bg = base::Context::Background();
  log_.Error("Indexing job failed for location {}: {}", job.location.id, err.message());
  std::vector<std::pair<std::string, std::string>> entries;
  {
    std::lock_guard<std::mutex> g(job.mu);
    entries = job.errors;
  }
  entries.emplace_back("*", err.message());
  (void)app_->db.Exec(bg,
                      "UPDATE \"indexing_jobs\" SET \"status\" = 'failed', \"error_log\" = jsonb(?), "
                      "\"completed_at\" = ? WHERE \"id\" = ?",
                      {ErrorLogJSON(entries), db::Now(), job.job_id});
  (void)app_->db.Exec(bg,
                      "UPDATE \"storage_locations\" SET \"status\" = 'error', \"updated_at\" = datetime('now') "
                      "WHERE \"id\" = ?",
                      {job.location.id});
  SystemLogs::LogContext context{{"storageLocationId", jsonobj::Value::String(job.location.id)},
                                 {"provider", jsonobj::Value::String(job.location.provider)}};
  app_->system_logs->Log(bg, job.location.user_id, "error", "indexing",
                         fmt::format("Indexing failed for {}: {}", job.location.provider_account_id, err.message()),
                         context);
  return Fail(err);
}

Result<IndexingResult> IndexJobs::IndexStorageLocation(const base::Context& ctx, const std::string& location_id,
                                                       const std::string& mode,
                                                       const std::vector<std::string>& file_paths,
                                                       const IndexOptions& options) {
  // 1-4: the location, its provider and credentials.
  auto location = GetLocation(ctx, location_id);
  if (!location) return Fail(location.error());
  // No job row exists yet, so an unknown provider only returns an error.
  auto provider = seams_.new_provider(location->provider, app_->ProviderDeps());
  if (!provider) return Fail(Error(fmt::format("Unknown storage provider: {}", location->provider)));
  if (seams_.attach_token_renewal) seams_.attach_token_renewal(**provider, *location);
  auto credentials = seams_.credentials_for(ctx, *location);
  if (!credentials) return Fail(credentials.error());
  const bool ssh = location->provider == storage::kKindSSH;
  // For SSH, a failed authentication records ssh_reachable = 0 before returning, and a success
  // records 1.
  if (auto st = (*provider)->Authenticate(ctx, *credentials); !st) {
    if (ssh) {
      (void)app_->db.Exec(ctx,
                          "UPDATE \"storage_locations\" SET \"ssh_reachable\" = 0, \"ssh_last_checked_at\" = ?, "
                          "\"updated_at\" = datetime('now') WHERE \"id\" = ?",
                          {db::Now(), location_id});
    }
    return Fail(st.error());
  }
  if (ssh) {
    (void)app_->db.Exec(ctx,
                        "UPDATE \"storage_locations\" SET \"ssh_reachable\" = 1, \"ssh_last_checked_at\" = ?, "
                        "\"updated_at\" = datetime('now') WHERE \"id\" = ?",
                        {db::Now(), location_id});
  }

  // 5: a removable drive that is not mounted ends the task without a job.
  if (!seams_.is_local_root_available(location->provider, location->provider_account_id, location->volume_uuid.S)) {
    // The offline flag is written only for a location with a volume UUID whose online state is
    // unknown or true, so a drive already marked offline is not written again.
    if (!location->volume_uuid.S.empty() && (!location->volume_online.Valid || location->volume_online.B)) {
      (void)app_->db.Exec(ctx,
                          "UPDATE \"storage_locations\" SET \"volume_online\" = 0, \"updated_at\" = datetime('now') "
                          "WHERE \"id\" = ?",
                          {location_id});
    }
    log_.Log("Skipping {} index for {}: drive not connected", mode, location->provider_account_id);
    // An empty result with no job row.
    return IndexingResult{};
  }

  // 6: the owner.
  std::optional<db::User> owner;
  // A failed or empty user lookup is not fatal; the job runs without an owner, so no category
  // filter applies and context_enabled stays false.
  if (auto u = app_->auth->FindUser(ctx, location->user_id); u && *u) owner = **u;

  // 7: the job row.
  Job job;
  job.ctx = ctx;
  job.location = *location;
  job.options = options;
  job.context_enabled = owner && owner->context_enabled.Valid && owner->context_enabled.B;
  // Options::processors, when positive, replaces the machine's count.
  job.pool_size = PoolSizeFor(location->provider, options_.processors > 0 ? options_.processors : ProcessorsAtStart());
  job.job_id = db::NewID();
  // Any mode other than "full" is recorded as "incremental".
  auto opened = app_->db.Exec(ctx,
                              "INSERT INTO \"indexing_jobs\" (\"id\", \"storage_location_id\", \"job_type\", "
                              "\"status\", \"started_at\") VALUES (?, ?, ?, 'processing', ?)",
                              {job.job_id, location_id, mode == "full" ? "full_index" : "incremental", db::Now()});
  // The row was not created, so there is nothing to mark as failed.
  if (!opened) return Fail(opened.error());

  // 9-10: the candidates.
  std::vector<Candidate> candidates;
  std::vector<std::string> unseen;
  if (mode == "full") {
    auto scan = BuildFullScanCandidates(ctx, **provider, *location, job.job_id);
    // From here on the job row exists, so every early exit goes through FailJob.
    if (!scan) return Fail(FailJob(job, scan.error()).error());
    candidates = std::move(scan->candidates);
    unseen = std::move(scan->unseen);
  } else {
    auto inc = BuildIncrementalCandidates(ctx, **provider, *location, file_paths);
    if (!inc) return Fail(FailJob(job, inc.error()).error());
    candidates = std::move(*inc);
  }
  if (ctx.Done()) return Fail(FailJob(job, ctx.Err()).error());
  candidates = FilterByEnabledCategories(owner, std::move(candidates));
  // Counted after filtering, so hidden files and files in disabled categories are not in
  // total_files.
  job.total = static_cast<int64_t>(candidates.size());
  (void)app_->db.Exec(ctx,
                      "UPDATE \"indexing_jobs\" SET \"total_files\" = ?, \"processing_started_at\" = ? WHERE \"id\" = ?",
                      {job.total, db::Now(), job.job_id});

  // 12-13: what the location holds, and the vector stage.
  auto existing = LoadExistingFiles(ctx, location_id);
  if (!existing) return Fail(FailJob(job, existing.error()).error());
  job.existing = std::move(*existing);
  // The stage may be null; each later use checks for it first.
  job.stage = seams_.new_vector_sink(ctx);

  // 14-16: run every candidate, then the last flush.
  if (!Schedule(job, candidates)) {
    if (job.stage) job.stage->Close();
    return Fail(FailJob(job, ctx.Err()).error());
  }
  // The order matters. Flush sends the last documents (fewer than 200), DrainWrites waits for the
  // engine within write_wait, the stage is then closed, and a forced progress write puts the final
  // counts in the row.
  Flush(job);
  DrainWrites(job);
  if (job.stage) job.stage->Close();
  ProgressWrite(job, true);

  // 18: a full scan removes what it did not see.
  if (mode == "full") RemoveStaleFiles(job, candidates, unseen);

  // 19-21: completion.
  IndexingResult result;
  // Stays empty when no file failed.
  std::string error_log;
  {
    std::lock_guard<std::mutex> g(job.mu);
    result = IndexingResult{job.job_id, job.total, job.processed, job.failed};
    // An empty error_log makes the CASE in the update keep the row's existing error_log rather
    // than overwrite it.
    if (job.failed > 0) error_log = ErrorLogJSON(job.errors);
  }
  // Every file worker finished in Schedule, so the counters read in the update below no longer
  // change. The background context records completion even if the job's context ended after
  // scheduling.
  const base::Context bg = base::Context::Background();
  (void)app_->db.Exec(bg,
                      "UPDATE \"indexing_jobs\" SET \"status\" = 'completed', \"total_files\" = ?, "
                      "\"processed_files\" = ?, \"failed_files\" = ?, \"changed_files\" = ?, \"completed_at\" = ?, "
                      "\"error_log\" = CASE WHEN ? = '' THEN \"error_log\" ELSE jsonb(?) END WHERE \"id\" = ?",
                      {job.total, job.processed, job.failed, job.changed, db::Now(), error_log, error_log, job.job_id});
  (void)app_->db.Exec(bg,
                      "UPDATE \"storage_locations\" SET \"last_indexed_at\" = ?, \"status\" = 'active', "
                      "\"updated_at\" = datetime('now') WHERE \"id\" = ?",
                      {db::Now(), location_id});
  // Mirrors the counts written to the job row, without the changed count.
  return result;
}

}  // namespace nuvra::core::indexing
