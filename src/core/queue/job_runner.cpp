#include "core/queue/job_runner.h"

#include <memory>

#include "core/app.h"
#include "core/enrichment/enrichment.h"
#include "core/indexing/job/index_jobs.h"
#include "imaging/warm.h"
#include "pdfx/pdfx.h"

namespace nuvra::core {

// The indexing job runs location-wide tasks and the AI enrichment the "ai"
// tasks; the PDF engine's and the decoders' warm-up join here with the
// service that owns them.
JobRunner DefaultJobRunner(App& app) {
  auto jobs = std::make_shared<indexing::IndexJobs>(&app, indexing::DefaultJobSeams(app));
  JobRunner r;
  r.index_storage_location = [jobs](const base::Context& ctx, const std::string& location_id,
                                    const std::string& mode, const std::vector<std::string>& file_paths,
                                    const IndexOptions& options) {
    return jobs->IndexStorageLocation(ctx, location_id, mode, file_paths, options);
  };
  Enrichment* enrichment = app.enrichment.get();
  r.enrich_location = [enrichment](const base::Context& ctx, const std::string& location_id,
                                   const JobRunner::ProgressFn& on_progress) {
    return enrichment->EnrichLocation(ctx, location_id, on_progress);
  };
  r.warm = [] {
    pdfx::Warm();
    imaging::Warm();
  };
  return r;
}

}  // namespace nuvra::core
