// Pictures that cannot be decoded row by row grow the reservation of the
// file they belong to while the whole decode exists.
#include <webp/encode.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "core/indexing/job/job_fixture.h"

namespace nuvra::core::indexing::job_testing {
namespace {

// A lossless WebP of one colour: a few hundred bytes that decode to
// 4 × side² bytes, all at once (WebP has no row decoding).
std::string BlankWebp(int side) {
  std::vector<uint8_t> rgba(static_cast<size_t>(side) * side * 4, 90);
  uint8_t* out = nullptr;
  const size_t size = WebPEncodeLosslessRGBA(rgba.data(), side, side, side * 4, &out);
  std::string webp(reinterpret_cast<const char*>(out), size);
  WebPFree(out);
  return webp;
}

// Two such pictures under a cap smaller than one decode: each decode is
// reserved with its file's bytes (the budget's peak shows it), neither
// waits for the other forever, and both get their thumbnails.
TEST_F(JobTest, WholePictureDecodesGrowTheirFilesReservation) {
  constexpr int kSide = 4096;  // 64 MiB decoded
  MemoryBudget small([] { return int64_t{8} << 20; });
  jobs_ = MakeJobs(&small);
  const std::string webp = BlankWebp(kSide);
  Write("a.webp", webp);
  Write("b.webp", webp + " ");  // another content hash

  base::Context ctx = app_->ctx.WithCancel();
  auto running =
      std::async(std::launch::async, [&] { return jobs_->IndexStorageLocation(ctx, "loc", "full", {}, {}); });
  // A bound for the test only: a job still running then is stuck, and
  // ending its context lets the fault fail the test instead of holding it.
  const bool ended = running.wait_for(std::chrono::minutes(5)) == std::future_status::ready;
  if (!ended) ctx.Cancel();
  auto r = running.get();
  ASSERT_TRUE(ended) << "the job still ran after five minutes";
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->ProcessedFiles, 2);
  EXPECT_GE(small.peak(), int64_t{4} * kSide * kSide);
  EXPECT_EQ(small.held(), 0);
  for (const char* name : {"a.webp", "b.webp"}) {
    const std::string url = QueryText(*app_, "SELECT thumbnail_url FROM indexed_files WHERE filename = ?", {name});
    EXPECT_TRUE(url.starts_with("/previews/")) << name << ": " << url;
  }
}

}  // namespace
}  // namespace nuvra::core::indexing::job_testing
