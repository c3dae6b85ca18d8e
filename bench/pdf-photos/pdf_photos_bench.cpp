// Photo-scan PDFs as the indexing worker reads them: twelve one-page PDFs
// each holding a 12-megapixel progressive JPEG (4:4:4, quality 90, as a
// scanner or a camera app saves a photo), each extracted and its first page
// rendered at 512 pixels through the engine's pool, by as many threads as
// the pool has instances, as the worker's file threads share it; the
// reference, measured in the same run, is the same folder with baseline
// JPEGs, whose decode streams row by row. A progressive picture keeps its
// coefficients while it decodes (6 bytes a pixel); a render whose limit
// leaves no room for them runs twice, the second time alone at the ceiling.
// Best of N rounds (argument, default 3); the pool is warm first.
//
// Last line: "pdf-photos: progressive_s=P baseline_s=B
// progressive_over_baseline=R reservations_per_file=N", N the memory
// reservations a progressive file's two calls ask (2 when each runs once).
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "../common/outside_tools.h"
#include "imaging/memory_reserve.h"
#include "pdfx/engine.h"
#include "pdfx/ordinary_pdfs.h"
#include "pdfx/pdfx.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kFiles = 12;

// Reservations asked, on every thread; each is granted at once.
std::atomic<int> g_reservations{0};

// The folder's files read and rendered once each, by `threads` threads;
// seconds, or a negative number after a failure (printed).
double ReadFolder(const std::vector<std::string>& files, int threads) {
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  auto work = [&] {
    nuvra::imaging::MemoryReserveScope scope([](int64_t) -> nuvra::Result<nuvra::imaging::MemoryHold> {
      ++g_reservations;
      return nuvra::imaging::MemoryHold();
    });
    for (std::size_t i = next++; i < files.size() && !failed; i = next++) {
      auto info = nuvra::pdfx::Extract(files[i], 400'000);
      auto png = info ? nuvra::pdfx::RenderFirstPage(files[i], 512) : nuvra::Result<std::string>(nuvra::Fail(info.error()));
      if (!png) {
        std::fprintf(stderr, "pdf-photos: %s\n", png.error().message().c_str());
        failed = true;
      }
    }
  };
  const auto t0 = Clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) pool.emplace_back(work);
  for (auto& t : pool) t.join();
  return failed ? -1 : nuvra::bench::Seconds(Clock::now() - t0);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = nuvra::bench::Rounds(argc, argv);
  // One picture of each kind, the same bytes under twelve names.
  const std::string progressive = nuvra::pdfx::testing::PhotoPage(4000, 3000, true, 90);
  const std::string baseline = nuvra::pdfx::testing::PhotoPage(4000, 3000, false, 90);
  const std::vector<std::string> progressive_files(kFiles, progressive), baseline_files(kFiles, baseline);

  const int threads = nuvra::pdfx::DefaultMaxInstances();
  nuvra::pdfx::Warm();
  if (ReadFolder({baseline}, 1) < 0) return 1;

  double p_best = 1e300, b_best = 1e300;
  int per_file = 0;
  for (int r = 0; r < rounds; ++r) {
    g_reservations = 0;
    const double p = ReadFolder(progressive_files, threads);
    if (p < 0) return 1;
    per_file = g_reservations / kFiles;
    const double b = ReadFolder(baseline_files, threads);
    if (b < 0) return 1;
    p_best = std::min(p_best, p);
    b_best = std::min(b_best, b);
    std::printf("round %d: progressive %.2f s, baseline %.2f s (%d threads)\n", r + 1, p, b, threads);
  }
  std::printf("pdf-photos: progressive_s=%.2f baseline_s=%.2f progressive_over_baseline=%.2f "
              "reservations_per_file=%d\n",
              p_best, b_best, p_best / b_best, per_file);
  return 0;
}
