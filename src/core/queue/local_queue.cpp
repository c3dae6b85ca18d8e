#include "core/queue/local_queue.h"

#include <fmt/format.h>

#include <functional>

#include "core/app.h"
#include "core/queue/index_job_data.h"
#include "core/queue/worker_bridge.h"
#include "db/helpers.h"

namespace nuvra::core {

namespace {

using EachRow = std::function<Status(std::string_view sql, const db::Params& args,
                                     const std::function<Status(const db::Row&)>& fn)>;

const std::string& WaitingTasksSQL() {
  static const std::string sql =
      fmt::format("SELECT {} FROM \"queued_tasks\" WHERE \"started_at\" IS NULL", db::kQueuedTaskColumns);
  return sql;
}

// The search of FindWaitingTask over either the pool or an open transaction.
Result<std::optional<db::QueuedTask>> FindWaiting(const EachRow& each, const std::string& location_id,
                                                 std::string_view mode) {
  std::optional<db::QueuedTask> found;
  Status read = each(WaitingTasksSQL(), {}, [&](const db::Row& row) -> Status {
    if (found) return {};
    auto task = db::ScanQueuedTask(row);
    if (!task) return Fail(task.error());
    auto data = ParseIndexJobData(task->payload.bytes());
    if (data && data->location_id == location_id && data->mode == mode) found = std::move(*task);
    return {};
  });
  if (!read) return Fail(read.error());
  return found;
}

}  // namespace

Result<std::optional<db::QueuedTask>> LocalQueue::FindWaitingTask(const base::Context& ctx,
                                                                 const std::string& location_id,
                                                                 std::string_view mode) const {
  const db::DB& database = app_->db;
  return FindWaiting(
      [&](std::string_view sql, const db::Params& args, const std::function<Status(const db::Row&)>& fn) {
        return database.QueryEach(ctx, sql, args, fn);
      },
      location_id, mode);
}

Result<std::string> LocalQueue::Enqueue(const base::Context& ctx, const std::string& location_id,
                                        std::string_view mode, const std::vector<std::string>& file_paths,
                                        bool force) {
  IndexJobData data{location_id, std::string(mode), file_paths, force};
  std::string id;
  bool inserted = false;
  Status written = app_->db.Tx(ctx, [&](db::Tx& tx) -> Status {
    if (mode == kModeFull) {
      auto waiting = FindWaiting(
          [&tx](std::string_view sql, const db::Params& args, const std::function<Status(const db::Row&)>& fn) {
            return tx.QueryEach(sql, args, fn);
          },
          location_id, mode);
      if (!waiting) return Fail(waiting.error());
      if (*waiting) {
        id = (*waiting)->id;
        return {};
      }
    }
    id = db::NewID();
    auto ins = tx.Exec("INSERT INTO \"queued_tasks\" (\"id\", \"payload\") VALUES (?, ?)", {id, data.ToJSON()});
    if (!ins) return Fail(ins.error());
    inserted = true;
    return {};
  });
  if (!written) return Fail(written.error());
  if (inserted && app_->worker) app_->worker->Notify(id, data);
  return id;
}

}  // namespace nuvra::core
