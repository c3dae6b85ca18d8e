#include "server/owned_files.h"

#include <fstream>
#include <sstream>

#include "apperr/http_error.h"
#include "core/app.h"
#include "core/auth/auth.h"
#include "core/files/files.h"
#include "db/db.h"

namespace nuvra::server {
namespace {

bool IsHex(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text) {
    const bool digit = c >= '0' && c <= '9';
    const bool lower = c >= 'a' && c <= 'f';
    const bool upper = c >= 'A' && c <= 'F';
    if (!digit && !lower && !upper) return false;
  }
  return true;
}

std::optional<std::string> ReadWhole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(out).str();
}

}  // namespace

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
  const bool thumbnail = kind == PreviewKind::kThumbnail;
  // Only hexadecimal text reaches the database and the file name below.
  if (!IsHex(hash)) return Fail(apperr::NotFound("Invalid preview reference"));
  auto owned = app.db.Query(ctx,
                            R"(SELECT 1 FROM "indexed_files" f
                               JOIN "storage_locations" l ON l."id" = f."storage_location_id"
                               WHERE f."content_hash" = ? AND l."user_id" = ? LIMIT 1)",
                            {hash, user.id});
  if (!owned) return Fail(owned.error());
  if (owned->empty()) return Fail(apperr::NotFound("Preview not found"));
  auto bytes = ReadWhole(app.previews_dir / (hash + (thumbnail ? ".png" : ".glb")));
  if (!bytes) return Fail(apperr::NotFound(thumbnail ? "Thumbnail not found" : "Model not found"));
  return FileBytes{thumbnail ? "image/png" : "model/gltf-binary", std::move(*bytes)};
}

}  // namespace nuvra::server
