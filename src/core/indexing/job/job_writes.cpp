// The job's writes to the search index: batches of documents, each followed
// until the engine has applied it.
#include <fmt/format.h>

#include "core/indexing/job/index_jobs.h"
#include "core/indexing/job/job_state.h"

namespace nuvra::core::indexing {

namespace {

std::string TextField(const jsonobj::Value& document, std::string_view key) {
  const jsonobj::Value* v = document.Find(key);
  return v != nullptr && v->is_string() ? v->string_value() : std::string();
}

}  // namespace

void IndexJobs::Flush(Job& job) {
  std::vector<jsonobj::Value> documents;
  std::vector<VectorItem> vectors;
  {
    std::lock_guard<std::mutex> g(job.mu);
    documents.swap(job.documents);
    vectors.swap(job.vectors);
  }
  if (documents.empty()) return;
  auto task = seams_.add_documents(job.ctx, documents);
  if (!task) {
    log_.Warn("Failed to flush {} document(s) to the search index: {}", documents.size(), task.error().message());
    return;
  }
  TaskWatch* watch = nullptr;
  if (*task && seams_.new_task_watch) {
    std::lock_guard<std::mutex> g(job.mu);
    if (!job.writes) job.writes = seams_.new_task_watch(job.ctx);
    watch = job.writes.get();
  }
  if (watch == nullptr) {
    if (job.stage && !vectors.empty()) job.stage->Add(std::move(vectors));
    return;
  }

  std::vector<std::string> ids, names;
  for (const jsonobj::Value& d : documents) {
    ids.push_back(TextField(d, "id"));
    names.push_back(TextField(d, "filename"));
  }
  auto items = std::make_shared<std::vector<VectorItem>>(std::move(vectors));
  TaskWatch::Write write;
  write.what = fmt::format("{} document(s) of the indexing job for location {}", documents.size(), job.location.id);
  write.resend = [this, ids](const base::Context& ctx) -> Result<std::optional<meili::Task>> {
    if (!seams_.resend_documents) return std::nullopt;
    return seams_.resend_documents(ctx, ids);
  };
  // Passages are embedded only for documents the index holds: vectors
  // written for a document it lacks would make a document of them alone.
  write.on_applied = [&job, items] {
    if (job.stage && !items->empty()) job.stage->Add(std::move(*items));
  };
  // The files stay catalogued but cannot be found until the next start's
  // repair sends their documents: the job reports them as failed.
  write.on_lost = [&job, names](const std::string& error) {
    std::lock_guard<std::mutex> g(job.mu);
    for (const std::string& name : names) {
      if (job.processed > 0) --job.processed;
      ++job.failed;
      job.errors.emplace_back(name, "The search index did not take this file: " + error);
    }
  };
  watch->Watch(**task, std::move(write));
}

void IndexJobs::DrainWrites(Job& job) {
  TaskWatch* watch = nullptr;
  {
    std::lock_guard<std::mutex> g(job.mu);
    watch = job.writes.get();
  }
  if (watch == nullptr) return;
  // One deadline for all the batches: each would otherwise get the engine
  // client's own wait, and a job of many batches would hold the queue for
  // as many of them.
  const size_t unconfirmed = watch->DrainWithin(options_.write_wait);
  if (unconfirmed > 0) {
    log_.Warn("The search index has not confirmed {} write(s) of the indexing job for location {}; the next start's "
              "check of the index covers them",
              unconfirmed, job.location.id);
  }
}

}  // namespace nuvra::core::indexing
