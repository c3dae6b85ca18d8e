#include "core/queue/leftover_tasks.h"

#include <fmt/format.h>

#include <set>

#include "core/queue/id_groups.h"
#include "db/helpers.h"
#include "db/nullable.h"
#include "db/records.h"
#include "jsonobj/writer.h"

namespace nuvra::core {

namespace {

std::string InterruptedErrorLog() {
  jsonobj::Writer w;
  w.BeginObject().Key("errors").BeginArray();
  w.BeginObject().Key("filename").String("*").Key("message").String(kInterruptedJobMessage).EndObject();
  w.EndArray().EndObject();
  return w.Take();
}

}  // namespace

void FailInterruptedJobs(const db::DB& database, const base::Context& ctx, const logx::Logger& log) {
  auto changed = database.Affected(ctx,
                                   "UPDATE \"indexing_jobs\" SET \"status\" = 'failed', \"completed_at\" = ?, "
                                   "\"error_log\" = jsonb(?) WHERE \"status\" IN ('pending', 'processing')",
                                   {db::Now(), InterruptedErrorLog()});
  if (!changed) {
    log.Warn("Failed to close out interrupted jobs: {}", changed.error().message());
    return;
  }
  if (*changed > 0) log.Log("Closed out {} interrupted job(s)", *changed);
}

std::vector<LeftoverTask> CollapseDuplicateLeftovers(const db::DB& database, const base::Context& ctx,
                                                     const logx::Logger& log) {
  std::vector<LeftoverTask> kept;
  std::vector<std::string> dropped;
  std::set<std::string> full_scan_seen;
  Status read = database.QueryEach(
      ctx, fmt::format("SELECT {} FROM \"queued_tasks\" ORDER BY \"created_at\" ASC", db::kQueuedTaskColumns), {},
      [&](const db::Row& row) -> Status {
        auto task = db::ScanQueuedTask(row);
        if (!task) return {};
        auto data = ParseIndexJobData(task->payload.bytes());
        if (data && data->mode == kModeFull && !full_scan_seen.insert(data->location_id).second) {
          dropped.push_back(task->id);
          return {};
        }
        kept.push_back(LeftoverTask{task->id, data ? std::move(*data) : IndexJobData{}});
        return {};
      });
  if (!read) {
    log.Warn("Failed to read leftover tasks: {}", read.error().message());
    return {};
  }
  if (!dropped.empty()) {
    for (const auto& group : IdGroups(dropped)) {
      (void)database.Exec(
          ctx, fmt::format("DELETE FROM \"queued_tasks\" WHERE \"id\" IN ({})", db::Placeholders(static_cast<int>(group.size()))),
          db::Args(group));
    }
    log.Log("Dropped {} duplicate queued full scan(s)", dropped.size());
  }
  return kept;
}

}  // namespace nuvra::core
