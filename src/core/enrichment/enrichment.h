// Enrichment: AI enrichment of files. The local language model describes a
// file so search finds it by what it is about; the description (and, for
// files with enough text, a summary, key points and search terms) is added
// to the file's metadata and its full text (enrichment_answer.h).
//
// Runs in the worker process, in two ways: the indexing job's per-file
// processing calls Enrich on each file when the location's owner has the
// assistant setting "Context" on, and a queued task of mode "ai" runs
// EnrichLocation, a location-wide pass with its own "ai_enrich" job row over
// the files never enriched.
//
// Enrichment never fails a file or a job: a model that is not ready, a
// failed request or a blank description leave the metadata as it was.
//
// Thread-safety: Enrich is called by the job's file workers at once; one
// mutex lets only one enrichment request reach the model at a time in the
// process (schema building and answer reading included). EnrichLocation
// handles its files one at a time. The seams are set before first use.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "apperr/error.h"
#include "base/context.h"
#include "core/clock.h"
#include "core/queue/job_runner.h"
#include "db/records.h"
#include "jsonobj/object.h"
#include "logx/logger.h"

namespace nuvra::core {

class App;

// What enrichment needs from around it, replaceable in tests.
struct EnrichmentSeams {
  // Waits for the resource budget before each file of an "ai" task.
  std::function<void(const base::Context& ctx)> wait_budget;
  // The time written as "aiEnrichedAt".
  WallClock clock;
  // Brings the search document of a freshly enriched row up to date: the
  // passages of its new text embedded, the document replaced (without
  // vectors when the text could not be embedded).
  std::function<Status(const base::Context& ctx, const db::IndexedFile& row, const std::string& owner_id)>
      update_search_document;
};

// The outcome of enriching one stored file: its metadata changed, and an
// error when a step failed (a file whose search document could not be
// written is changed and failed at once).
struct EnrichFileOutcome {
  bool changed = false;
  std::optional<Error> error;
};

class Enrichment {
 public:
  // Uses app->db, app->auth, app->storage, app->llm, app->ollama,
  // app->embedder and app->meili_index, which must outlive it.
  explicit Enrichment(App* app);
  Enrichment(const Enrichment&) = delete;
  Enrichment& operator=(const Enrichment&) = delete;

  // The enriched copy of metadata, or nothing when enabled is false, no
  // model is ready, the request failed or the description was blank.
  std::optional<jsonobj::Object> Enrich(const base::Context& ctx, const jsonobj::Object& metadata,
                                        std::string_view filename, std::string_view file_type, bool enabled);

  // Enriches every file of the location that was never enriched, newest
  // first, under a job row of type "ai_enrich"; on_progress (may be empty)
  // sees (files done, total) after each file. Errors: the location's
  // not-found error, 400 "Turn on Context first: ..." when its owner is
  // missing or has Context off, "the local AI model isn't ready yet; ..."
  // when no model is ready, a query or insert failure (no job row then), and
  // the context's error when cancelled (the job row then 'failed').
  Result<IndexingResult> EnrichLocation(const base::Context& ctx, const std::string& location_id,
                                        const JobRunner::ProgressFn& on_progress);

  // Enriches one stored file and brings its row and search document up to
  // date.
  EnrichFileOutcome EnrichOne(const base::Context& ctx, const std::string& file_id, const std::string& owner_id);

  EnrichmentSeams& seams() { return seams_; }

 private:
  Result<db::IndexedFile> ReadFile(const base::Context& ctx, const std::string& file_id) const;
  Result<std::vector<std::string>> NeverEnriched(const base::Context& ctx, const std::string& location_id) const;
  void WriteJobProgress(const base::Context& ctx, const std::string& job_id, int64_t processed, int64_t failed,
                        int64_t changed) const;

  App* app_;
  logx::Logger log_{"IndexingService"};
  EnrichmentSeams seams_;
  std::mutex mu_;  // one model request at a time
};

// The error of an "ai" task whose location's owner has Context off.
Error ContextOffError();
// The error of an "ai" task while no model is ready.
Error ModelNotReadyError();

}  // namespace nuvra::core
