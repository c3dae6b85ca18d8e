// The set-up of the search index "files" when the search server becomes
// ready (the App's OnMeiliReady): the index with primary key "id", its
// attribute settings, the "default" embedder for user-provided passage
// vectors, and the back-fills of documents and vectors that follow on a
// background task.
//
// Runs once per start of the api process, from the managed search server's
// ready hook. Log lines go under "MeiliSearchService".
#pragma once

#include <string_view>

#include "apperr/error.h"
#include "base/context.h"
#include "jsonobj/value.h"
#include "logx/logger.h"

namespace nuvra::core {

class App;

inline constexpr std::string_view kFilesIndex = "files";
inline constexpr std::string_view kFilesPrimaryKey = "id";
inline constexpr int kDefaultEmbeddingDimensions = 384;

// The four attribute lists, in their order, as one settings object.
jsonobj::Value SearchIndexSettings();

// The embedder's dimension: the leading decimal integer of
// EMBEDDING_DIMENSIONS (leading white space skipped); 384 when unset, not a
// number, or not positive.
int EmbeddingDimensions();

// The set-up. Fails (with "Continuing without MeiliSearch - search will be
// unavailable until it's reachable: <cause>") only when the index cannot be
// created or the settings cannot be sent; then search stays unavailable in
// this process.
Status SetUpSearchIndex(App& app, const base::Context& ctx);

// Configures the "default" embedder when the index has none (after opting
// the documents already there out of vector search). Never fails: a failure
// is logged and search stays keyword-only.
void EnsureEmbeddersConfigured(App& app, const base::Context& ctx, const logx::Logger& log);

}  // namespace nuvra::core
