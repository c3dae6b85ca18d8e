// The per-file operations of Files: excerpt, content, local source, office
// preview, reindex and the metadata edit.
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdlib>

#include "apperr/http_error.h"
#include "core/app.h"
#include "core/auth/auth.h"
#include "core/files/excerpt.h"
#include "core/files/files.h"
#include "core/files/metadata_edit.h"
#include "core/indexing/indexing.h"
#include "core/queue/local_queue.h"
#include "db/nullable.h"
#include "filetype/extension.h"
#include "jsonobj/object.h"
#include "jsutil/text.h"
#include "office/preview.h"
#include "storage/containment.h"
#include "storage/provider.h"

namespace nuvra::core {
namespace {

constexpr std::string_view kTooLargeToOpen =
    "This file is too large to open in the app from this storage location. Open it in its own app instead.";

// The path with every symbolic link resolved; none when it does not exist.
std::optional<std::string> RealPath(const std::string& path) {
  char* resolved = realpath(path.c_str(), nullptr);
  if (!resolved) return std::nullopt;
  std::string out(resolved);
  free(resolved);
  return out;
}

}  // namespace

Result<Excerpt> Files::GetExcerpt(const auth::AuthenticatedUser& user, const std::string& file_id) const {
  auto file = GetOwnedFile(user, file_id);
  if (!file) return Fail(file.error());
  const jsonobj::Object metadata = jsonobj::Object::MustParse(file->metadata.bytes());
  auto [text, found] = metadata.String("fullTextContent");
  if (!found || jsutil::TrimJS(text).empty()) return Excerpt{};
  return Excerpt{ExcerptOf(text)};
}

Result<std::string> Files::ReadContent(const base::Context& ctx, const db::IndexedFile& file, int64_t limit,
                                       const Error& too_large) const {
  auto location = Location(file.storage_location_id);
  if (!location) return Fail(location.error());
  const bool local = location->provider == "local";
  const std::string root = local ? location->provider_account_id : std::string();
  // A local file that has grown past the limit since it was catalogued is
  // refused before it is read.
  if (local && storage::IsPathContained(file.storage_file_id, root, false)) {
    struct stat st;
    if (stat(file.storage_file_id.c_str(), &st) == 0 && st.st_size > limit) return Fail(too_large);
  }
  auto provider = app_->AuthenticatedProvider(ctx, *location);
  if (!provider) return Fail(provider.error());
  auto bytes = (*provider)->GetFileContent(ctx, file.storage_file_id, root);
  if (!bytes) return Fail(bytes.error());
  if (static_cast<int64_t>(bytes->size()) > limit) return Fail(too_large);
  return std::move(*bytes);
}

Result<FileContent> Files::GetFileContent(const base::Context& ctx, const auth::AuthenticatedUser& user,
                                          const std::string& file_id) const {
  auto file = GetOwnedFile(user, file_id);
  if (!file) return Fail(file.error());
  const Error too_large = apperr::BadRequest(kTooLargeToOpen);
  if (file->file_size.Valid && file->file_size.N > kMaxContentBytes) return Fail(too_large);
  auto bytes = ReadContent(ctx, *file, kMaxContentBytes, too_large);
  if (!bytes) return Fail(bytes.error());
  return FileContent{std::move(*bytes), file->mime_type.Valid ? file->mime_type.S : std::string(), file->filename};
}

Result<std::optional<LocalSource>> Files::GetLocalFileSource(const auth::AuthenticatedUser& user,
                                                             const std::string& file_id) const {
  auto file = GetOwnedFile(user, file_id);
  if (!file) return Fail(file.error());
  auto location = Location(file->storage_location_id);
  if (!location) return Fail(location.error());
  std::optional<LocalSource> none;
  if (location->provider != "local") return none;
  // Judged on real paths: a link inside the folder that leads outside it
  // does not hand out the outside file.
  auto real = RealPath(file->storage_file_id);
  auto real_root = RealPath(location->provider_account_id);
  if (!real || !real_root || !storage::IsPathContained(*real, *real_root, false)) return none;
  struct stat st;
  if (stat(real->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return none;
  return std::optional<LocalSource>(LocalSource{
      file->storage_file_id, static_cast<int64_t>(st.st_size),
      file->mime_type.Valid && !file->mime_type.S.empty() ? file->mime_type.S : "application/octet-stream"});
}

Result<TaskRef> Files::ReindexFile(const auth::AuthenticatedUser& user, const std::string& file_id) const {
  auto file = GetOwnedFile(user, file_id);
  if (!file) return Fail(file.error());
  auto task = app_->queue->Enqueue(base::Context::Background(), file->storage_location_id, "incremental",
                                   {file->storage_file_id}, true);
  if (!task) return Fail(task.error());
  return TaskRef{std::move(*task)};
}

Result<OfficePreview> Files::GetOfficePreview(const base::Context& ctx, const auth::AuthenticatedUser& user,
                                              const std::string& file_id) const {
  auto file = GetOwnedFile(user, file_id);
  if (!file) return Fail(file.error());
  const std::string kind = office::KindFor(file->filename);
  if (kind.empty()) {
    return Fail(apperr::BadRequest(
        "Only .docx, .xlsx and .pptx files can be previewed in the app. Open it in its own app instead."));
  }
  const Error too_large =
      apperr::BadRequest("This file is too large to preview in the app. Open it in its own app instead.");
  if (file->file_size.Valid && file->file_size.N > kMaxPreviewBytes) return Fail(too_large);
  auto renderer = renderers_.find(kind);
  if (renderer == renderers_.end() || !renderer->second) {
    const char* name = kind == "word" ? "Word" : kind == "excel" ? "Excel" : "PowerPoint";
    return Fail(apperr::ServiceUnavailable(fmt::format("The {} preview service is not available yet.", name)));
  }
  // The api process answers many requests at once, and a small package can
  // expand to hundreds of megabytes: the bytes are reserved before they are
  // read (the catalogued size, or the limit when there is none) and grown by
  // what the package declares once it is in memory.
  auto held = preview_memory_.Reserve(ctx, file->file_size.Valid ? file->file_size.N : kMaxPreviewBytes);
  if (!held) return Fail(held.error());
  // The catalogue's size may be old or missing: what is read is what counts.
  auto content = ReadContent(ctx, *file, kMaxPreviewBytes, too_large);
  if (!content) return Fail(content.error());
  const int64_t unreserved = std::max<int64_t>(0, static_cast<int64_t>(content->size()) - held->bytes());
  if (Status grown = preview_memory_.Grow(ctx, *held, unreserved + indexing::DeclaredExpansion(kind, *content));
      !grown) {
    return Fail(grown.error());
  }
  Result<OfficePreview> preview = renderer->second(*content);
  if (!preview) {
    return Fail(apperr::BadRequest(
        "This file couldn't be read for a preview. It may be damaged or password protected."));
  }
  return preview;
}

Result<db::IndexedFile> Files::UpdateMetadata(const base::Context& ctx, const auth::AuthenticatedUser& user,
                                              const std::string& file_id, const MetadataInput& input) {
  auto edit = ValidateMetadataInput(input);
  if (!edit) return Fail(edit.error());
  auto file = GetOwnedFile(user, file_id);
  if (!file) return Fail(file.error());
  jsonobj::Object metadata = jsonobj::Object::MustParse(file->metadata.bytes());
  ApplyMetadataEdit(metadata, *edit);
  auto written = app_->db.Exec(base::Context::Background(),
                               "UPDATE indexed_files SET metadata = jsonb(?), updated_at = ? WHERE id = ?",
                               {metadata.Bytes(), db::Now(), file->id});
  if (!written) return Fail(written.error());
  auto updated = GetOwnedFile(user, file_id);
  if (!updated) return Fail(updated.error());
  if (auto st = app_->indexing->UpsertSearchIndex(ctx, *updated, user.id); !st) return Fail(st.error());
  return updated;
}

}  // namespace nuvra::core
