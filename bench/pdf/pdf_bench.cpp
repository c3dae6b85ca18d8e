// PDF text extraction: the text of 100 PDFs of 10 pages each (LibreOffice
// output, the committed fixture ten-pages.pdf under 100 names), read one
// after the other through the engine's pool, against poppler's pdftotext run
// once per file as a user would. Best of N rounds (argument, default 3); the
// pool is warm before timing, as in the worker.
//
// Last line: "pdf: pages_per_s=X pdftotext_ratio=R", X our pages per second
// and R pdftotext's time over ours.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "../common/outside_tools.h"
#include "pdfx/pdfx.h"

namespace {

using Clock = std::chrono::steady_clock;
using nuvra::bench::ReadFile;
using nuvra::bench::RunTool;
using nuvra::bench::Seconds;
constexpr int kFiles = 100;

}  // namespace

int main(int argc, char** argv) {
  const int rounds = nuvra::bench::Rounds(argc, argv);
  const std::filesystem::path dir = nuvra::bench::MakeWorkDir("pdf");
  if (dir.empty()) return 1;
  const std::filesystem::path source = std::filesystem::path(NUVRA_SOURCE_DIR) / "tests/fixtures/pdf/ten-pages.pdf";
  std::vector<std::string> files;
  for (int i = 0; i < kFiles; ++i) {
    files.push_back((dir / ("doc-" + std::to_string(i) + ".pdf")).string());
    std::filesystem::copy_file(source, files.back());
  }

  nuvra::pdfx::Warm();
  if (auto first = nuvra::pdfx::Extract(ReadFile(files[0]), 400'000); !first) {
    std::fprintf(stderr, "pdf: Extract failed: %s\n", first.error().message().c_str());
    return 1;
  }
  double ours = 1e300, theirs = 1e300;
  long pages = 0;
  std::size_t text_bytes = 0;
  for (int r = 0; r < rounds; ++r) {
    pages = 0;
    text_bytes = 0;
    const auto t0 = Clock::now();
    for (const auto& f : files) {
      auto info = nuvra::pdfx::Extract(ReadFile(f), 400'000);
      if (!info) {
        std::fprintf(stderr, "pdf: Extract failed: %s\n", info.error().message().c_str());
        return 1;
      }
      pages += info->page_count;
      text_bytes += info->text.size();
    }
    ours = std::min(ours, Seconds(Clock::now() - t0));

    const auto t2 = Clock::now();
    for (const auto& f : files) {
      if (RunTool({"pdftotext", "-nopgbrk", f, (dir / "out.txt").string()}) != 0) {
        std::fprintf(stderr, "pdf: pdftotext failed; is poppler-utils installed?\n");
        return 1;
      }
    }
    theirs = std::min(theirs, Seconds(Clock::now() - t2));
  }
  std::filesystem::remove_all(dir);
  std::printf("%d files, %ld pages, text %.1f kB per round; best of %d: ours %.3f s, pdftotext %.3f s\n", kFiles,
              pages, text_bytes / 1e3, rounds, ours, theirs);
  std::printf("pdf: pages_per_s=%.0f pdftotext_ratio=%.2f\n", pages / ours, theirs / ours);
  return 0;
}
