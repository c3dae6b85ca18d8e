/*
 * Builds the default JobSeams record from the App container, one lambda per seam. Each lambda that
 * depends on a container service captures a raw pointer read once with get(), so it does not own
 * the service. When that pointer is null, the lambda returns a neutral result: empty credentials,
 * no task, no watch, no sink, or unchanged metadata. Two helpers sit beside it: StageSink adapts
 * the job's VectorSink interface onto the Indexing service's vector stage, and FromPreview maps
 * the generator's result into PreviewResult.
 */
#include "core/indexing/job/job_seams.h"

#include <filesystem>

#include "core/app.h"
#include "core/enrichment/enrichment.h"
#include "core/indexing/indexing.h"
#include "core/indexing/search_document.h"
#include "core/indexing/vector_stage.h"
#include "meili/index.h"
#include "core/storage/storage_service.h"
#include "storage/removable_volumes.h"
#include "jsonobj/object.h"
#include "jsonobj/parse.h"
#include "cad/mesh.h"
#include "preview/generator.h"
#include "extract/media_extractors.h"
#include "ocr/picture_text.h"

namespace nuvra::core::indexing {

namespace {

// Both deletes run inside one database.Tx call, versions before the file row. The first failing
// Exec ends the callback with its error, so the later delete is not attempted.
Status RemoveRows(const db::DB& database, const base::Context& ctx, const std::string& file_id) {
  return database.Tx(ctx, [&](db::Tx& tx) -> Status {
    auto v = tx.Exec("DELETE FROM \"file_versions\" WHERE \"file_id\" = ?", {file_id});
    if (!v) return Fail(v.error());
    auto f = tx.Exec("DELETE FROM \"indexed_files\" WHERE \"id\" = ?", {file_id});
    if (!f) return Fail(f.error());
    return {};
  });
}

// The job's sink over the indexing service's vector stage.
class StageSink : public VectorSink {
 public:
  // Holds a shared reference, so the stage stays alive as long as the sink does.
  explicit StageSink(std::shared_ptr<core::VectorStage> stage) : stage_(std::move(stage)) {}
  // Items arrive by value, so their id and text strings are moved into core::VectorItem rather
  // than copied.
  void Add(std::vector<VectorItem> items) override {
    std::vector<core::VectorItem> converted;
    converted.reserve(items.size());
    for (auto& i : items) converted.push_back(core::VectorItem{std::move(i.id), std::move(i.text)});
    stage_->Add(converted);
  }
  void Close() override { stage_->Close(); }

