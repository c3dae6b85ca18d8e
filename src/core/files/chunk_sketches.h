// Stored chunk sketches: one row per indexed file in file_chunk_sketches,
// current while its content hash matches the file's.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "apperr/error.h"
#include "base/context.h"
#include "db/db.h"

namespace nuvra::core::files {

// Inserts the file's sketch, or replaces the one stored for it; last writer
// wins between the job and the back-fill.
Status SaveSketch(const base::Context& ctx, const db::DB& db, std::string_view file_id, std::string_view content_hash,
                  const std::vector<std::uint64_t>& hashes, std::int64_t chunks);

}  // namespace nuvra::core::files
