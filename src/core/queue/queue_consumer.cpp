#include "core/queue/queue_consumer.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <exception>

#include <fmt/format.h>

#include "core/app.h"
#include "core/auth/active_user.h"
#include "core/queue/id_groups.h"
#include "core/queue/leftover_tasks.h"
#include "core/queue/worker_message.h"
#include "db/helpers.h"
#include "db/nullable.h"
#include "helpers/process_stats.h"
#include "helpers/resource_budget.h"
#include "httpclient/line_splitter.h"

namespace nuvra::core {

namespace {

constexpr size_t kReadBlock = 64 * 1024;

void ExitProcess() {
  std::fflush(nullptr);
  _exit(0);
}

}  // namespace

QueueConsumer::QueueConsumer(App* app, QueueConsumerOptions options)
    : app_(app),
      options_(std::move(options)),
      runner_(options_.runner ? *options_.runner : DefaultJobRunner(*app)),
      ctx_(app->ctx.WithCancel()) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) == 0) {
    wake_read_ = helpers::UniqueFd(fds[0]);
    wake_write_ = helpers::UniqueFd(fds[1]);
  }
}

QueueConsumer::~QueueConsumer() { Stop(); }

std::unique_ptr<QueueConsumer> StartQueueConsumer(App& app, QueueConsumerOptions options) {
  auto consumer = std::make_unique<QueueConsumer>(&app, std::move(options));
  consumer->Start();
  return consumer;
}

void QueueConsumer::Start() {
  sampler_ = std::thread([this] { SampleResources(); });
  if (runner_.warm) tasks_.Go(runner_.warm);

  FailInterruptedJobs(app_->db, ctx_, log_);
  std::vector<LeftoverTask> leftovers = CollapseDuplicateLeftovers(app_->db, ctx_, log_);
  if (!leftovers.empty()) log_.Log("Draining {} task(s) left over from a previous run", leftovers.size());
  for (LeftoverTask& t : leftovers) Accept(t.id, std::move(t.data));

  reader_ = std::thread([this] { ReadMessages(); });
  StartRunner();
}

void QueueConsumer::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  ctx_.Cancel();
  if (wake_write_.valid()) {
    char b = 1;
    (void)!::write(wake_write_.get(), &b, 1);
  }
  if (reader_.joinable()) reader_.join();
  if (sampler_.joinable()) sampler_.join();
  tasks_.Wait();
}

// ---- input ----

void QueueConsumer::ReadMessages() {
  httpclient::LineSplitter splitter(kWorkerInputLineLimit);
  auto on_line = [this](std::string_view line) {
    if (auto m = ParseWorkerMessage(line)) Handle(*m);
    return true;
  };
  std::string buf(kReadBlock, '\0');
  while (true) {
    pollfd fds[2] = {{options_.in_fd, POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
    int n = ::poll(fds, wake_read_.valid() ? 2 : 1, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || fds[1].revents != 0) return;  // Stop: the process is shutting down
    ssize_t got = ::read(options_.in_fd, buf.data(), buf.size());
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) {
      (void)splitter.Finish(on_line);
      break;
    }
    auto fed = splitter.Feed(std::string_view(buf.data(), static_cast<size_t>(got)), on_line);
    if (!fed) break;  // a line over the limit
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_) return;
  }
  log_.Log("Parent process closed the channel, exiting");
  if (options_.on_input_end) {
    options_.on_input_end();
  } else {
    ExitProcess();
  }
}

void QueueConsumer::Handle(const WorkerMessage& m) {
  if (m.type == kMsgJob && m.data) {
    Accept(m.task_id, *m.data);
    StartRunner();
  } else if (m.type == kMsgActivity && m.active) {
    helpers::ProcessBudget().SetAppActive(*m.active);
  }
}

void QueueConsumer::Accept(const std::string& task_id, IndexJobData data) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!seen_.insert(task_id).second) return;
  pending_.push_back(PendingItem{task_id, std::move(data)});
}

// ---- the runner ----

void QueueConsumer::StartRunner() {
  std::lock_guard<std::mutex> lock(mu_);
  if (draining_ || stopped_) return;
  draining_ = true;
  tasks_.Go([this] { Drain(); });
}

void QueueConsumer::Drain() {
  while (true) {
    std::optional<PendingItem> item;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // At shutdown the remaining tasks stay in the table for the next worker.
      if (!ctx_.Done()) item = TakeNextLocked();
      if (!item) {
        draining_ = false;
        break;
      }
    }
    if (BelongsToSignedOutAccount(*item)) continue;
    ProcessTask(*item);
  }
  // Hand the memory the finished jobs no longer use back to the system.
  malloc_trim(0);
}

std::optional<QueueConsumer::PendingItem> QueueConsumer::TakeNextLocked() {
  if (pending_.empty()) return std::nullopt;
  auto chosen = pending_.begin();
  if (pending_.size() > 1) {
    std::vector<std::string> ids;
    for (const PendingItem& p : pending_) {
      if (std::find(ids.begin(), ids.end(), p.data.location_id) == ids.end()) ids.push_back(p.data.location_id);
    }
    std::unordered_set<std::string> never = NeverIndexedLocked(ids);
    auto first_never = std::find_if(pending_.begin(), pending_.end(),
                                    [&never](const PendingItem& p) { return never.contains(p.data.location_id); });
    if (first_never != pending_.end()) chosen = first_never;
  }
  PendingItem item = std::move(*chosen);
  pending_.erase(chosen);
  return item;
}

