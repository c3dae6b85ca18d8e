// Photo-scan PDFs as the indexing worker reads them: twelve one-page PDFs
// each holding a 12-megapixel progressive JPEG (4:4:4, quality 90, as a
// scanner or a camera app saves a photo), each extracted and its first page
// rendered at 512 pixels, one file after the other through the engine's
// pool; the reference, measured in the same run, is the same folder with
// baseline JPEGs, whose decode streams row by row. A progressive picture
// keeps its coefficients while it decodes (6 bytes a pixel); a render whose
// limit leaves no room for them runs twice, the second time alone at the
// ceiling. Best of N rounds (argument, default 3); the pool is warm first.
//
// Last line: "pdf-photos: progressive_s=P baseline_s=B
// progressive_over_baseline=R reservations_per_file=N", N the memory
// reservations a progressive file's two calls ask (2 when each runs once).
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "../common/outside_tools.h"
#include "imaging/memory_reserve.h"
#include "pdfx/ordinary_pdfs.h"
#include "pdfx/pdfx.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kFiles = 12;

// The folder's files read and rendered once each; seconds, or a negative
// number after a failure (printed).
double ReadFolder(const std::vector<std::string>& files) {
  const auto t0 = Clock::now();
  for (const std::string& pdf : files) {
    auto info = nuvra::pdfx::Extract(pdf, 400'000);
    if (!info) {
      std::fprintf(stderr, "pdf-photos: Extract failed: %s\n", info.error().message().c_str());
      return -1;
    }
    auto png = nuvra::pdfx::RenderFirstPage(pdf, 512);
    if (!png) {
      std::fprintf(stderr, "pdf-photos: RenderFirstPage failed: %s\n", png.error().message().c_str());
      return -1;
    }
  }
  return nuvra::bench::Seconds(Clock::now() - t0);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = nuvra::bench::Rounds(argc, argv);
  // One picture of each kind, the same bytes under twelve names.
  const std::string progressive = nuvra::pdfx::testing::PhotoPage(4000, 3000, true, 90);
  const std::string baseline = nuvra::pdfx::testing::PhotoPage(4000, 3000, false, 90);
  const std::vector<std::string> progressive_files(kFiles, progressive), baseline_files(kFiles, baseline);

  // Every reservation asked, counted; none waits.
  int reservations = 0;
  nuvra::imaging::MemoryReserveScope scope([&](int64_t) -> nuvra::Result<nuvra::imaging::MemoryHold> {
    ++reservations;
    return nuvra::imaging::MemoryHold();
  });
  nuvra::pdfx::Warm();
  if (ReadFolder({baseline}) < 0) return 1;

  double p_best = 1e300, b_best = 1e300;
  int per_file = 0;
  for (int r = 0; r < rounds; ++r) {
    reservations = 0;
    const double p = ReadFolder(progressive_files);
    if (p < 0) return 1;
    per_file = reservations / kFiles;
    const double b = ReadFolder(baseline_files);
    if (b < 0) return 1;
    p_best = std::min(p_best, p);
    b_best = std::min(b_best, b);
    std::printf("round %d: progressive %.2f s, baseline %.2f s\n", r + 1, p, b);
  }
  std::printf("pdf-photos: progressive_s=%.2f baseline_s=%.2f progressive_over_baseline=%.2f "
              "reservations_per_file=%d\n",
              p_best, b_best, p_best / b_best, per_file);
  return 0;
}
