// The two back-fills of the indexing service, which repair an index that
// lags behind the database: missing documents, then missing passage vectors.
#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <unordered_set>

#include "core/app.h"
#include "core/indexing/embedder.h"
#include "core/indexing/indexing.h"
#include "core/indexing/passages.h"
#include "core/indexing/search_document.h"
#include "meili/client.h"

namespace nuvra::core {

using jsonobj::Value;

namespace {

constexpr size_t kDocumentBatch = 500;
// Document ids per page of the index walk (a page is ids only: small).
constexpr int64_t kIdPage = 5000;
constexpr int64_t kEmbeddingPage = 200;

// Closes the flight of a running embedding back-fill on every way out.
class FlightGuard {
 public:
  explicit FlightGuard(std::function<void()> done) : done_(std::move(done)) {}
  ~FlightGuard() { done_(); }
  FlightGuard(const FlightGuard&) = delete;
  FlightGuard& operator=(const FlightGuard&) = delete;

 private:
  std::function<void()> done_;
};

}  // namespace

Result<int64_t> Indexing::BackfillMissingSearchDocuments(const base::Context& ctx) {
  // The index first, the catalogue second: a row is committed before its
  // document is sent, so a document whose row is missing after the walk
  // belongs to a file that is gone, not to one being catalogued right now.
  std::vector<std::string> in_index;
  for (int64_t offset = 0;;) {
    auto page = app_->meili_index->GetDocuments(ctx, {"id"}, false, kIdPage, offset);
    if (!page) return Fail(page.error().ToError());
    const Value* results = page->Find("results");
    const size_t n = (results && results->is_array()) ? results->items().size() : 0;
    for (size_t i = 0; i < n; ++i) {
      const Value* id = results->items()[i].Find("id");
      if (id && id->is_string()) in_index.push_back(id->string_value());
    }
    offset += static_cast<int64_t>(n);
    if (n < static_cast<size_t>(kIdPage)) break;
  }
  std::unordered_set<std::string> catalogued;
  Status read = app_->db.QueryEach(ctx, "SELECT \"id\" FROM \"indexed_files\"", {}, [&](const db::Row& row) -> Status {
    catalogued.insert(row[0].bytes());
    return {};
  });
  if (!read) return Fail(read.error());

  std::unordered_set<std::string> indexed;
  std::vector<std::string> orphans;
  for (std::string& id : in_index) {
    if (catalogued.contains(id)) {
      indexed.insert(std::move(id));
    } else {
      orphans.push_back(std::move(id));
    }
  }
  std::vector<std::string> missing;
  for (const std::string& id : catalogued) {
    if (!indexed.contains(id)) missing.push_back(id);
  }
  if (missing.empty() && orphans.empty()) return 0;
  std::sort(missing.begin(), missing.end());
  log_.Log("MeiliSearch has {}/{} files indexed - backfilling the rest", indexed.size(), catalogued.size());

  // Every batch is followed until the engine applied it; one it fails is
  // sent again once, from the rows as they are then.
  std::unique_ptr<TaskWatch> watch = NewTaskWatch(ctx);
  std::mutex lost_mu;
  int64_t lost = 0;
  std::string lost_error;
  auto on_lost = [&](size_t n) {
    return [&, n](const std::string& error) {
      std::lock_guard<std::mutex> g(lost_mu);
      lost += static_cast<int64_t>(n);
      lost_error = error;
    };
  };
  int64_t sent = 0;
  for (size_t at = 0; at < missing.size(); at += kDocumentBatch) {
    const std::vector<std::string> ids(
        missing.begin() + static_cast<std::ptrdiff_t>(at),
        missing.begin() + static_cast<std::ptrdiff_t>(std::min(missing.size(), at + kDocumentBatch)));
    auto documents = DocumentsOf(ctx, ids);
    if (!documents) return Fail(documents.error());
    if (documents->empty()) continue;
    const size_t n = documents->size();
    auto task = app_->meili_index->AddDocuments(ctx, Value::Array(std::move(*documents)));
    if (!task) return Fail(task.error().ToError());
    sent += static_cast<int64_t>(n);
    TaskWatch::Write write;
    write.what = fmt::format("{} backfilled document(s)", n);
    write.resend = [this, ids](const base::Context& c) { return ResendDocuments(c, ids); };
    write.on_lost = on_lost(n);
    watch->Watch(*task, std::move(write));
  }
  // Documents of files the catalogue no longer has (a deletion the engine
  // failed) would be found by searches for files that are gone.
  for (size_t at = 0; at < orphans.size(); at += kDocumentBatch) {
    const std::vector<std::string> ids(
        orphans.begin() + static_cast<std::ptrdiff_t>(at),
        orphans.begin() + static_cast<std::ptrdiff_t>(std::min(orphans.size(), at + kDocumentBatch)));
    auto task = app_->meili_index->DeleteDocuments(ctx, ids);
    if (!task) return Fail(task.error().ToError());
    TaskWatch::Write write;
    write.what = fmt::format("the removal of {} document(s) of files that are gone", ids.size());
    write.resend = [this, ids](const base::Context& c) -> Result<std::optional<meili::Task>> {
      auto again = app_->meili_index->DeleteDocuments(c, ids);
      if (!again) return Fail(again.error().ToError());
      return std::optional<meili::Task>(*again);
    };
    write.on_lost = on_lost(ids.size());
    watch->Watch(*task, std::move(write));
  }
  if (!orphans.empty()) log_.Log("Removed {} document(s) of files that are gone from MeiliSearch", orphans.size());
  log_.Log("Backfilled {} file(s) into MeiliSearch", sent);
  // The documents went out without vectors; the embedding back-fill that
  // follows must read them as applied, or its vectors would be undone.
  watch->Drain();
  if (ctx.Done()) return Fail(ctx.Err());
  std::lock_guard<std::mutex> g(lost_mu);
  if (!lost_error.empty()) {
    return Fail(fmt::format("the search index did not apply {} document change(s) of the back-fill: {}", lost,
                            lost_error));
  }
  return sent;
}

Status Indexing::BackfillMissingEmbeddings(const base::Context& ctx, bool fresh) {
  std::shared_ptr<Flight> mine;
  {
    std::unique_lock<std::mutex> lock(backfill_mu_);
    if (backfill_in_flight_) {
      std::shared_ptr<Flight> running = backfill_in_flight_;
      // The running pass covers this call; a caller that has just replaced
      // documents needs one more pass that reads them as they are now.
      if (fresh) running->rerun = true;
      lock.unlock();
      if (on_joined_backfill_) on_joined_backfill_();
      std::unique_lock<std::mutex> wait(running->mu);
      ctx.Wait(wait, running->cv, [&] { return running->done; });
      return {};
    }
    mine = backfill_in_flight_ = std::make_shared<Flight>();
  }
  FlightGuard guard([this, mine] {
    {
      std::lock_guard<std::mutex> g(backfill_mu_);
      backfill_in_flight_.reset();
    }
    std::lock_guard<std::mutex> g(mine->mu);
    mine->done = true;
    mine->cv.notify_all();
  });
  for (;;) {
    Status st = RunEmbeddingBackfill(ctx);
    std::lock_guard<std::mutex> g(backfill_mu_);
    if (!mine->rerun || ctx.Done()) return st;
    mine->rerun = false;
  }
}

Status Indexing::RunEmbeddingBackfill(const base::Context& ctx) {
  int64_t offset = 0;
  int64_t written = 0;
  // Each document's vectors are followed until applied; a failed write is
  // sent again once. The pass ends when all of them have ended.
  std::unique_ptr<TaskWatch> watch = NewTaskWatch(ctx);
  for (;;) {
    auto page = app_->meili_index->GetDocuments(ctx, {"id", "fullTextContent", "_vectors"}, true, kEmbeddingPage, offset);
    // The embedding server can be ready before the search index is set up.
    if (!page && offset == 0 && page.error().code == "index_not_found") return {};
    if (!page) return Fail(page.error().ToError());
    const Value* results = page->Find("results");
    const size_t n = (results && results->is_array()) ? results->items().size() : 0;
    if (n == 0) break;
    for (const Value& doc : results->items()) {
      const Value* id = doc.Find("id");
      const Value* text = doc.Find("fullTextContent");
      if (!id || !id->is_string() || !text || !text->is_string() || text->string_value().empty()) continue;
      if (StoredVectorCount(doc) >= SplitPassages(text->string_value()).size()) continue;
      auto refilled = RefillDocument(ctx, *watch, id->string_value(), text->string_value());
      if (!refilled) return Fail(refilled.error());
      if (*refilled) ++written;
    }
    offset += static_cast<int64_t>(n);
    if (n < static_cast<size_t>(kEmbeddingPage)) break;
  }
  watch->Drain();
  if (written > 0) log_.Log("Backfilled {} missing embedding(s)", written);
  return {};
}

Result<bool> Indexing::RefillDocument(const base::Context& ctx, TaskWatch& watch, const std::string& id,
                                      const std::string& text) {
  budget_wait_(ctx);
  auto vectors = app_->embedder->EmbedPassages(ctx, text);
  if (!vectors) return false;  // the embedding server failed or is not running
  Value doc = VectorDocument(id, VectorsValue(std::span<const Vector>(*vectors)));
  Value documents = Value::Array({std::move(doc)});
  auto task = app_->meili_index->UpdateDocuments(ctx, documents);
  if (!task) return Fail(task.error().ToError());
  WatchPartialWrite(watch, *task, std::move(documents), fmt::format("the meaning vectors of file {}", id));
  return true;
}

}  // namespace nuvra::core
