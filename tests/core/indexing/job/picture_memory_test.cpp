// Pictures that cannot be decoded row by row grow the reservation of the
// file they belong to while the whole decode exists.
#include <webp/encode.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <thread>
#include <string>
#include <vector>

#include "core/indexing/job/job_fixture.h"
#include "imaging/decode.h"
#include "imaging/memory_reserve.h"
#include "imaging/picture_writers.h"
#include "ocr/engine.h"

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

// A 24-bit BMP (bottom-up rows) of the suite's picture of words drawn at
// the top left of a white page of the size: BMP decodes whole.
std::string WordsBmp(int width, int height) {
  const std::string png = testutil::ReadFile(std::filesystem::path(NUVRA_SOURCE_DIR) / "tests" / "fixtures" / "ocr" /
                                             "words.png");
  auto words = imaging::Decode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(png.data()), png.size()));
  if (!words) throw std::runtime_error(words.error().message());
  return imaging::testing::WriteBmp(width, height, 24, false, [&](int y, uint8_t* row) {
    for (int x = 0; x < width; ++x) {
      uint8_t* bgr = row + 3 * static_cast<size_t>(x);
      if (y >= words->height || x >= words->width) {
        bgr[0] = bgr[1] = bgr[2] = 255;
        continue;
      }
      const uint8_t* p = words->At(x, y);
      const uint8_t back = static_cast<uint8_t>(255 - p[3]);  // over white
      bgr[0] = static_cast<uint8_t>(std::min(255, p[2] + back));
      bgr[1] = static_cast<uint8_t>(std::min(255, p[1] + back));
      bgr[2] = static_cast<uint8_t>(std::min(255, p[0] + back));
    }
  });
}

// Two files, each holding its bytes in a budget that holds one picture's
// decode besides them, read the text of a picture that decodes whole with
// one recogniser between them. A call that held the recogniser while its
// decode waited for the other file's bytes, with that file waiting for the
// recogniser, would lose a text when its time ran out; both are found.
TEST(PictureTextMemory, TwoFilesWaitingForOneRecogniserBothGetTheirText) {
  auto engine = ocr::Engine::Load("", 1);
  if (!engine) GTEST_SKIP() << "no tesseract language data: " << engine.error().message();
  const std::string bmp = WordsBmp(2600, 1800);  // about 18 MiB decoded
  constexpr int64_t kFileBytes = int64_t{8} << 20;
  const int64_t decode = int64_t{4} * 2600 * 1800;
  MemoryBudget budget([&] { return 2 * kFileBytes + decode - 1; });
  // A bound for the test only: a call stuck past it fails the test.
  const base::Context ctx = base::Context::Background().WithTimeout(std::chrono::minutes(5));
  std::string texts[2];
  std::vector<std::jthread> files;
  for (int i = 0; i < 2; ++i) {
    files.emplace_back([&, i] {
      auto held = budget.Reserve(ctx, kFileBytes);
      ASSERT_TRUE(held);
      imaging::MemoryReserveScope scope([&](int64_t bytes) -> Result<imaging::MemoryHold> {
        if (Status grown = budget.Grow(ctx, *held, bytes); !grown) return Fail(grown.error());
        return imaging::MemoryHold(static_cast<void*>(nullptr), [&, bytes](void*) { budget.Shrink(*held, bytes); });
      });
      ocr::Recognition r = (*engine)->Recognize(ctx, bmp);
      EXPECT_FALSE(r.error) << r.error->message();
      texts[i] = r.text;
    });
  }
  files.clear();
  for (const std::string& text : texts) EXPECT_NE(text.find("Harbour survey invoice"), std::string::npos) << text;
  EXPECT_GE(budget.peak(), kFileBytes + decode);  // the decodes were reserved
  EXPECT_EQ(budget.held(), 0);
}

}  // namespace
}  // namespace nuvra::core::indexing::job_testing
