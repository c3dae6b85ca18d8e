#include "core/indexing/index_setup.h"

#include <fmt/format.h>

#include "config/env.h"
#include "core/app.h"
#include "core/indexing/indexing.h"
#include "core/indexing/search_document.h"
#include "meili/client.h"

namespace nuvra::core {

using jsonobj::Value;

namespace {

constexpr int64_t kOptOutPage = 1000;

Value Names(std::initializer_list<std::string_view> names) {
  std::vector<Value> items;
  for (std::string_view n : names) items.push_back(Value::String(std::string(n)));
  return Value::Array(std::move(items));
}

Error Unreachable(const meili::Error& cause) {
  return Error::WithCause(
      fmt::format("Continuing without MeiliSearch - search will be unavailable until it's reachable: {}", cause.Text()),
      cause.ToError());
}

// The documents already in the index take no part in vector search until
// they get vectors; without this the new embedder would refuse them.
Status OptOutExistingDocuments(const meili::Client& client, const meili::Index& index, const base::Context& ctx) {
  for (int64_t offset = 0;;) {
    auto page = index.GetDocuments(ctx, {"id"}, false, kOptOutPage, offset);
    if (!page) return Fail(page.error().ToError());
    const Value* results = page->Find("results");
    const size_t n = (results && results->is_array()) ? results->items().size() : 0;
    if (n == 0) return {};
    std::vector<Value> docs;
    docs.reserve(n);
    for (const Value& d : results->items()) {
      const Value* id = d.Find("id");
      docs.push_back(VectorDocument(id ? id->string_value() : std::string(), Value()));
    }
    auto task = index.UpdateDocuments(ctx, Value::Array(std::move(docs)));
    if (!task) return Fail(task.error().ToError());
    auto done = client.WaitTask(ctx, *task);
    if (!done) return Fail(done.error().ToError());
    if (done->status != "succeeded") {
      return Fail(fmt::format("Failed to opt out {} pre-existing document(s) from vector search: {}", n,
                              done->error ? done->error->message : "unknown error"));
    }
    offset += static_cast<int64_t>(n);
    if (n < static_cast<size_t>(kOptOutPage)) return {};
  }
}

Status ConfigureEmbedder(App& app, const base::Context& ctx, const logx::Logger& log) {
  auto embedders = app.meili_index->GetEmbedders(ctx);
  if (embedders) {
    auto it = embedders->find("default");
    if (it != embedders->end() && it->second != "null") return {};
  } else {
    return Fail(embedders.error().ToError());
  }
  if (auto st = OptOutExistingDocuments(*app.meili, *app.meili_index, ctx); !st) return st;
  Value settings = Value::Object();
  settings.Set("source", Value::String("userProvided"));
  settings.Set("dimensions", Value::Int(EmbeddingDimensions()));
  Value body = Value::Object();
  body.Set("default", std::move(settings));
  auto task = app.meili_index->UpdateEmbedders(ctx, body);
  if (!task) return Fail(task.error().ToError());
  auto done = app.meili->WaitTask(ctx, *task);
  if (!done) return Fail(done.error().ToError());
  if (done->status != "succeeded") {
    return Fail(fmt::format("updateEmbedders task {}: {}", done->status,
                            done->error ? done->error->message : "unknown error"));
  }
  log.Log("Semantic search embedder configured");
  return {};
}

}  // namespace

Value SearchIndexSettings() {
  Value s = Value::Object();
  s.Set("searchableAttributes", Names({"filename", "filenameWords", "partNumber", "material", "tags", "notes",
                                       "fullTextContent"}));
  s.Set("filterableAttributes",
        Names({"id", "userId", "fileType", "indexedAt", "modifiedAt", "material", "partNumber", "author", "revision",
               "tags", "storageLocationId", "volume", "boundingBoxMaxDimension"}));
  s.Set("sortableAttributes",
        Names({"filename", "indexedAt", "modifiedAt", "mass", "volume", "boundingBoxMaxDimension"}));
  s.Set("displayedAttributes",
        Names({"id", "filename", "fileType", "thumbnailUrl", "partNumber", "material", "revision", "mass", "author",
               "modifiedAt", "volume", "boundingBoxMaxDimension", "tags", "notes", "fullTextContent"}));
  return s;
}

int EmbeddingDimensions() {
  int64_t n = config::ParseIntSetting(config::Get("EMBEDDING_DIMENSIONS"), kDefaultEmbeddingDimensions);
  if (n <= 0 || n > 1 << 20) return kDefaultEmbeddingDimensions;
  return static_cast<int>(n);
}

void EnsureEmbeddersConfigured(App& app, const base::Context& ctx, const logx::Logger& log) {
  if (auto st = ConfigureEmbedder(app, ctx, log); !st) {
    log.Error("Failed to configure the semantic search embedder - search stays lexical-only: {}", st.error().message());
  }
}

Status SetUpSearchIndex(App& app, const base::Context& ctx) {
  logx::Logger log("MeiliSearchService");
  const std::string uid(kFilesIndex);
  if (auto existing = app.meili->Do(ctx, "GET", "indexes/" + uid, {}, nullptr); existing) {
    log.Log("Index '{}' already exists", uid);
  } else {
    auto task = app.meili->CreateIndex(ctx, uid, kFilesPrimaryKey);
    if (!task) return Fail(Unreachable(task.error()));
    (void)app.meili->WaitTask(ctx, *task);
    log.Log("Created new index '{}'", uid);
  }
  if (auto task = app.meili_index->UpdateSettings(ctx, SearchIndexSettings()); !task) {
    return Fail(Unreachable(task.error()));
  }
  log.Log("MeiliSearch index settings configured");
  EnsureEmbeddersConfigured(app, ctx, log);
  App* a = &app;
  app.indexing->Go([a] {
    auto sent = a->indexing->BackfillMissingSearchDocuments(a->ctx);
    if (!sent) a->log.Error("Failed to backfill missing MeiliSearch documents: {}", sent.error().message());
    // Documents sent again lost their vectors: a pass already running (the
    // embedding server's trigger) may have read them before.
    if (auto st = a->indexing->BackfillMissingEmbeddings(a->ctx, sent && *sent > 0); !st) {
      a->log.Error("Failed to backfill missing embeddings: {}", st.error().message());
    }
  });
  return {};
}

}  // namespace nuvra::core
