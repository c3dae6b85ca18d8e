// Stored chunk sketches: one row per indexed file in file_chunk_sketches,
// current while its content hash matches the file's.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "apperr/error.h"
#include "base/context.h"
#include "db/db.h"
#include "helpers/resource_budget.h"

namespace nuvra::core {
class App;
}

namespace nuvra::core::files {

// Inserts the file's sketch, or replaces the one stored for it; last writer
// wins between the job and the back-fill.
Status SaveSketch(const base::Context& ctx, const db::DB& db, std::string_view file_id, std::string_view content_hash,
                  const std::vector<std::uint64_t>& hashes, std::int64_t chunks);

// One back-fill pass: removes the rows of files that are gone, then sketches
// up to 200 large local files without a current sketch, each after waiting
// for the resource budget. A file that cannot be read, or lies outside its
// location, gets an empty sketch so it is not tried again until its content
// changes; locations on a removable drive that is not mounted are left for a
// later pass. Returns the number of sketches saved.
Result<int> BackfillChunkSketches(const base::Context& ctx, App& app, helpers::ResourceBudget& budget);

// The worker's back-fill task: a pass every two minutes while the flag is on,
// the first one two minutes after start; returns when ctx ends.
void RunChunkSketchBackfill(const base::Context& ctx, App& app, helpers::ResourceBudget& budget);

}  // namespace nuvra::core::files
