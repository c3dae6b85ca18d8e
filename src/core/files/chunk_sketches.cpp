#include "core/files/chunk_sketches.h"

#include "experimental/cdc/sketch.h"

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

}  // namespace nuvra::core::files
