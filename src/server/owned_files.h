// The bytes the development server sends for a user's own files: a
// catalogued file's content (read through its location's provider) and the
// preview files made per content hash (thumbnails and 3-D models).
//
// Both check ownership first; their errors are the answers the caller
// receives (404 for files and previews the user does not have). Stateless;
// safe from any thread.
#pragma once

#include <string>

#include "apperr/error.h"
#include "base/context.h"

namespace nuvra::core {
class App;
namespace auth {
struct AuthenticatedUser;
}
}  // namespace nuvra::core

namespace nuvra::server {

struct FileBytes {
  std::string mime_type;
  std::string bytes;
};

// The whole content of the user's catalogued file, read by the file
// catalogue's GetFileContent with its checks: 404 "File <id> not found" when
// it is not the user's, 400 when it is larger than the catalogue serves
// (stored size, or a local file's size on disk before it is read), otherwise
// the provider's read (its errors unchanged). The MIME type is the stored
// one, "application/octet-stream" when none.
Result<FileBytes> FileContent(core::App& app, const base::Context& ctx, const core::auth::AuthenticatedUser& user,
                              const std::string& file_id);

enum class PreviewKind { kThumbnail, kModel };

// The preview file of a content hash, through the previews service and its
// cache (the same lookup as the preview channels): 404 "Invalid preview
// reference" for a hash that is not hexadecimal, 404 "Preview not found" when
// no catalogued file of the user has that hash, 404 "Thumbnail not found" /
// "Model not found" when the file cannot be read from the previews directory.
Result<FileBytes> PreviewFile(core::App& app, const base::Context& ctx, const core::auth::AuthenticatedUser& user,
                              const std::string& hash, PreviewKind kind);

}  // namespace nuvra::server
