// Indexes a copy of the machine's C headers (/usr/include) with the indexing
// job in this process, as the worker would (resource budget and load gate
// off), then rescans it unchanged. recollindex (Debian's recollcmd) indexes
// the same tree in the same run as the reference.
//
// The search index is not contacted: documents are handed to a sink that
// counts them, so the figures cover discovery, reading, hashing,
// extraction and the catalogue writes.
//
//   bench_index [max files, default 5000]
//
// Last line: "index: files=N new_files_per_s=A rescan_files_per_s=B
// worker_peak_rss_mb=R recoll_ratio=Q".
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/app.h"
#include "core/indexing/job/index_jobs.h"
#include "db/helpers.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nuvra::core::indexing::IndexJobs;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

int CopyTree(const fs::path& from, const fs::path& to, int max_files) {
  int n = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(from, fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator() && n < max_files; it.increment(ec)) {
    if (ec) break;
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    const fs::path dest = to / fs::relative(it->path(), from, ec);
    fs::create_directories(dest.parent_path(), ec);
    if (fs::copy_file(it->path(), dest, ec)) ++n;
  }
  return n;
}

double RecollSeconds(const fs::path& tree, const fs::path& work) {
  if (std::system("command -v recollindex > /dev/null 2>&1") != 0) return 0;
  const fs::path conf = work / "recoll";
  fs::create_directories(conf);
  std::ofstream(conf / "recoll.conf") << "topdirs = " << tree.string() << "\nloglevel = 1\n";
  const std::string cmd = "recollindex -c '" + conf.string() + "' > /dev/null 2>&1";
  const auto start = Clock::now();
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "recollindex failed\n");
  return Seconds(start);
}

}  // namespace

int main(int argc, char** argv) {
  // The process-wide budget and load gate read these as the process started;
  // set them before anything takes that snapshot, or the provider's listing
  // is still paced to the default share.
  setenv("NUVRA_RESOURCE_BUDGET", "off", 1);
  setenv("TOVK_HEADROOM", "off", 1);
  const int max_files = argc > 1 ? std::atoi(argv[1]) : 5000;
  const fs::path work = fs::temp_directory_path() / ("bench-index-" + nuvra::db::NewID());
  const fs::path tree = work / "tree";
  const int copied = CopyTree("/usr/include", tree, max_files);
  std::fprintf(stderr, "copied %d files\n", copied);

  setenv("DATABASE_PATH", (work / "data/tovk.sqlite").c_str(), 1);
  setenv("PREVIEWS_PATH", (work / "data/previews").c_str(), 1);
  setenv("NODE_ENV", "production", 1);
  auto app = nuvra::core::App::New("worker");
  if (!app) {
    std::fprintf(stderr, "App::New: %s\n", app.error().message().c_str());
    return 1;
  }
  auto& a = **app;
  (void)a.db.Exec(a.ctx, "INSERT INTO users(id, email) VALUES ('u', 'u@example.com')");
  (void)a.db.Exec(a.ctx,
                  "INSERT INTO storage_locations(id, user_id, provider, provider_account_id) VALUES ('l', 'u', "
                  "'local', ?)",
                  {tree.string()});

  std::atomic<int64_t> documents{0};
  auto seams = nuvra::core::indexing::DefaultJobSeams(a);
  seams.add_documents = [&](const nuvra::base::Context&, const std::vector<nuvra::jsonobj::Value>& docs) {
    documents += static_cast<int64_t>(docs.size());
    // Nothing reaches a search server here, so there is no engine task to follow.
    return nuvra::Result<std::optional<nuvra::meili::Task>>(std::nullopt);
  };
  seams.new_vector_sink = [](const nuvra::base::Context&) { return nullptr; };
  IndexJobs::Options options;
  options.use_process_gates = false;
  IndexJobs jobs(&a, std::move(seams), options);

  auto start = Clock::now();
  auto first = jobs.IndexStorageLocation(a.ctx, "l", "full", {}, {});
  const double first_s = Seconds(start);
  if (!first) {
    std::fprintf(stderr, "first scan: %s\n", first.error().message().c_str());
    return 1;
  }
  start = Clock::now();
  auto second = jobs.IndexStorageLocation(a.ctx, "l", "full", {}, {});
  const double rescan_s = Seconds(start);
  if (!second) return 1;

  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  const double peak_mb = static_cast<double>(ru.ru_maxrss) / 1024.0;
  const double recoll_s = RecollSeconds(tree, work);
  a.Shutdown();
  std::error_code ec;
  fs::remove_all(work, ec);

  const int64_t files = first->TotalFiles;
  std::fprintf(stderr, "first: %.2f s (%lld processed, %lld failed, %lld documents); rescan: %.2f s; recoll: %.2f s\n",
               first_s, static_cast<long long>(first->ProcessedFiles), static_cast<long long>(first->FailedFiles),
               static_cast<long long>(documents.load()), rescan_s, recoll_s);
  std::printf("index: files=%lld new_files_per_s=%.0f rescan_files_per_s=%.0f worker_peak_rss_mb=%.0f recoll_ratio=%s\n",
              static_cast<long long>(files), files / first_s, files / rescan_s, peak_mb,
              recoll_s > 0 ? std::to_string(recoll_s / first_s).substr(0, 5).c_str() : "NA");
  return 0;
}
