// Files made to hurt, indexed as a user's Downloads folder would be: the
// built backend's worker catalogues every file of the hostile corpus with a
// clear error or a bounded result, is never restarted, stays within its
// memory, and finishes the job within the deadlines of its readers; the
// previews of the same files are then asked for over the line protocol.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "e2e/heavy_folder_support.h"
#include "e2e/hostile_corpus.h"
#include "jsonobj/parse.h"
#include "jsonobj/writer.h"
#include "testutil/testutil.h"

namespace nuvra::e2e {
namespace {

namespace fs = std::filesystem;

// The longest deadline a reader of these files has (a model's tessellation,
// 60 s), once more for the files read beside it on a busy machine, and a
// margin for start-up and the search server. A job that runs past this is a
// reader that ignores its deadline, not a slow machine.
constexpr auto kJobBound = std::chrono::seconds(60 + 60 + 60);
// The worker's peak resident memory.
constexpr long kPeakBoundKiB = 1024L * 1024L;
// What one file's stored metadata (its text included) may take.
constexpr size_t kMetadataBound = 64u << 20;

class HostileFilesTest : public HeavyFolderTest {};

TEST_F(HostileFilesTest, EveryFileFailsAloneWithinBoundedMemoryAndTime) {
  const fs::path root = dir_.path() / "Downloads";
  const auto corpus = WriteHostileCorpus(root);

  ASSERT_NO_FATAL_FAILURE(StartWithWorker());
  const std::optional<pid_t> worker = worker_;

  const auto started = std::chrono::steady_clock::now();
  jsonobj::Value job;
  // Polled past the bound, so that a slow job is measured rather than cut off.
  const bool done = IndexFolder(root, job).has_value();
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(done) << jsonobj::ToJSON(job);
  EXPECT_EQ(Text(job.Find("status")), "completed") << jsonobj::ToJSON(job);
  EXPECT_LT(took, kJobBound) << "the job took "
                             << std::chrono::duration_cast<std::chrono::seconds>(took).count() << " s";

  // The same worker, never restarted, within its memory.
  EXPECT_EQ(WorkerOf(backend_->process().pid()), worker);
  const long peak = StatusKiB(*worker, "VmHWM");
  ASSERT_GT(peak, 0) << "the worker is gone";
  if (!kSanitized) {
    // The sanitizer's shadow memory and quarantine are no memory of the code.
    EXPECT_LT(peak, kPeakBoundKiB) << "worker peak resident memory " << peak << " kB";
  }
  std::printf("job %lld s, worker peak resident memory %ld kB\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(took).count()), peak);

  // One value of a file's row ("NULL" when the value is none; empty when
  // there is no row).
  auto value = [&](const HostileFile& file, const std::string& expr) {
    std::string v = QueryRows(backend_->db_path(),
                              "SELECT " + expr + " FROM indexed_files WHERE filename = '" + file.name + "'");
    if (!v.empty() && v.back() == '\n') v.pop_back();
    return v;
  };
  for (const auto& file : corpus) {
    SCOPED_TRACE(file.name + ": " + file.why);
    const std::string hash = value(file, "content_hash");
    ASSERT_FALSE(hash.empty()) << "not catalogued";
    EXPECT_LT(std::stoull(value(file, "coalesce(length(metadata), 0)")), kMetadataBound);
    const std::string error = value(file, "coalesce(json_extract(metadata, '$.extractionError'), '')");
    if (!error.empty()) {
      // Refused with the error that names what went wrong, not an
      // allocation failure or an unknown fault.
      EXPECT_FALSE(file.error.empty()) << "expected to be read within bounds; extractionError: " << error;
      if (!file.error.empty()) {
        EXPECT_TRUE(error.starts_with(file.error)) << "extractionError: " << error;
      }
    } else {
      EXPECT_FALSE(file.field.empty()) << "read, though expected to be refused with \"" << file.error << "...\"";
      if (!file.field.empty()) {
        const std::string member = value(file, "json_extract(metadata, '$." + file.field + "')");
        EXPECT_NE(member.find(file.holds), std::string::npos)
            << file.field << " (" << member.size() << " bytes): " << member.substr(0, 300);
      }
    }

    // Its thumbnail, or the thumbnail's clear absence.
    jsonobj::Value thumb = Request("preview.thumbnail", "[" + jsonobj::QuoteString(hash) + "]");
    if (!Ok(thumb)) {
      const jsonobj::Value* e = thumb.Find("error");
      ASSERT_NE(e, nullptr) << jsonobj::ToJSON(thumb);
      EXPECT_EQ(Text(e->Find("message")), "Thumbnail not found") << jsonobj::ToJSON(thumb);
    } else {
      EXPECT_FALSE(Text(thumb.Find("data")->Find("buffer")).empty());
    }
  }
  EXPECT_TRUE(Ok(Request("health")));
}

}  // namespace
}  // namespace nuvra::e2e
