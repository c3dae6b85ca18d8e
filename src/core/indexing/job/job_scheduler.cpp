// The job's scheduler and file workers: candidates start under the resource
// budget and the load gate (heavy files on at most half the slots while light
// ones remain), unchanged files are skipped, the rest are catalogued; search
// documents are flushed 200 at a time and progress reaches the job row every
// 20 files or after a second.
#include <fmt/format.h>

#include <cmath>

#include "core/app.h"
#include "core/indexing/job/job_state.h"
#include "core/indexing/job/phase_timer.h"
#include "filetype/file_type.h"
#include "helpers/resource_budget.h"
#include "helpers/system_headroom.h"
#include "jsonobj/object.h"
#include "storage/js_time.h"

namespace nuvra::core::indexing {

namespace {

bool IsHeavy(std::string_view file_type) {
  static constexpr std::string_view kHeavy[] = {"pdf", "stl", "3mf", "obj", "image", "video", "iges", "step"};
  for (std::string_view h : kHeavy) {
    if (h == file_type) return true;
  }
  return false;
}

constexpr auto kSlotWait = std::chrono::milliseconds(250);
constexpr auto kTimingLineGap = std::chrono::seconds(2);

}  // namespace

bool IndexJobs::Schedule(Job& job, std::vector<Candidate>& candidates) {
  std::deque<Candidate*> heavy, light;
  for (Candidate& c : candidates) {
    (IsHeavy(filetype::Detect(c.filename, c.mime_type)) ? heavy : light).push_back(&c);
  }
  workers_->Reserve(job.pool_size);
  commits_.Start();
  // The watch of the job's index writes is made here, on the job's thread, so
  // its polling thread never inherits a file thread's idle class.
  if (seams_.new_task_watch) {
    std::lock_guard<std::mutex> g(job.mu);
    if (!job.writes) job.writes = seams_.new_task_watch(job.ctx);
  }
  // The files already started finish before the job goes on.
  auto wait_in_flight = [&job] {
    std::unique_lock<std::mutex> lock(job.mu);
    job.wake.wait(lock, [&job] { return job.in_flight == 0; });
  };

  helpers::ResourceBudget& budget = helpers::ProcessBudget();
  helpers::SystemHeadroom& headroom = helpers::ProcessHeadroom();
  while (!heavy.empty() || !light.empty()) {
    if (job.ctx.Done()) {
      wait_in_flight();
      return false;
    }
    if (options_.use_process_gates) {
      budget.Wait(job.ctx);
      auto paused = headroom.WaitForRoom(job.ctx);
      if (paused > helpers::SystemHeadroom::Clock::duration::zero()) {
        log_.Log("Paused indexing for {} s while other apps were using {}% of the CPU",
                 std::llround(std::chrono::duration<double>(paused).count()),
                 std::llround(headroom.PauseLoad() * 100));
      }
    }
    bool taken = false;
    while (!taken) {
      std::unique_lock<std::mutex> lock(job.mu);
      int allowed = job.pool_size;
      if (options_.use_process_gates) {
        int b = budget.Concurrency(job.pool_size);
        allowed = headroom.Concurrency(b);
      }
      allowed = std::max(1, std::min(allowed, job.pool_size));
      if (TimingOn() && Job::Clock::now() - job.last_timing_line > kTimingLineGap) {
        job.last_timing_line = Job::Clock::now();
        log_.Log("timing pool allowed={} budget={} inFlight={} slow={}", allowed,
                 options_.use_process_gates ? budget.Concurrency(job.pool_size) : job.pool_size, job.in_flight,
                 job.heavy_in_flight);
      }
      if (job.in_flight < allowed) {
        Candidate* next = nullptr;
        bool is_heavy = false;
        if (heavy.empty() || (job.heavy_in_flight >= std::max(1, allowed / 2) && !light.empty())) {
          next = light.front();
          light.pop_front();
        } else {
          next = heavy.front();
          heavy.pop_front();
          is_heavy = true;
        }
        ++job.in_flight;
        if (is_heavy) ++job.heavy_in_flight;
        taken = true;
        lock.unlock();
        workers_->Post([this, &job, next, is_heavy] { RunFile(job, *next, is_heavy); });
        break;
      }
      job.ctx.Wait(lock, job.wake, [&job] { return job.wakeups > 0; }, kSlotWait);
      if (job.wakeups > 0) --job.wakeups;
      if (job.ctx.Done()) break;
    }
  }
  // Every candidate started: wait for the last to finish.
  wait_in_flight();
  return true;
}

void IndexJobs::RunFile(Job& job, Candidate& c, bool heavy) {
  try {
    HandleFile(job, c);
  } catch (const std::exception& e) {
    {
      std::lock_guard<std::mutex> g(job.mu);
      ++job.failed;
      job.errors.emplace_back(c.filename, e.what());
    }
    log_.Warn("Failed to index {}: {}", c.filename, e.what());
    log_.Error("panic while indexing {}: {}", c.filename, e.what());
  }
  // Notified under the lock: once in_flight reaches 0 the job may end and
  // its state go, so nothing here may touch it after the lock is released.
  std::lock_guard<std::mutex> g(job.mu);
  --job.in_flight;
  if (heavy) --job.heavy_in_flight;
  if (job.wakeups < job.pool_size) ++job.wakeups;
  job.wake.notify_all();
}

void IndexJobs::HandleFile(Job& job, Candidate& c) {
  auto it = job.existing.find(c.storage_file_id);
  const db::IndexedFile* existing = it == job.existing.end() ? nullptr : &it->second;
  auto report = [&] {
    if (job.options.OnProgress) {
      int64_t done, total;
      {
        std::lock_guard<std::mutex> g(job.mu);
        done = job.processed + job.failed;
        total = job.total;
      }
      job.options.OnProgress(done, total);
    }
    ProgressWrite(job, false);
  };

  auto fail = [&](const std::string& message) {
    {
      std::lock_guard<std::mutex> g(job.mu);
      ++job.failed;
      job.errors.emplace_back(c.filename, message);
    }
    log_.Warn("Failed to index {}: {}", c.filename, message);
    if (job.options.OnFileError) job.options.OnFileError(c.filename, message);
    report();
  };

  const std::string_view file_type = filetype::Detect(c.filename, c.mime_type);
  const bool may_skip = !job.options.Force && existing != nullptr && existing->file_type == file_type;
  // A candidate whose hash was left to its file worker is read now, once:
  // the hash of these bytes tells whether it changed, and the same bytes
  // are indexed when it did.
  std::optional<FileContent> read;
  if (may_skip && c.content_hash.empty()) {
    auto got = ReadCandidate(job.ctx, c, file_type);
    if (!got) return fail(got.error().message());
    read = std::move(*got);
  }
  if (may_skip && existing->content_hash == c.content_hash) {
    log_.Debug("Unchanged, skipping: {}", c.filename);
    if (!c.web_url.empty()) RefreshLinks(*existing, c);
    {
      std::lock_guard<std::mutex> g(job.mu);
      ++job.processed;
    }
    report();
    return;
  }

  const int64_t mtime_ms = c.HasModifiedTime() ? storage::UnixMilli(c.modified_time) : 0;
  const bool name_only = journal_.Quarantined(job.location.id, c.storage_file_id, c.size, mtime_ms);
  Result<Processed> result = Fail(Error("not processed"));
  {
    // The entry closes however processing ends, a thrown error included:
    // only a file in flight when the process dies stays in the journal.
    std::optional<CrashJournal::Attempt> attempt;
    if (!name_only) attempt.emplace(journal_, job.location.id, c.storage_file_id, c.size, mtime_ms);
    result = ProcessCandidate(job.ctx, job.location, c, existing, job.context_enabled, name_only,
                              read ? &*read : nullptr);
  }
  if (!result) return fail(result.error().message());

  bool flush = false;
  {
    std::lock_guard<std::mutex> g(job.mu);
    if (!result->text.empty()) {
      const jsonobj::Value* id = result->document.Find("id");
      job.vectors.push_back(VectorItem{id != nullptr ? id->string_value() : std::string(), std::move(result->text)});
    }
    job.documents.push_back(std::move(result->document));
    if (name_only) {
      // Catalogued by name, but listed so the user sees why it has no content.
      ++job.failed;
      job.errors.emplace_back(c.filename,
                              "The indexing worker stopped twice while reading this file; it is catalogued by "
                              "its name only until it changes");
    } else {
      ++job.processed;
    }
    ++job.changed;
    flush = job.documents.size() >= kDocumentFlushSize;
  }
  if (flush) Flush(job);
  report();
}

void IndexJobs::RefreshLinks(const db::IndexedFile& row, const Candidate& c) {
  jsonobj::Object meta = jsonobj::Object::MustParse(row.metadata.bytes());
  auto [web, has_web] = meta.String("oneDriveWebUrl");
  auto [folder, has_folder] = meta.String("oneDriveFolderWebUrl");
  const bool web_changed = !has_web || web != c.web_url;
  const bool folder_changed = !c.folder_web_url.empty() && (!has_folder || folder != c.folder_web_url);
  if (!web_changed && !folder_changed) return;
  meta.Set("oneDriveWebUrl", c.web_url);
  if (!c.folder_web_url.empty()) meta.Set("oneDriveFolderWebUrl", c.folder_web_url);
  (void)app_->db.Exec(base::Context::Background(),
                      "UPDATE \"indexed_files\" SET \"metadata\" = jsonb(?), \"updated_at\" = datetime('now') "
                      "WHERE \"id\" = ?",
                      {meta.Bytes(), row.id});
}

void IndexJobs::ProgressWrite(Job& job, bool force) {
  int64_t processed, failed, changed;
  {
    std::lock_guard<std::mutex> g(job.mu);
    ++job.progress_count;
    const auto now = Job::Clock::now();
    if (!force && job.progress_count < kProgressEvery && now - job.last_progress < std::chrono::seconds(1)) return;
    job.progress_count = 0;
    job.last_progress = now;
    processed = job.processed;
    failed = job.failed;
    changed = job.changed;
  }
  (void)app_->db.Exec(base::Context::Background(),
                      "UPDATE \"indexing_jobs\" SET \"processed_files\" = ?, \"failed_files\" = ?, "
                      "\"changed_files\" = ? WHERE \"id\" = ?",
                      {processed, failed, changed, job.job_id});
}

}  // namespace nuvra::core::indexing
