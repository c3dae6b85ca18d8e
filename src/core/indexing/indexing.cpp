#include "core/indexing/indexing.h"

#include <fmt/format.h>

#include "core/app.h"
#include "core/indexing/embedder.h"
#include "core/indexing/search_document.h"
#include "db/helpers.h"
#include "helpers/resource_budget.h"
#include "meili/client.h"

namespace nuvra::core {

using jsonobj::Value;

namespace {

// The stored passage vectors of a document read with retrieveVectors, as
// the engine returned them; null when it holds none.
Value StoredVectors(const Value& document) {
  const Value* vectors = document.Find("_vectors");
  const Value* def = vectors ? vectors->Find("default") : nullptr;
  if (!def) return Value();
  if (def->is_object()) def = def->Find("embeddings");
  if (!def || !def->is_array() || def->items().empty()) return Value();
  // One vector given flat is still one passage's vector.
  if (!def->items().front().is_array()) return Value::Array({*def});
  return *def;
}

}  // namespace

size_t StoredVectorCount(const Value& document) {
  Value v = StoredVectors(document);
  return v.is_array() ? v.items().size() : 0;
}

Indexing::Indexing(App* app)
    : app_(app),
      budget_wait_([](const base::Context& ctx) { helpers::ProcessBudget().Wait(ctx); }),
      writes_(NewTaskWatch(app->ctx)) {}

Indexing::~Indexing() = default;

Status Indexing::UpsertSearchIndex(const base::Context& ctx, const db::IndexedFile& row, const std::string& user_id) {
  Value doc = BuildSearchDocument(row, user_id);
  // The replacement would drop the file's passage vectors, and with them the
  // file from semantic search: send back those the index holds.
  auto fetched = app_->meili_index->FetchDocuments(ctx, {row.id}, {"id", "_vectors"}, true);
  if (fetched) {
    if (const Value* results = fetched->Find("results"); results && results->is_array()) {
      for (const Value& stored : results->items()) {
        const Value* id = stored.Find("id");
        if (!id || id->string_value() != row.id) continue;
        Value vectors = StoredVectors(stored);
        if (!vectors.is_null()) doc.Find("_vectors")->Set("default", std::move(vectors));
      }
    }
  }
  auto task = app_->meili_index->AddDocuments(ctx, Value::Array({std::move(doc)}));
  if (!task) return Fail(task.error().ToError());
  return {};
}

Status Indexing::RemoveIndexedFile(const base::Context& ctx, const std::string& file_id) {
  if (auto r = app_->db.Exec(ctx, "DELETE FROM \"file_versions\" WHERE \"file_id\" = ?", {file_id}); !r) {
    return Fail(r.error());
  }
  if (auto r = app_->db.Exec(ctx, "DELETE FROM \"indexed_files\" WHERE \"id\" = ?", {file_id}); !r) {
    return Fail(r.error());
  }
  auto task = app_->meili_index->DeleteDocument(ctx, file_id);
  if (!task) return Fail(task.error().ToError());
  TaskWatch::Write write;
  write.what = fmt::format("the removal of file {}", file_id);
  write.resend = [this, file_id](const base::Context& c) -> Result<std::optional<meili::Task>> {
    // A file catalogued again meanwhile keeps its document.
    auto back = app_->db.QueryRow(c, "SELECT 1 FROM \"indexed_files\" WHERE \"id\" = ?", {file_id});
    if (back) return std::nullopt;
    if (!db::IsNotFound(back.error())) return Fail(back.error());
    auto again = app_->meili_index->DeleteDocument(c, file_id);
    if (!again) return Fail(again.error().ToError());
    return std::optional<meili::Task>(*again);
  };
  writes_->Watch(*task, std::move(write));
  return {};
}

std::shared_ptr<VectorStage> Indexing::NewVectorStage(const base::Context& ctx) {
  VectorStageDeps deps;
  Embedder* embedder = app_->embedder.get();
  const meili::Index* index = app_->meili_index.get();
  deps.embed_all = [embedder](const base::Context& c, const std::vector<std::string>& texts) {
    return embedder->EmbedAll(c, texts);
  };
  deps.write = [this, index](const base::Context& c, const Value& documents) -> Status {
    auto task = index->UpdateDocuments(c, documents);
    if (!task) return Fail(task.error().ToError());
    WatchPartialWrite(*writes_, *task, documents,
                      fmt::format("the meaning vectors of {} file(s)", documents.items().size()));
    return {};
  };
  deps.since_query = [embedder] { return embedder->SinceQuery(); };
  deps.wait_budget = budget_wait_;
  deps.go = [this](std::function<void()> fn) { tasks_.Go(std::move(fn)); };
  deps.log = log_;
  return VectorStage::Start(ctx, std::move(deps));
}

}  // namespace nuvra::core