 private:
  std::shared_ptr<core::VectorStage> stage_;
};

// Maps the generator's result field by field, moving the strings.
PreviewResult FromPreview(preview::Result r) {
  PreviewResult out;
  out.thumbnail_url = std::move(r.thumbnail_url);
  out.gltf_model_url = std::move(r.gltf_model_url);
  out.perceptual_hash = std::move(r.perceptual_hash);
  // The box is serialised through cad::BoundingBoxJSON and parsed back into a jsonobj value. If
  // parsing fails, bounding_box stays empty while the other fields are still returned.
  if (r.bounding_box) {
    if (auto box = jsonobj::ParseValue(cad::BoundingBoxJSON(*r.bounding_box))) out.bounding_box = std::move(*box);
  }
  out.volume = r.volume;
  return out;
}

}  // namespace

JobSeams DefaultJobSeams(App& app) {
  JobSeams s;
  s.new_provider = [](std::string_view kind, const storage::Deps& deps) { return storage::New(kind, deps); };
  // Read once here. A storage service added to the container later is not seen by these lambdas.
  StorageService* storage_service = app.storage.get();
  s.credentials_for = [storage_service](const base::Context& ctx,
                                        const db::StorageLocation& row) -> Result<storage::Credentials> {
    // With no storage service, the provider gets default-constructed credentials instead of an
    // error.
    if (storage_service == nullptr) return storage::Credentials{};
    return storage_service->CredentialsFor(ctx, row);
  };
  s.attach_token_renewal = [storage_service](storage::Provider& provider, const db::StorageLocation& row) {
    if (storage_service != nullptr) storage_service->AttachTokenRenewal(provider, row);
  };
  s.is_local_root_available = storage::IsLocalRootAvailable;
  s.build_document = [](const db::IndexedFile& row, const std::string& owner_id) {
    return BuildSearchDocument(row, owner_id);
  };
  meili::Index* index = app.meili_index.get();
  s.add_documents = [index](const base::Context& ctx,
                            const std::vector<jsonobj::Value>& docs) -> Result<std::optional<meili::Task>> {
    // No index yields an empty optional, meaning there is no task for Flush to watch.
    if (index == nullptr) return std::nullopt;
    auto task = index->AddDocuments(ctx, jsonobj::Value::Array(docs));
    // Engine errors are converted with ToError so they fit the Result's error type.
    if (!task) return Fail(task.error().ToError());
    return std::optional<meili::Task>(*task);
  };
  Indexing* indexing = app.indexing.get();
  s.new_task_watch = [indexing](const base::Context& ctx) -> std::unique_ptr<TaskWatch> {
    if (indexing == nullptr) return nullptr;
    return indexing->NewTaskWatch(ctx);
  };
  s.resend_documents = [indexing](const base::Context& ctx,
                                  const std::vector<std::string>& ids) -> Result<std::optional<meili::Task>> {
    if (indexing == nullptr) return std::nullopt;
    return indexing->ResendDocuments(ctx, ids);
  };
  // The DB handle is copied into the lambda, because RemoveRows needs it only when there is no
  // Indexing service.
  db::DB database = app.db;
  s.remove_indexed_file = [database, indexing](const base::Context& ctx, const std::string& file_id) {
    // With the Indexing service present, removal goes through it entirely and RemoveRows is not
    // used.
    if (indexing != nullptr) return indexing->RemoveIndexedFile(ctx, file_id);
    return RemoveRows(database, ctx, file_id);
  };
  s.new_vector_sink = [indexing](const base::Context& ctx) -> std::unique_ptr<VectorSink> {
    if (indexing == nullptr) return nullptr;
    auto stage = indexing->NewVectorStage(ctx);
    // A null stage yields a null sink, so the job skips embedding.
    if (!stage) return nullptr;
    return std::make_unique<StageSink>(std::move(stage));
  };
  Enrichment* enrichment = app.enrichment.get();
  s.enrich = [enrichment](const base::Context& ctx, extract::Metadata metadata, const std::string& filename,
                          std::string_view file_type, bool context_enabled) {
    if (enrichment == nullptr) return metadata;
    std::optional<extract::Metadata> enriched = enrichment->Enrich(ctx, metadata, filename, file_type, context_enabled);
    // When Enrich gives no result, the metadata passed in is returned unchanged.
    if (enriched) return std::move(*enriched);
    return metadata;
  };
  s.video_metadata = [](const base::Context& ctx, const std::string& path, const std::string& filename) {
    return extract::VideoFile(ctx, path, filename);
  };
  // One generator per process: it keeps the font faces of text snippets.
  auto previews = std::make_shared<preview::Generator>(app.previews_dir);
  s.preview = [previews](const base::Context& ctx, std::string_view file_type, const std::string& content_hash,
                         std::string_view content) {
    return FromPreview(previews->Generate(ctx, file_type, content_hash, content));
  };
  // Shares the same generator instance as the preview seam.
  s.video_preview = [previews](const base::Context& ctx, const std::string& path, const std::string& content_hash) {
    return FromPreview(previews->VideoFile(ctx, path, content_hash));
  };
  s.picture_text = [](const base::Context& ctx, const std::string& filename, std::string_view content) {
    // The office test runs first, so a filename matching both tests gets office-picture OCR.
    if (ocr::IsOfficeOCRCandidate(filename)) return ocr::OfficeImageText(ctx, content, filename);
    if (ocr::IsImageOCRCandidate(filename)) return ocr::ImageText(ctx, content, filename);
    return std::string();
  };
  return s;
}

}  // namespace nuvra::core::indexing
