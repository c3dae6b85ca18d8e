// JobSeams: what the indexing job needs of the services around it — the
// provider and its credentials, the removable-drive check, the search
// documents and their removal, the vector stage, AI enrichment, previews and
// text found in pictures — as one record of functions.
//
// DefaultJobSeams fills it over the container: providers from the storage
// package with the storage service's credentials; the search document of
// search_document.h, sent to the container's search index, whose tasks the
// Indexing service's task watch follows and whose documents it sends again;
// removal and the vector stage of the Indexing service (without it, removal
// of the rows alone, no vectors and no watch); the container's AI
// enrichment (none without it); the preview generator over the previews
// directory; no picture text. The services that own those
// install their functions over the defaults when they join the container.
//
// Thread-safety: written before the first job; afterwards the functions are
// called from the job's file workers concurrently and must allow that.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apperr/error.h"
#include "base/context.h"
#include "core/indexing/task_watch.h"
#include "db/records.h"
#include "extract/metadata.h"
#include "jsonobj/value.h"
#include "storage/provider.h"
#include "storage/records.h"

namespace nuvra::core {
class App;
}

namespace nuvra::core::indexing {

// A document id and the text whose passages are to be embedded.
struct VectorItem {
  std::string id;
  std::string text;
};

// The vector stage of one job: embeds passages in the background.
class VectorSink {
 public:
  virtual ~VectorSink() = default;
  virtual void Add(std::vector<VectorItem> items) = 0;
  // No more items; the stage finishes on its own.
  virtual void Close() = 0;
};

// What the preview generator made of a file; empty texts when nothing.
struct PreviewResult {
  std::string thumbnail_url;
  std::string gltf_model_url;
  std::string perceptual_hash;
  std::optional<jsonobj::Value> bounding_box;  // {min, max, size, center}
  std::optional<double> volume;
};

struct JobSeams {
  std::function<Result<std::unique_ptr<storage::Provider>>(std::string_view kind, const storage::Deps& deps)>
      new_provider;
  std::function<Result<storage::Credentials>(const base::Context& ctx, const db::StorageLocation& row)>
      credentials_for;
  // Lets the location's provider renew its access token while the job runs
  // (OneDrive); may stay empty.
  std::function<void(storage::Provider& provider, const db::StorageLocation& row)> attach_token_renewal;
  // False when a removable drive holding a local location is not mounted;
  // true for every other kind.
  std::function<bool(std::string_view kind, const std::string& root, const std::string& volume_uuid)>
      is_local_root_available;

  // The search document of a stored row (no vectors), owned by owner_id.
  std::function<jsonobj::Value(const db::IndexedFile& row, const std::string& owner_id)> build_document;
  // Adds or replaces documents in the search index: the engine's task (not
  // waited for), or none when there is no engine to follow.
  std::function<Result<std::optional<meili::Task>>(const base::Context& ctx,
                                                   const std::vector<jsonobj::Value>& documents)>
      add_documents;
  // A watch of the engine's tasks for one job; none: tasks are not followed.
  std::function<std::unique_ptr<TaskWatch>(const base::Context& ctx)> new_task_watch;
  // Sends the files' documents again, built from their rows as they are now;
  // none when no row is left.
  std::function<Result<std::optional<meili::Task>>(const base::Context& ctx, const std::vector<std::string>& ids)>
      resend_documents;
  // Removes a catalogued file: its versions, its row and its search document.
  std::function<Status(const base::Context& ctx, const std::string& file_id)> remove_indexed_file;
  // Starts the vector stage of a job; empty result: passages are not embedded.
  std::function<std::unique_ptr<VectorSink>(const base::Context& ctx)> new_vector_sink;

  // AI enrichment of a file's metadata (returns it unchanged when off).
  std::function<extract::Metadata(const base::Context& ctx, extract::Metadata metadata, const std::string& filename,
                                   std::string_view file_type, bool context_enabled)>
      enrich;
  // Metadata of a big local video probed by path.
  std::function<extract::Metadata(const base::Context& ctx, const std::string& path, const std::string& filename)>
      video_metadata;
  // Previews of a file read into memory, and of a big video by path.
  std::function<PreviewResult(const base::Context& ctx, std::string_view file_type, const std::string& content_hash,
                              std::string_view content)>
      preview;
  std::function<PreviewResult(const base::Context& ctx, const std::string& path, const std::string& content_hash)>
      video_preview;
  // Text recognised in the pictures of an office file or in an image; empty
  // when the file is neither or nothing was found. Ends early with ctx.
  std::function<std::string(const base::Context& ctx, const std::string& filename, std::string_view content)>
      picture_text;
};

// The defaults described above.
JobSeams DefaultJobSeams(App& app);

}  // namespace nuvra::core::indexing
