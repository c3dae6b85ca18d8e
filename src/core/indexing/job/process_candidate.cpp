// Per-file processing: read, hash, extract, enrich, fingerprint, preview and
// store one candidate, and return its search document and text to embed.
#include <fmt/format.h>

#include <chrono>

#include "core/app.h"
#include "core/experimental.h"
#include "core/files/chunk_sketches.h"
#include "core/indexing/job/index_jobs.h"
#include "core/indexing/job/phase_timer.h"
#include "db/helpers.h"
#include "experimental/cdc/sketch.h"
#include "extract/filename.h"
#include "extract/simhash.h"
#include "filetype/file_type.h"
#include "hashing/digest.h"
#include "hashing/file_hash.h"
#include "hashing/file_reader.h"
#include "hashing/fingerprint.h"
#include "imaging/memory_reserve.h"
#include "imaging/shared_decode.h"
#include "jsonobj/object.h"
#include "jsutil/text.h"
#include "storage/js_time.h"

namespace nuvra::core::indexing {

namespace {

constexpr size_t kPictureTextCut = 400'000;

// The file's modification time for its row: NULL when the listing gave none,
// so no made-up date reaches date filters, recent counts or the index.
db::Time StoredModifiedTime(const Candidate& c) {
  if (!c.HasModifiedTime()) return db::Time{};
  return db::TimeOf(std::chrono::floor<std::chrono::microseconds>(c.modified_time));
}

// The version row's time, which cannot be NULL: a file without a
// modification time records the time it was indexed (failing the file would
// fail it again at every scan).
db::Time VersionModifiedTime(const db::Time& modified_at) { return modified_at.Valid ? modified_at : db::Now(); }

struct Row {
  std::string id;
  std::string file_type;
  db::String sha256;
  db::String simhash;
  PreviewResult preview;
  db::Time indexed_at;
  db::Time modified_at;
  std::string metadata;
  std::string version_metadata;
  bool new_version = false;
};

Result<db::IndexedFile> WriteStep(db::Tx& tx, const db::StorageLocation& location, const Candidate& c,
                                  const db::IndexedFile* existing, const Row& r) {
  const db::Params values = {location.id,
                             c.storage_file_id,
                             c.filename,
                             r.file_type,
                             db::StringOrNull(c.mime_type),
                             c.size,
                             c.content_hash,
                             r.sha256,
                             db::StringOrNull(r.preview.perceptual_hash),
                             r.simhash,
                             db::StringOrNull(r.preview.thumbnail_url),
                             db::StringOrNull(r.preview.gltf_model_url),
                             r.indexed_at,
                             r.modified_at,
                             r.metadata};
  Result<db::ExecResult> w = Fail(Error("unreached"));
  if (existing != nullptr) {
    db::Params args = values;
    args.push_back(r.id);
    w = tx.Exec(
        "UPDATE \"indexed_files\" SET \"storage_location_id\" = ?, \"storage_file_id\" = ?, \"filename\" = ?, "
        "\"file_type\" = ?, \"mime_type\" = ?, \"file_size\" = ?, \"content_hash\" = ?, \"content_sha256\" = ?, "
        "\"perceptual_hash\" = ?, \"text_simhash\" = ?, \"thumbnail_url\" = ?, \"gltf_model_url\" = ?, "
        "\"indexed_at\" = ?, \"modified_at\" = ?, \"metadata\" = jsonb(?), \"updated_at\" = datetime('now') "
        "WHERE \"id\" = ?",
        args);
  } else {
    db::Params args = {r.id};
    args.insert(args.end(), values.begin(), values.end());
    w = tx.Exec(
        "INSERT INTO \"indexed_files\" (\"id\", \"storage_location_id\", \"storage_file_id\", \"filename\", "
        "\"file_type\", \"mime_type\", \"file_size\", \"content_hash\", \"content_sha256\", \"perceptual_hash\", "
        "\"text_simhash\", \"thumbnail_url\", \"gltf_model_url\", \"indexed_at\", \"modified_at\", \"metadata\") "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, jsonb(?))",
        args);
  }
  if (!w) return Fail(w.error());
  if (r.new_version) {
    auto v = tx.Exec(
        "INSERT INTO \"file_versions\" (\"id\", \"file_id\", \"storage_file_id\", \"filename\", \"content_hash\", "
        "\"file_size\", \"modified_at\", \"metadata\") VALUES (?, ?, ?, ?, ?, ?, ?, jsonb(?))",
        {db::NewID(), r.id, c.storage_file_id, c.filename, c.content_hash, c.size,
         VersionModifiedTime(r.modified_at), r.version_metadata});
    if (!v) return Fail(v.error());
  }
  auto back = tx.QueryRow(fmt::format("SELECT {} FROM \"indexed_files\" WHERE \"id\" = ?", db::kIndexedFileColumns),
                          {r.id});
  if (!back) return Fail(back.error());
  return db::ScanIndexedFile(*back);
}

// Appends text found in pictures to the metadata's text, cut to the limit.
void AddPictureText(extract::Metadata& metadata, const std::string& found) {
  if (found.empty()) return;
  auto [current, ok] = metadata.String(extract::kFullTextContent);
  std::string joined = ok && !current.empty() ? current + "\n\n" + found : found;
  if (joined.size() > kPictureTextCut) joined = jsutil::Slice(joined, 0, kPictureTextCut);
  metadata.Set(extract::kFullTextContent, joined);
}

// The sketch of a large file for chunk-level duplicate detection: from the
// content already in memory, else streamed from the local file through the
// paced reader. A file that cannot be read simply gets none.
std::optional<cdc::ChunkSketch> ChunkSketch(App& app, const Candidate& c, std::string_view file_type,
                                            const std::optional<std::string>& content) {
  constexpr std::int64_t kSketchMinSize = 1 << 20;
  if (c.size < kSketchMinSize || c.cloud_placeholder || file_type == filetype::kGoogleDoc) return std::nullopt;
  if (!app.experimental->On("chunk-dedup")) return std::nullopt;
  if (content) return cdc::SketchBytes(*content);
  if (c.local_path.empty()) return std::nullopt;
  auto file = hashing::FileReader::Open(c.local_path, hashing::FileReader::Pacing::kPaced);
  if (!file) return std::nullopt;
  auto sketch = cdc::SketchReader([&](std::span<char> buffer) { return file->Read(buffer); });
  if (!sketch) return std::nullopt;
  return std::move(*sketch);
}

}  // namespace

