// The task worker of the engine: it takes the enqueued tasks strictly in
// order, applies consecutive document tasks of one index as one batch in one
// transaction, records their end, and merges word-index segments when idle.
#include <algorithm>
#include <chrono>
#include <future>

#include "searchd/engine.h"
#include "searchd/task_runner.h"

namespace nuvra::searchd {

namespace {

// Finished tasks kept for GET /tasks/{uid}.
constexpr int64_t kMaxKeptTasks = 1'000'000;

}  // namespace

void Engine::WorkerLoop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    bool ran = false;
    try {
      ran = RunNextTask();
    } catch (const std::exception& e) {
      log_.Error("Task processing stopped by an unexpected fault: {}", e.what());
    }
    if (ran) continue;
    if (MergeIdle()) {
      // Merging is background work: leave room for searches between steps.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    // Nothing to apply or merge until a task is enqueued (every enqueue and
    // Stop notify under queue_mu_), so an idle server does not wake at all.
    std::unique_lock<std::mutex> lock(queue_mu_);
    queue_cv_.wait(lock, [&] { return pending_ > 0 || stop.stop_requested(); });
  }
}

bool Engine::MergeIdle() {
  if (!Idle()) return false;
  std::vector<IndexTables> tables;
  {
    std::shared_lock<std::shared_mutex> lock(state_mu_);
    for (const auto& [uid, s] : indexes_) {
      if (merge_done_.count(uid) == 0) tables.push_back(s->tables);
    }
  }
  if (tables.empty()) return false;
  std::lock_guard<std::mutex> g(store_->write_mutex());
  auto did = store_->MergeStep(tables.front());
  std::shared_lock<std::shared_mutex> lock(state_mu_);
  for (const auto& [uid, s] : indexes_) {
    if (s->tables.num == tables.front().num && (!did || !*did)) merge_done_.insert(uid);
  }
  return true;
}

namespace {

bool Batchable(const TaskRecord& t) { return t.type == task_type::kDocuments || t.type == task_type::kDeletion; }

// Most tasks, and most payload bytes, applied in one transaction.
constexpr size_t kMaxBatchTasks = 32;
constexpr size_t kMaxBatchBytes = 64u << 20;

}  // namespace

