#include "server/owned_files.h"

#include "apperr/http_error.h"
#include "core/app.h"
#include "core/auth/auth.h"
#include "core/previews.h"
#include "core/files/files.h"
#include "db/db.h"

namespace nuvra::server {

Result<FileBytes> FileContent(core::App& app, const base::Context& ctx, const core::auth::AuthenticatedUser& user,
                              const std::string& file_id) {
  if (!app.files) return Fail(apperr::ServiceUnavailable("The file catalogue is not available."));
  auto content = app.files->GetFileContent(ctx, user, file_id);
  if (!content) return Fail(content.error());
  return FileBytes{content->mimeType.empty() ? "application/octet-stream" : content->mimeType,
                   std::move(content->buffer)};
}

Result<FileBytes> PreviewFile(core::App& app, const base::Context& ctx, const core::auth::AuthenticatedUser& user,
                              const std::string& hash, PreviewKind kind) {
  if (!app.previews) return Fail(apperr::ServiceUnavailable("The previews service is not available."));
  auto file = kind == PreviewKind::kThumbnail ? app.previews->Thumbnail(ctx, user, hash)
                                              : app.previews->Model(ctx, user, hash);
  if (!file) return Fail(file.error());
  return FileBytes{(*file)->mime_type, (*file)->buffer};
}

}  // namespace nuvra::server