Result<IndexJobs::FileContent> IndexJobs::ReadCandidate(const base::Context& ctx, Candidate& c,
                                                        std::string_view file_type) {
  FileContent out;
  const bool placeholder = c.size > kPlaceholderSize || c.cloud_placeholder;
  if (file_type != filetype::kGoogleDoc && !placeholder && !c.Streams(file_type)) {
    auto reserved = memory_->Reserve(ctx, c.size);
    if (!reserved) return Fail(reserved.error());
    out.held = std::move(*reserved);
    auto bytes = c.get_content(ctx);
    if (!bytes) return Fail(bytes.error());
    out.bytes = std::move(*bytes);
  }
  if (out.bytes && (c.content_hash.empty() || !c.local_path.empty())) {
    c.content_hash = hashing::MD5(*out.bytes);
  } else if (c.content_hash.empty() && !c.local_path.empty()) {
    auto h = c.size <= kPlaceholderSize
                 ? hashing::FileSized("md5", c.local_path, c.size)
                 : hashing::FingerprintLargeFile(c.local_path, c.size, storage::UnixMilli(c.modified_time));
    if (!h) return Fail(h.error());
    c.content_hash = *h;
  }
  return out;
}

Result<IndexJobs::Processed> IndexJobs::ProcessCandidate(const base::Context& ctx,
                                                         const db::StorageLocation& location, Candidate& c,
                                                         const db::IndexedFile* existing, bool context_enabled,
                                                         bool name_only, FileContent* read) {
  PhaseTimer timer;
  struct TimingLine {
    const PhaseTimer& t;
    const logx::Logger& log;
    const std::string& name;
    ~TimingLine() {
      if (t.on()) log.Log("{}", t.Line(name));
    }
  } timing_line{timer, log_, c.filename};

  Row r;
  r.file_type = std::string(filetype::Detect(c.filename, c.mime_type));
  const bool google_doc = r.file_type == filetype::kGoogleDoc;
  const bool placeholder = c.size > kPlaceholderSize || c.cloud_placeholder;
  const bool big_video = c.Streams(r.file_type);

  FileContent own;
  if (read == nullptr) {
    auto got = ReadCandidate(ctx, c, r.file_type);
    if (!got) return Fail(got.error());
    own = std::move(*got);
    read = &own;
  }
  MemoryBudget::Reservation held = std::move(read->held);
  std::optional<std::string> content = std::move(read->bytes);
  if (content) {
    if (const int64_t more = DeclaredExpansion(r.file_type, *content); more > 0) {
      // The file's bytes stay reserved while the rest waits its turn: they
      // are in memory all along.
      if (Status grown = memory_->Grow(ctx, held, more); !grown) return Fail(grown.error());
    }
  }
  // A picture's decode (for the text in it, its thumbnail and hash) adds
  // what it holds to this file's reservation, in line like its bytes, and
  // gives it back when that decode ends; a decode stops when the file does.
  // A picture that must be decoded whole is kept for the file's next reader
  // of it (shared_decodes), its reservation with it. A whole decode waits in
  // line once for the picture it keeps and what it holds only while it
  // runs, and gives the second part back apart.
  MemoryBudget* const memory = memory_;
  const auto shrinking = [&held, memory](int64_t bytes) {
    return imaging::MemoryHold(static_cast<void*>(nullptr),
                               [&held, memory, bytes](void*) { memory->Shrink(held, bytes); });
  };
  imaging::MemoryReserveScope decodes(
      [&ctx, &held, memory, shrinking](int64_t bytes) -> Result<imaging::MemoryHold> {
        if (Status grown = memory->Grow(ctx, held, bytes); !grown) return Fail(grown.error());
        return shrinking(bytes);
      },
      [&ctx] { return ctx.Done(); },
      [&ctx, &held, memory, shrinking](int64_t kept, int64_t passing) -> Result<imaging::DecodeHolds> {
        if (Status grown = memory->Grow(ctx, held, kept + passing); !grown) return Fail(grown.error());
        return imaging::DecodeHolds{shrinking(kept), shrinking(passing)};
      });
  std::optional<imaging::SharedDecodeScope> shared_decodes(std::in_place);
  timer.Mark("read");

  if (!google_doc && !c.cloud_placeholder) {
    if (placeholder || big_video) {
      if (c.hash_content) {
        auto h = c.hash_content("sha256");
        if (!h) return Fail(h.error());
        r.sha256 = db::StringOrNull(*h);
      }
    } else {
      r.sha256 = db::StringOrNull(hashing::SHA256(*content));
    }
  }
  const std::optional<cdc::ChunkSketch> sketch = ChunkSketch(*app_, c, r.file_type, content);
  timer.Mark("sketch");

  extract::Metadata metadata;
  if (name_only || placeholder) {
    if (extract::IsFilenameMetadataKind(r.file_type)) metadata = extract::Filename(c.filename);
  } else if (big_video) {
    metadata = seams_.video_metadata(ctx, c.local_path, c.filename);
  } else {
    metadata = extractor_.Run(ctx, content ? std::string_view(*content) : std::string_view(), c.filename, r.file_type);
  }
  timer.Mark("extract");

  if (!placeholder && !name_only && content) {
    AddPictureText(metadata, seams_.picture_text(ctx, c.filename, *content));
  }
  timer.Mark("ocr");

  if (!name_only) metadata = seams_.enrich(ctx, std::move(metadata), c.filename, r.file_type, context_enabled);
  timer.Mark("enrich");

  auto [text, has_text] = metadata.String(extract::kFullTextContent);
  if (!has_text) text.clear();
  if (!text.empty()) {
    if (auto fp = extract::TextSimHash(text)) r.simhash = db::StringOrNull(*fp);
  }

  if (!name_only) {
    if (big_video) {
      r.preview = seams_.video_preview(ctx, c.local_path, c.content_hash);
    } else if (!placeholder) {
      r.preview = seams_.preview(ctx, r.file_type, c.content_hash, content ? std::string_view(*content) : "");
    }
  }
  timer.Mark("preview");
  shared_decodes.reset();
  content.reset();
  held.Release();

  if (r.preview.bounding_box) metadata.Set("boundingBox", *r.preview.bounding_box);
  if (r.preview.volume) metadata.Set("volume", *r.preview.volume);
  if (!c.parent_id.empty()) metadata.Set("driveParentFolderId", c.parent_id);
  if (!c.web_url.empty()) metadata.Set("oneDriveWebUrl", c.web_url);
  std::string folder_url = c.folder_web_url;
  if (folder_url.empty() && existing != nullptr) {
    auto [old_url, ok] = jsonobj::Object::MustParse(existing->metadata.bytes()).String("oneDriveFolderWebUrl");
    if (ok) folder_url = old_url;
  }
  if (!folder_url.empty()) metadata.Set("oneDriveFolderWebUrl", folder_url);

  r.id = existing != nullptr ? existing->id : db::NewID();
  r.indexed_at = existing != nullptr && existing->indexed_at.Valid ? existing->indexed_at : db::Now();
  r.modified_at = StoredModifiedTime(c);
  r.metadata = metadata.Bytes();
  r.new_version = existing == nullptr || existing->content_hash != c.content_hash;
  if (r.new_version) {
    extract::Metadata without_text = metadata.Clone();
    without_text.Delete(extract::kFullTextContent);
    r.version_metadata = without_text.Bytes();
  }

  std::optional<db::IndexedFile> stored;
  Status committed = commits_.Do(ctx, [&](db::Tx& tx) -> Status {
    auto row = WriteStep(tx, location, c, existing, r);
    if (!row) return Fail(row.error());
    stored = std::move(*row);
    return {};
  });
  if (!committed) return Fail(committed.error());
  if (sketch) {
    auto saved = files::SaveSketch(ctx, app_->db, stored->id, c.content_hash, sketch->hashes, sketch->chunks);
    if (!saved) log_.Warn("Failed to save the chunk sketch of {}: {}", c.filename, saved.error().message());
  }

  Processed out;
  out.document = seams_.build_document(*stored, location.user_id);
  out.text = std::move(text);
  return out;
}

}  // namespace nuvra::core::indexing
