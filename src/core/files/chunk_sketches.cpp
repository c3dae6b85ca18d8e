#include "core/files/chunk_sketches.h"

#include <filesystem>
#include <optional>

#include "core/app.h"
#include "core/experimental.h"
#include "experimental/cdc/sketch.h"
#include "hashing/file_reader.h"
#include "logx/logger.h"
#include "storage/containment.h"
#include "storage/provider.h"
#include "storage/removable_volumes.h"

namespace nuvra::core::files {

Status SaveSketch(const base::Context& ctx, const db::DB& db, std::string_view file_id, std::string_view content_hash,
                  const std::vector<std::uint64_t>& hashes, std::int64_t chunks) {
  auto done = db.Exec(ctx,
                      "INSERT INTO \"file_chunk_sketches\" (\"file_id\", \"content_hash\", \"chunk_count\", \"sketch\") "
                      "VALUES (?, ?, ?, ?) ON CONFLICT (\"file_id\") DO UPDATE SET "
                      "\"content_hash\" = excluded.\"content_hash\", \"chunk_count\" = excluded.\"chunk_count\", "
                      "\"sketch\" = excluded.\"sketch\"",
                      {std::string(file_id), std::string(content_hash), chunks, db::Blob{cdc::EncodeSketch(hashes)}});
  if (!done) return Fail(done.error());
  return {};
}

namespace {

constexpr int kPassFiles = 200;
constexpr int kBatchFiles = 20;

struct Todo {
  std::string id;
  std::string path;
  std::string hash;
  std::string root;
};

// The sketch of a local file, or an empty one when it cannot be read.
cdc::ChunkSketch SketchLocalFile(const Todo& todo, helpers::ResourceBudget& budget) {
  if (!storage::IsPathContained(todo.path, todo.root, false)) return {};
  auto file = hashing::FileReader::Open(todo.path, hashing::FileReader::Pacing::kDirect);
  if (!file) return {};
  auto read = budget.Reader([&](std::span<char> buffer) { return file->Read(buffer); });
  auto sketch = cdc::SketchReader(read);
  return sketch ? std::move(*sketch) : cdc::ChunkSketch{};
}

}  // namespace

Result<int> BackfillChunkSketches(const base::Context& ctx, App& app, helpers::ResourceBudget& budget) {
  auto orphans = app.db.Exec(ctx,
                             "DELETE FROM \"file_chunk_sketches\" WHERE \"file_id\" NOT IN "
                             "(SELECT \"id\" FROM \"indexed_files\")");
  if (!orphans) return Fail(orphans.error());

  // A removable drive's folder is there only while it is mounted; sketching
  // its files now would store empty sketches and mark them done for good.
  auto locations = app.db.Query(ctx,
                                "SELECT \"id\", \"provider_account_id\", coalesce(\"volume_uuid\", '') "
                                "FROM \"storage_locations\" WHERE \"provider\" = 'local'");
  if (!locations) return Fail(locations.error());
  std::string skip_sql;
  db::Params args;
  for (const auto& row : *locations) {
    std::string id, root, volume;
    if (auto st = row.Scan(&id, &root, &volume); !st) return Fail(st.error());
    if (storage::IsLocalRootAvailable(storage::kKindLocal, root, volume)) continue;
    skip_sql += skip_sql.empty() ? "?" : ", ?";
    args.push_back(id);
  }
  const std::string sql =
      "SELECT f.\"id\", f.\"storage_file_id\", f.\"content_hash\", l.\"provider_account_id\" "
      "FROM \"indexed_files\" f JOIN \"storage_locations\" l ON l.\"id\" = f.\"storage_location_id\" "
      "LEFT JOIN \"file_chunk_sketches\" s ON s.\"file_id\" = f.\"id\" "
      "WHERE l.\"provider\" = 'local' AND f.\"file_size\" >= 1048576 "
      "AND (s.\"file_id\" IS NULL OR s.\"content_hash\" <> f.\"content_hash\") " +
      (skip_sql.empty() ? std::string() : "AND l.\"id\" NOT IN (" + skip_sql + ") ") + "LIMIT " +
      std::to_string(kBatchFiles);

  int handled = 0;
  int saved = 0;
  while (handled < kPassFiles) {
    auto rows = app.db.Query(ctx, sql, args);
    if (!rows) return Fail(rows.error());
    if (rows->empty()) break;
    for (const auto& row : *rows) {
      Todo todo;
      if (auto st = row.Scan(&todo.id, &todo.path, &todo.hash, &todo.root); !st) return Fail(st.error());
      if (ctx.Done() || !app.experimental->On("chunk-dedup")) return saved;
      budget.Wait(ctx);
      const cdc::ChunkSketch sketch = SketchLocalFile(todo, budget);
      if (auto st = SaveSketch(ctx, app.db, todo.id, todo.hash, sketch.hashes, sketch.chunks); !st) {
        return Fail(st.error());
      }
      ++saved;
      ++handled;
    }
  }
  return saved;
}

void RunChunkSketchBackfill(const base::Context& ctx, App& app, helpers::ResourceBudget& budget) {
  const logx::Logger log("ChunkSketches");
  while (ctx.SleepFor(std::chrono::seconds(120))) {
    if (!app.experimental->On("chunk-dedup")) continue;
    auto saved = BackfillChunkSketches(ctx, app, budget);
    if (!saved) {
      log.Warn("Chunk sketch pass failed: {}", saved.error().message());
    } else if (*saved > 0) {
      log.Log("Sketched {} large file(s) for chunk level duplicate detection", *saved);
    }
  }
}

}  // namespace nuvra::core::files
