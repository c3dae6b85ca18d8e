#include "core/enrichment/enrichment.h"

#include "core/app.h"
#include "core/enrichment/enrichment_answer.h"
#include "core/indexing/embedder.h"
#include "core/indexing/search_document.h"
#include "helpers/resource_budget.h"
#include "llm/client.h"
#include "llm/ollama.h"
#include "meili/index.h"

namespace nuvra::core {

namespace {

// Embeds the new text's passages and replaces the document. When the
// embedding server gives nothing, the document goes without vectors: those
// the index holds were made from the text before enrichment, and the
// embedding back-fill, which looks only at how many a document has, would
// never replace them.
Status UpdateSearchDocument(App* app, const base::Context& ctx, const db::IndexedFile& row,
                            const std::string& owner_id) {
  std::vector<Vector> vectors;
  auto [text, is_text] = jsonobj::Object::MustParse(row.metadata.bytes()).String("fullTextContent");
  if (is_text) {
    if (auto embedded = app->embedder->EmbedPassages(ctx, text)) vectors = std::move(*embedded);
  }
  auto task = app->meili_index->AddDocuments(
      ctx, jsonobj::Value::Array({BuildSearchDocument(row, owner_id, vectors)}));
  if (!task) return Fail(task.error().ToError());
  return {};
}

}  // namespace

Error ContextOffError() {
  return Error(apperr::HTTPError{400, "Turn on Context first: reindexing with AI uses the local AI model.",
                                 "Bad Request"});
}

Error ModelNotReadyError() {
  return Error("the local AI model isn't ready yet; if Context was just turned on it may still be downloading",
               ErrorCode::kUnavailable);
}

Enrichment::Enrichment(App* app) : app_(app) {
  seams_.wait_budget = [](const base::Context& ctx) { helpers::ProcessBudget().Wait(ctx); };
  seams_.clock = SystemClock();
  seams_.update_search_document = [app](const base::Context& ctx, const db::IndexedFile& row,
                                        const std::string& owner_id) {
    return UpdateSearchDocument(app, ctx, row, owner_id);
  };
}

std::optional<jsonobj::Object> Enrichment::Enrich(const base::Context& ctx, const jsonobj::Object& metadata,
                                                  std::string_view filename, std::string_view file_type,
                                                  bool enabled) {
  if (!enabled || !app_->ollama->EnsureReady()) return std::nullopt;
  const bool long_variant = UsesLongVariant(metadata);
  EnrichmentAnswer answer(long_variant);
  bool answered;
  {
    std::lock_guard<std::mutex> one_at_a_time(mu_);
    llm::CompletionRequest req =
        EnrichmentRequest(long_variant, metadata, filename, file_type, app_->ollama->Model());
    answered = app_->llm->CompleteJSON(ctx, &answer, std::move(req));
  }
  if (!answered) return std::nullopt;
  return ApplyAnswer(metadata, answer, seams_.clock());
}

}  // namespace nuvra::core
