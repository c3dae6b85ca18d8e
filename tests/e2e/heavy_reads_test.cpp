// Small files whose reads are heavy by design, many at once: workbooks of
// millions of formula cells, pictures of 16384 x 16384 pixels, a Word
// document of long element names, a CAD shell that lists one face thousands
// of times, a deep-colour Photoshop document. Indexed together as a user's
// folder, they must leave the worker within its memory; previewed together,
// they must leave the api process within its own. Files that expand a
// thousandfold are read by the developer tool within a bound of their own.
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cad/heavy_cad_files.h"
#include "e2e/heavy_folder_support.h"
#include "imaging/heavy_pictures.h"
#include "jsonobj/parse.h"
#include "jsonobj/writer.h"
#include "media/heavy_xmp.h"
#include "office/heavy_word_files.h"
#include "office/heavy_workbooks.h"
#include "testutil/testutil.h"

extern char** environ;

namespace nuvra::e2e {
namespace {

namespace fs = std::filesystem;

constexpr long kMiB = 1024;  // in kB
constexpr long kWorkerPeakKiB = 1024 * kMiB;
constexpr long kApiPeakKiB = 512 * kMiB;
constexpr long kProbePeakKiB = 300 * kMiB;
// The sanitizer's build reads cells and pixels some fifty times slower: at
// full size the folder's job would outlast the test's time limit. There the
// files keep their kinds at a tenth of the cells and a quarter of the pixels
// (the peaks, which are the sanitizer's own there, go unchecked anyway).
constexpr size_t kFormulaCells = kSanitized ? 500'000 : 5'000'000;
constexpr int kWideSide = kSanitized ? 8192 : 16384;
constexpr int kPsdWidth = kSanitized ? 4000 : 8000, kPsdHeight = kSanitized ? 3000 : 6000;

void Write(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

std::string Text(const jsonobj::Value* v) { return v && v->is_string() ? v->string_value() : ""; }

class HeavyReadsTest : public HeavyFolderTest {};

TEST_F(HeavyReadsTest, AFolderOfHeavySmallFilesKeepsTheWorkerAndThePreviewsWithinTheirMemory) {
  const fs::path root = dir_.path() / "Heavy";
  fs::create_directories(root);
  {
    const std::string book = office::testing::FormulaWorkbook(kFormulaCells);
    for (int i = 1; i <= 8; ++i) Write(root / fmt::format("formulas-{}.xlsx", i), book);
    const std::string png = imaging::testing::BlankPng(kWideSide, kWideSide);
    for (int i = 1; i <= 4; ++i) Write(root / fmt::format("wide-{}.png", i), png);
    Write(root / "long-names.docx", office::testing::NameHeavyDocx(350'000, 340));
    Write(root / "one-face-shell.step", cad::testing::StepShellRepeatingFace(5000));
    Write(root / "deep-colour.psd", imaging::testing::Psd16Rgba(kPsdWidth, kPsdHeight));
  }

  ASSERT_NO_FATAL_FAILURE(StartWithWorker());
  const std::optional<pid_t> worker = worker_;
  jsonobj::Value job;
  ASSERT_TRUE(IndexFolder(root, job).has_value()) << jsonobj::ToJSON(job);
  EXPECT_EQ(Text(job.Find("status")), "completed") << jsonobj::ToJSON(job);

  // The same worker, never restarted, within its memory.
  EXPECT_EQ(WorkerOf(backend_->process().pid()), worker);
  const long worker_peak = StatusKiB(*worker, "VmHWM");
  ASSERT_GT(worker_peak, 0) << "the worker is gone";
  if (!kSanitized) {
    EXPECT_LT(worker_peak, kWorkerPeakKiB) << "worker peak resident memory " << worker_peak << " kB";
  }

  // Every file catalogued; the Photoshop document with a thumbnail of its own.
  const std::string rows = QueryRows(backend_->db_path(),
                                     "SELECT filename, id, content_hash, coalesce(thumbnail_url, '') FROM indexed_files "
                                     "ORDER BY filename");
  struct Row {
    std::string id, hash, thumbnail_url;
  };
  std::map<std::string, Row> by_name;
  for (size_t at = 0; at < rows.size();) {
    const size_t end = rows.find('\n', at);
    std::vector<std::string> cols;
    size_t c = at;
    for (int i = 0; i < 3; ++i) {
      const size_t bar = rows.find('|', c);
      cols.push_back(rows.substr(c, bar - c));
      c = bar + 1;
    }
    by_name[cols[0]] = {cols[1], cols[2], rows.substr(c, end - c)};
    at = end + 1;
  }
  EXPECT_EQ(by_name.size(), 15u) << rows;
  ASSERT_TRUE(by_name.contains("deep-colour.psd")) << rows;
  const Row& psd = by_name["deep-colour.psd"];
  EXPECT_NE(psd.thumbnail_url.find(psd.hash), std::string::npos) << "placeholder: " << psd.thumbnail_url;
  jsonobj::Value thumb = Request("preview.thumbnail", "[" + jsonobj::QuoteString(psd.hash) + "]");
  ASSERT_TRUE(Ok(thumb)) << jsonobj::ToJSON(thumb);
  EXPECT_FALSE(Text(thumb.Find("data")->Find("buffer")).empty());

  // Four heavy previews asked at once.
  const pid_t api = backend_->process().pid();
  const std::vector<std::string> previewed = {"formulas-1.xlsx", "formulas-2.xlsx", "long-names.docx",
                                              "long-names.docx"};
  for (size_t i = 0; i < previewed.size(); ++i) {
    ASSERT_TRUE(by_name.contains(previewed[i]));
    backend_->Send(fmt::format("preview-{}", i), "files.officePreview",
                   "[" + jsonobj::QuoteString(by_name[previewed[i]].id) + "]");
  }
  for (size_t i = 0; i < previewed.size(); ++i) {
    const std::optional<std::string> line = backend_->process().ReadLine(std::chrono::seconds(300));
    ASSERT_TRUE(line.has_value()) << "no reply to a preview";
    auto reply = jsonobj::ParseValue(*line);
    ASSERT_TRUE(reply.has_value()) << line->substr(0, 2000);
    const std::string id = Text(reply->Find("id"));
    ASSERT_TRUE(id.starts_with("preview-")) << line->substr(0, 2000);
    const std::string& name = previewed[std::stoul(id.substr(8))];
    SCOPED_TRACE(name);
    if (name.ends_with(".xlsx")) {
      // The workbook's first rows, however many cells it has.
      ASSERT_TRUE(Ok(*reply)) << line->substr(0, 2000);
      EXPECT_NE(Text(reply->Find("data")->Find("html")).find("<table"), std::string::npos);
    } else if (!Ok(*reply)) {
      // A document whose element names alone pass what one document may
      // hold is refused with the preview's clear error.
      EXPECT_EQ(Text(reply->Find("error")->Find("message")),
                "This file couldn't be read for a preview. It may be damaged or password protected.");
    }
  }
  const long api_peak = StatusKiB(api, "VmHWM");
  ASSERT_GT(api_peak, 0);
  if (!kSanitized) {
    EXPECT_LT(api_peak, kApiPeakKiB) << "api peak resident memory " << api_peak << " kB";
  }
  std::printf("worker peak %ld kB, api peak %ld kB\n", worker_peak, api_peak);
  EXPECT_TRUE(Ok(Request("health")));
}

// The developer tool's extract command on one file: its output and its
// peak resident memory in kB.
struct ProbeRun {
  int exit_code = -1;
  std::string out;
  long peak_kib = -1;
};

// A child's peak counts what its address space held before it ran the
// program: a child that shares this process's memory (vfork, posix_spawn)
// would report this process's own peak. So the child is forked once this
// process has given its freed memory back, and its figure is an upper bound
// by what this process holds now.
ProbeRun RunProbeExtract(const fs::path& file, const fs::path& scratch) {
  const std::string probe = (testutil::BinDir() / "nuvra-probe").string();
  const fs::path out_path = scratch / "probe.out";
  std::vector<std::string> args = {probe, "extract", file.string()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  malloc_trim(0);
  ProbeRun run;
  const pid_t pid = fork();
  if (pid < 0) return run;
  if (pid == 0) {
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int null = open("/dev/null", O_WRONLY);
    if (out < 0 || null < 0 || dup2(out, 1) < 0 || dup2(null, 2) < 0) _exit(127);
    execve(probe.c_str(), argv.data(), environ);
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) return run;
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.peak_kib = usage.ru_maxrss;
  run.out = testutil::ReadFile(out_path);
  return run;
}

TEST(HeavyReadsProbeTest, FilesThatExpandAThousandfoldAreReadWithinABoundOfTheirOwn) {
  testutil::TempDir dir;
  struct Case {
    const char* name;
    std::function<std::string()> make;
    // Checks the extracted metadata.
    std::function<void(const jsonobj::Value&)> check;
  };
  const Case cases[] = {
      {"four-slides.pptx", [] { return office::testing::BigSlidesPptx(4, 255u << 20); },
       [](const jsonobj::Value& meta) {
         // The first slide's words, cut at the kept 400,000 code units.
         const std::string text = Text(meta.Find("fullTextContent"));
         std::string want;
         while (want.size() < 400'000) want += "txt ";
         want.resize(400'000);
         EXPECT_EQ(text, want);
       }},
      // The camera's make comes after the 5,000 attributes: the packet was
      // read to its end.
      {"namespaced.gif", [] { return media::testing::XmpGif(200'000, 5'000); },
       [](const jsonobj::Value& meta) { EXPECT_EQ(Text(meta.Find("fullTextContent")), "1x1\nHeavy XMP Camera"); }},
      // Every character is marked deleted: no text is left.
      {"deleted-runs.doc", [] { return office::testing::RepeatedBinTableDoc(10'000); },
       [](const jsonobj::Value& meta) { EXPECT_EQ(meta.Find("fullTextContent"), nullptr); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir.path() / c.name;
    Write(file, c.make());
    const ProbeRun run = RunProbeExtract(file, dir.path());
    ASSERT_EQ(run.exit_code, 0) << run.out;
    auto meta = jsonobj::ParseValue(run.out);
    ASSERT_TRUE(meta.has_value()) << run.out.substr(0, 2000);
    c.check(*meta);
    if (!kSanitized) {
      EXPECT_LT(run.peak_kib, kProbePeakKiB) << "peak resident memory " << run.peak_kib << " kB";
    }
    std::printf("%s: peak %ld kB\n", c.name, run.peak_kib);
  }
}

}  // namespace
}  // namespace nuvra::e2e