std::unordered_set<std::string> QueueConsumer::NeverIndexedLocked(const std::vector<std::string>& location_ids) {
  std::unordered_set<std::string> never;
  for (const auto& group : IdGroups(location_ids)) {
    Status read = app_->db.QueryEach(
        ctx_,
        fmt::format("SELECT \"id\" FROM \"storage_locations\" WHERE \"last_indexed_at\" IS NULL AND \"id\" IN ({})",
                    db::Placeholders(static_cast<int>(group.size()))),
        db::Args(group), [&never](const db::Row& row) -> Status {
          std::string id;
          if (auto st = row.Scan(&id); !st) return st;
          never.insert(std::move(id));
          return {};
        });
    if (!read) {
      log_.Warn("Failed to prioritize queued tasks: {}", read.error().message());
      return {};
    }
  }
  return never;
}

bool QueueConsumer::BelongsToSignedOutAccount(const PendingItem& item) {
  auto row = app_->db.QueryRow(ctx_, "SELECT \"user_id\" FROM \"storage_locations\" WHERE \"id\" = ?",
                               {item.data.location_id});
  if (!row) {
    if (!db::IsNotFound(row.error())) log_.Warn("Failed to check the task's account: {}", row.error().message());
    return false;
  }
  std::string user_id;
  if (auto st = row->Scan(&user_id); !st) {
    log_.Warn("Failed to check the task's account: {}", st.error().message());
    return false;
  }
  auto active = app_->active_user->IsActive(ctx_, user_id);
  if (!active) {
    log_.Warn("Failed to check the task's account: {}", active.error().message());
    return false;
  }
  if (*active) return false;
  DeleteTask(item.task_id);
  log_.Log("Skipping {} index for location {}: its account isn't signed in", item.data.mode, item.data.location_id);
  return true;
}

void QueueConsumer::ProcessTask(const PendingItem& item) {
  const std::string& id = item.task_id;
  const IndexJobData& data = item.data;
  auto marked = app_->db.Exec(ctx_, "UPDATE \"queued_tasks\" SET \"started_at\" = ? WHERE \"id\" = ?",
                              {db::Now(), id});
  if (!marked) log_.Warn("Failed to mark task {} started: {}", id, marked.error().message());
  log_.Log("Starting {} index for location {}", data.mode, data.location_id);

  auto on_progress = [this, &id](int64_t processed, int64_t total) {
    WorkerMessage m;
    m.type = std::string(kMsgProgress);
    m.task_id = id;
    m.processed = processed;
    m.total = total;
    Send(m);
  };
  IndexOptions options;
  options.Force = data.force;
  options.OnProgress = on_progress;
  options.OnFileError = [this, &id](const std::string& filename, const std::string& message) {
    WorkerMessage m;
    m.type = std::string(kMsgFileError);
    m.task_id = id;
    m.filename = filename;
    m.message = message;
    Send(m);
  };

  std::optional<Result<IndexingResult>> result;
  std::optional<std::string> fault;
  try {
    if (data.mode == kModeAI) {
      result = runner_.enrich_location(ctx_, data.location_id, on_progress);
    } else {
      result = runner_.index_storage_location(ctx_, data.location_id, data.mode, data.file_paths, options);
    }
  } catch (const std::exception& e) {
    fault = e.what();
  } catch (...) {
    fault = "unknown exception";
  }

  WorkerMessage out;
  out.task_id = id;
  if (fault) {
    log_.Error("Task {} failed: {}", id, *fault);
    out.type = std::string(kMsgJobFailed);
    out.message = *fault;
  } else if (!*result) {
    log_.Error("Task {} failed: {}", id, result->error().message());
    out.type = std::string(kMsgJobFailed);
    out.message = result->error().message();
  } else {
    const IndexingResult& r = **result;
    log_.Log("Finished {} index for location {}: {}/{} processed, {} failed", data.mode, data.location_id,
             r.ProcessedFiles, r.TotalFiles, r.FailedFiles);
    out.type = std::string(kMsgComplete);
    out.total_files = r.TotalFiles;
    out.processed_files = r.ProcessedFiles;
    out.failed_files = r.FailedFiles;
  }
  Send(out);
  // A task cut short by shutdown is not done: its row stays for the next
  // worker, which runs it again.
  if (out.type == kMsgJobFailed && ctx_.Done()) return;
  DeleteTask(id);
}

void QueueConsumer::DeleteTask(const std::string& task_id) {
  (void)app_->db.Exec(base::Context::Background(), "DELETE FROM \"queued_tasks\" WHERE \"id\" = ?", {task_id});
}

// ---- output ----

void QueueConsumer::SampleResources() {
  auto last_cpu = helpers::OwnCPUTime();
  auto last_wall = std::chrono::steady_clock::now();
  while (ctx_.SleepFor(options_.sample_interval)) {
    auto cpu = helpers::OwnCPUTime();
    auto wall = std::chrono::steady_clock::now();
    auto wall_spent = std::chrono::duration<double>(wall - last_wall).count();
    if (wall_spent > 0) {
      WorkerMessage m;
      m.type = std::string(kMsgResourceStat);
      m.cpu_percent = 100.0 * std::chrono::duration<double>(cpu - last_cpu).count() / wall_spent;
      m.memory_mb = helpers::ResidentMemoryMB();
      Send(m);
    }
    last_cpu = cpu;
    last_wall = wall;
  }
}

void QueueConsumer::Send(const WorkerMessage& m) {
  std::string line = m.ToJSON();
  line.push_back('\n');
  std::lock_guard<std::mutex> lock(out_mu_);
  (void)helpers::WriteAll(options_.out_fd, line);
}

}  // namespace nuvra::core