bool Engine::RunNextTask() {
  // The next tasks: the first enqueued one, and after it the consecutive
  // document tasks of the same index, applied together as Meilisearch
  // batches them (one transaction, one commit).
  std::vector<TaskRecord> tasks;
  std::vector<std::string> payloads;
  {
    std::lock_guard<std::mutex> g(store_->tasks_mutex());
    auto next = store_->tasks().Cached(
        "SELECT uid, coalesce(index_uid, ''), type, coalesce(details, ''), coalesce(options, ''), payload, enqueued_at,"
        " payload_file FROM tasks WHERE status='enqueued' ORDER BY uid LIMIT ?1");
    if (!next) {
      log_.Error("Cannot read the task queue: {}", next.error().message());
      return false;
    }
    Stmt& s = **next;
    s.Bind(1, static_cast<int64_t>(single_steps_ > 0 ? 1 : kMaxBatchTasks));
    size_t bytes = 0;
    for (;;) {
      auto row = s.Step();
      if (!row || !*row) break;
      TaskRecord task;
      task.uid = s.Int(0);
      task.index_uid = std::string(s.Text(1));
      task.type = std::string(s.Text(2));
      task.details = std::string(s.Text(3));
      task.options = std::string(s.Text(4));
      task.enqueued_at = std::string(s.Text(6));
      if (!tasks.empty() &&
          (!Batchable(tasks.front()) || !Batchable(task) || task.index_uid != tasks.front().index_uid ||
           bytes >= kMaxBatchBytes)) {
        break;
      }
      std::string payload(s.Blob(5));
      if (s.Int(7) != 0) {
        auto data = store_->ReadPayload(task.uid);
        if (data) {
          payload = std::move(*data);
        } else {
          log_.Error("{}", data.error().message());
        }
      }
      bytes += payload.size();
      payloads.push_back(std::move(payload));
      tasks.push_back(std::move(task));
    }
    s.Reset();
  }
  if (tasks.empty()) return false;
  if (single_steps_ > 0) --single_steps_;
  processing_ = tasks.front().uid;
  processing_last_ = tasks.back().uid;
  merge_done_.clear();  // writes leave segments to merge
  const auto started = std::chrono::system_clock::now();
  const auto t0 = std::chrono::steady_clock::now();

  // The index change commits first; the tasks are marked after it. A crash
  // in between leaves them enqueued and they run again at the next start,
  // which every task type tolerates.
  // The documents of the batch's document tasks are read ahead on the
  // indexing threads (when the index and its primary key are known): the
  // first task's at once, the others' while the first one is written.
  std::vector<std::vector<PreparedDocument>> first_prepared, rest_prepared;
  std::future<std::vector<std::vector<PreparedDocument>>> rest_future;
  std::vector<std::vector<PreparedDocument>*> prepared_for(tasks.size(), nullptr);
  std::vector<size_t> rest_tasks;
  if (auto it = indexes_.find(tasks.front().index_uid); it != indexes_.end() && !it->second->primary_key.empty()) {
    std::vector<size_t> which;
    for (size_t i = 0; i < tasks.size(); ++i) {
      if (tasks[i].type == task_type::kDocuments) which.push_back(i);
    }
    if (!which.empty()) {
      first_prepared = PrepareDocumentTasks({&payloads[which[0]]}, it->first, it->second->primary_key,
                                            it->second->settings, indexing_threads_);
      prepared_for[which[0]] = &first_prepared[0];
      std::vector<const std::string*> rest;
      for (size_t k = 1; k < which.size(); ++k) {
        rest.push_back(&payloads[which[k]]);
        rest_tasks.push_back(which[k]);
      }
      if (!rest.empty()) {
        rest_future = std::async(std::launch::async, PrepareDocumentTasks, rest, it->first,
                                 it->second->primary_key, it->second->settings, indexing_threads_);
      }
    }
  }
  auto prepared_of = [&](size_t i) -> std::vector<PreparedDocument>* {
    if (rest_future.valid() && std::find(rest_tasks.begin(), rest_tasks.end(), i) != rest_tasks.end()) {
      rest_prepared = rest_future.get();
      for (size_t k = 0; k < rest_tasks.size(); ++k) prepared_for[rest_tasks[k]] = &rest_prepared[k];
    }
    return prepared_for[i];
  };
  std::vector<TaskOutcome> outcomes;
  bool failed = false;
  {
    std::lock_guard<std::mutex> write_lock(store_->write_mutex());
    Db& db = store_->writer();
    bool began = static_cast<bool>(db.Exec("BEGIN IMMEDIATE"));
    BatchState batch;
    for (size_t i = 0; i < tasks.size(); ++i) {
      TaskOutcome outcome;
      if (!began) {
        outcome.error = ApiError::Internal("cannot begin a transaction: " + db.ErrorText());
      } else if (std::optional<ApiError> refused = task_check_ ? task_check_(tasks[i]) : std::nullopt) {
        outcome.error = std::move(refused);
      } else {
        try {
          TaskRunner runner(*store_, indexes_, tasks[i], payloads[i], indexing_threads_, &batch, prepared_of(i));
          outcome = runner.Run();
        } catch (const std::exception& e) {
          outcome.error = ApiError::Internal(std::string("unexpected fault: ") + e.what());
          outcome.apply = nullptr;
        }
      }
      failed = failed || outcome.error.has_value();
      outcomes.push_back(std::move(outcome));
      if (failed) break;
    }
    batch.terms.reset();
    if (rest_future.valid()) rest_future.wait();  // a failed batch may leave it unread
    if (!failed) {
      std::unique_lock<std::shared_mutex> state_lock(state_mu_);
      if (db.Exec("COMMIT")) {
        for (auto& o : outcomes) {
          if (o.apply) o.apply(indexes_);
        }
      } else {
        failed = true;
        outcomes.back().error = ApiError::Internal("commit failed: " + db.ErrorText());
      }
    }
    if (failed) {
      if (began) (void)db.Exec("ROLLBACK");
      db.ClearCache();
    }
  }
  if (failed && tasks.size() > 1) {
    // Nothing of the batch was kept: its tasks run again one at a time, so
    // only the faulty one fails.
    single_steps_ = static_cast<int>(tasks.size());
    processing_ = -1;
    return true;
  }
  const std::string started_at = Rfc3339(started);
  const std::string finished_at = Rfc3339(std::chrono::system_clock::now());
  const std::string duration = IsoDuration(std::chrono::steady_clock::now() - t0);
  {
    std::lock_guard<std::mutex> g(store_->tasks_mutex());
    Db& tdb = store_->tasks();
    (void)tdb.Exec("BEGIN IMMEDIATE");
    for (size_t i = 0; i < tasks.size(); ++i) {
      const TaskOutcome& o = outcomes[i];
      auto up = tdb.Cached(
          "UPDATE tasks SET status=?2, details=?3, error=?4, started_at=?5, finished_at=?6, duration=?7, payload=NULL"
          " WHERE uid=?1");
      Status r = up ? Status() : Status(Fail(up.error()));
      if (up) {
        Stmt& st = **up;
        st.Bind(1, tasks[i].uid).Bind(2, o.error ? "failed" : "succeeded");
        if (o.details.empty()) {
          st.BindNull(3);
        } else {
          st.Bind(3, o.details);
        }
        if (o.error) {
          st.Bind(4, o.error->ToJson());
        } else {
          st.BindNull(4);
        }
        st.Bind(5, started_at).Bind(6, finished_at).Bind(7, duration);
        r = st.Run();
      }
      if (!r) log_.Error("Cannot record the end of task {}: {}", tasks[i].uid, r.error().message());
    }
    // Like Meilisearch, keep at most about a million finished tasks: the
    // oldest go when the numbering passes a round hundred thousand.
    const int64_t last = tasks.back().uid;
    const bool crosses = last / 100000 != (tasks.front().uid - 1) / 100000;
    if (last >= kMaxKeptTasks && crosses) {
      auto prune = tdb.Cached("DELETE FROM tasks WHERE uid < ?1 AND status != 'enqueued'");
      if (prune) (void)(*prune)->Bind(1, last - kMaxKeptTasks).Run();
    }
    if (!tdb.Exec("COMMIT")) {
      log_.Error("Cannot record the end of tasks {} to {}: {}", tasks.front().uid, tasks.back().uid, tdb.ErrorText());
      (void)tdb.Exec("ROLLBACK");
    } else {
      for (const auto& t : tasks) store_->RemovePayload(t.uid);
    }
  }
  processing_ = -1;
  {
    std::lock_guard<std::mutex> g(queue_mu_);
    pending_ = std::max<int64_t>(0, pending_ - static_cast<int64_t>(tasks.size()));
  }
  queue_cv_.notify_all();
  return true;
}

}  // namespace nuvra::searchd
