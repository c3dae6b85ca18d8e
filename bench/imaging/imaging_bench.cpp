// Picture thumbnails as the preview generator makes them: 200 twelve-
// megapixel JPEGs (4000 × 3000, photo-like, 8 distinct pictures taken in
// turn, each read from disk) decoded, scaled to fit 512 × 512 and written as
// PNG, on one thread. The reference is ImageMagick's
// `/usr/bin/convert -thumbnail 512x512 in.jpg out.png` over the same files,
// timed per picture in the same run; convert_ratio is its time per picture
// over ours (above 1: we are faster).
//
// Then the indexing of progressive pictures against baseline ones: 16
// distinct 24-megapixel photo-like pictures (6000 × 4000, quality 90) written
// baseline into one folder and progressive into another, each folder indexed
// by the indexing job in this process as the worker runs it (hashing,
// extraction, text recognition, thumbnail; resource budget and load gate
// off), timed from the job's start to its end. A job over one small picture
// goes first, so that no timed job pays for loading the text recogniser.
// Each folder is indexed twice, as two locations, in the order baseline,
// progressive, progressive, baseline, so that a machine whose load drifts
// during the run weighs on both alike; each time is the sum of its two
// jobs. The search index is not contacted: documents are dropped.
// progressive_ratio is the progressive time over the baseline time.
//
//   bench_imaging [pictures, default 200] [convert runs, default 16]
//                 [indexed pictures per folder, default 16]
//
// Last two lines: "imaging: thumbs_per_s=.. convert_ratio=.." and
// "imaging_index: progressive_s=.. baseline_s=.. progressive_ratio=..".
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

// After <cstdio>: the library's header uses FILE and size_t without them.
#include <jpeglib.h>

#include "core/app.h"
#include "core/indexing/job/index_jobs.h"
#include "imaging/decode.h"
#include "imaging/png_encode.h"
#include "imaging/scale.h"
#include "ocr/picture_text.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kWidth = 4000, kHeight = 3000, kDistinct = 8, kSide = 512;
// The indexed pictures.
constexpr int kIndexWidth = 6000, kIndexHeight = 4000;

// A JPEG being written to memory at quality 90, baseline or progressive.
class JpegWriter {
 public:
  JpegWriter(int width, int height, bool progressive) {
    c_.err = jpeg_std_error(&err_);
    jpeg_create_compress(&c_);
    jpeg_mem_dest(&c_, &out_, &out_size_);
    c_.image_width = static_cast<JDIMENSION>(width);
    c_.image_height = static_cast<JDIMENSION>(height);
    c_.input_components = 3;
    c_.in_color_space = JCS_RGB;
    jpeg_set_defaults(&c_);
    jpeg_set_quality(&c_, 90, TRUE);
    if (progressive) jpeg_simple_progression(&c_);
    jpeg_start_compress(&c_, TRUE);
  }
  JpegWriter(const JpegWriter&) = delete;
  JpegWriter& operator=(const JpegWriter&) = delete;
  ~JpegWriter() {
    jpeg_destroy_compress(&c_);
    std::free(out_);
  }

  void Row(uint8_t* rgb) {
    JSAMPROW p = rgb;
    jpeg_write_scanlines(&c_, &p, 1);
  }
  std::string Finish() {
    jpeg_finish_compress(&c_);
    return {reinterpret_cast<const char*>(out_), out_size_};
  }

 private:
  jpeg_compress_struct c_{};
  jpeg_error_mgr err_{};
  unsigned char* out_ = nullptr;
  unsigned long out_size_ = 0;
};

// Smooth colour fields with edges and some grain, so the JPEG holds about as
// much detail as a photo of the size; each row goes to every writer.
void DrawPhoto(int seed, int width, int height, std::initializer_list<JpegWriter*> writers) {
  std::mt19937 rng(static_cast<unsigned>(seed));
  std::uniform_real_distribution<double> u(0, 1);
  const double fx = 2 + 6 * u(rng), fy = 2 + 6 * u(rng), phase = 6.28 * u(rng);
  std::vector<uint8_t> row(static_cast<size_t>(width) * 3);
  std::uniform_int_distribution<int> grain(-12, 12);
  for (int line = 0; line < height; ++line) {
    const double y = static_cast<double>(line) / height;
    for (int x = 0; x < width; ++x) {
      const double t = static_cast<double>(x) / width;
      const double wave = std::sin(fx * t * 6.28 + phase) * std::cos(fy * y * 6.28);
      const bool block = (static_cast<int>(t * 9 + y * 5) % 3) == 0;
      const int r = static_cast<int>(128 + 100 * wave + (block ? 40 : 0)) + grain(rng);
      const int g = static_cast<int>(100 + 80 * t + 60 * wave * y) + grain(rng);
      const int b = static_cast<int>(90 + 120 * y - (block ? 50 : 0)) + grain(rng);
      row[3 * static_cast<size_t>(x)] = static_cast<uint8_t>(std::clamp(r, 0, 255));
      row[3 * static_cast<size_t>(x) + 1] = static_cast<uint8_t>(std::clamp(g, 0, 255));
      row[3 * static_cast<size_t>(x) + 2] = static_cast<uint8_t>(std::clamp(b, 0, 255));
    }
    for (JpegWriter* w : writers) w->Row(row.data());
  }
}

std::string MakeJpeg(int seed) {
  JpegWriter w(kWidth, kHeight, false);
  DrawPhoto(seed, kWidth, kHeight, {&w});
  return w.Finish();
}

std::string ReadWhole(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool Thumbnail(const fs::path& in, const fs::path& out) {
  const std::string bytes = ReadWhole(in);
  const std::span<const uint8_t> view(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  auto img = nuvra::imaging::DecodeForSize(view, kSide);
  if (!img) return false;
  const double fit = std::min(static_cast<double>(kSide) / img->width, static_cast<double>(kSide) / img->height);
  const int w = std::max(1, static_cast<int>(std::lround(img->width * std::min(fit, 1.0))));
  const int h = std::max(1, static_cast<int>(std::lround(img->height * std::min(fit, 1.0))));
  auto png = nuvra::imaging::EncodePNG(nuvra::imaging::Scale(*img, w, h, std::nullopt));
  if (!png) return false;
  std::ofstream(out, std::ios::binary) << *png;
  return true;
}

bool Convert(const fs::path& in, const fs::path& out) {
  const pid_t pid = fork();
  if (pid == 0) {
    execl("/usr/bin/convert", "convert", "-thumbnail", "512x512", in.c_str(), out.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// Picture i (of count) written baseline into one folder and progressive into
// the other, the same pixels in both; several pictures at once. The mean
// sizes of the baseline and progressive files.
std::pair<double, double> WriteIndexedPictures(const fs::path& baseline, const fs::path& progressive, int count) {
  fs::create_directories(baseline);
  fs::create_directories(progressive);
  std::atomic<int> next{0};
  std::atomic<int64_t> baseline_bytes{0}, progressive_bytes{0};
  std::vector<std::jthread> threads;
  const unsigned n = std::max(1U, std::min(std::thread::hardware_concurrency(), static_cast<unsigned>(count)));
  for (unsigned t = 0; t < n; ++t) {
    threads.emplace_back([&] {
      for (int i = next++; i < count; i = next++) {
        JpegWriter plain(kIndexWidth, kIndexHeight, false), layered(kIndexWidth, kIndexHeight, true);
        DrawPhoto(100 + i, kIndexWidth, kIndexHeight, {&plain, &layered});
        const std::string name = "photo" + std::to_string(i) + ".jpg";
        const std::string a = plain.Finish(), b = layered.Finish();
        baseline_bytes += static_cast<int64_t>(a.size());
        progressive_bytes += static_cast<int64_t>(b.size());
        std::ofstream(baseline / name, std::ios::binary) << a;
        std::ofstream(progressive / name, std::ios::binary) << b;
      }
    });
  }
  threads.clear();
  return {static_cast<double>(baseline_bytes) / count, static_cast<double>(progressive_bytes) / count};
}

// The seconds of one full indexing job over a location, or -1 when the job
// failed or a file in it did.
double TimeJob(nuvra::core::App& app, nuvra::core::indexing::IndexJobs& jobs, const std::string& location) {
  const auto start = Clock::now();
  auto result = jobs.IndexStorageLocation(app.ctx, location, "full", {}, {});
  const double seconds = Seconds(start);
  if (!result) {
    std::fprintf(stderr, "%s: %s\n", location.c_str(), result.error().message().c_str());
    return -1;
  }
  std::fprintf(stderr, "%s: %.2f s, %lld files, %lld processed, %lld failed\n", location.c_str(), seconds,
               static_cast<long long>(result->TotalFiles), static_cast<long long>(result->ProcessedFiles),
               static_cast<long long>(result->FailedFiles));
  if (result->FailedFiles > 0 || result->ProcessedFiles != result->TotalFiles) return -1;
  return seconds;
}

// Indexes the warm-up, baseline and progressive folders under work (whose
// data folder main named) and prints the last line; false when a job failed.
bool IndexPictures(const fs::path& work, int pictures) {
  const fs::path warm = work / "warm", baseline = work / "baseline", progressive = work / "progressive";
  {
    fs::create_directories(warm);
    JpegWriter w(1600, 1200, false);
    DrawPhoto(99, 1600, 1200, {&w});
    std::ofstream(warm / "warm.jpg", std::ios::binary) << w.Finish();
  }
  const auto [baseline_mean, progressive_mean] = WriteIndexedPictures(baseline, progressive, pictures);
  fs::copy(baseline, work / "baseline2");
  fs::copy(progressive, work / "progressive2");
  std::printf("%d distinct %dx%d JPEGs per folder, %.1f MB baseline, %.1f MB progressive on average\n", pictures,
              kIndexWidth, kIndexHeight, baseline_mean / 1e6, progressive_mean / 1e6);
  if (std::max(baseline_mean, progressive_mean) > static_cast<double>(nuvra::ocr::kImageMaxBytes)) {
    std::printf("warning: pictures past the text recogniser's size limit are not read for text\n");
  }

  auto app = nuvra::core::App::New("worker");
  if (!app) {
    std::fprintf(stderr, "App::New: %s\n", app.error().message().c_str());
    return false;
  }
  auto& a = **app;
  (void)a.db.Exec(a.ctx, "INSERT INTO users(id, email) VALUES ('u', 'u@example.com')");
  for (const auto& [id, root] :
       {std::pair{"warm", warm}, std::pair{"baseline", baseline}, std::pair{"progressive", progressive},
        std::pair{"baseline2", work / "baseline2"}, std::pair{"progressive2", work / "progressive2"}}) {
    (void)a.db.Exec(a.ctx,
                    "INSERT INTO storage_locations(id, user_id, provider, provider_account_id) VALUES (?, 'u', "
                    "'local', ?)",
                    {std::string(id), root.string()});
  }
  auto seams = nuvra::core::indexing::DefaultJobSeams(a);
  seams.add_documents = [](const nuvra::base::Context&, const std::vector<nuvra::jsonobj::Value>&) {
    // Nothing reaches a search server here, so there is no engine task to follow.
    return nuvra::Result<std::optional<nuvra::meili::Task>>(std::nullopt);
  };
  seams.new_vector_sink = [](const nuvra::base::Context&) { return nullptr; };
  nuvra::core::indexing::IndexJobs::Options options;
  options.use_process_gates = false;
  nuvra::core::indexing::IndexJobs jobs(&a, std::move(seams), options);

  double baseline_s = 0, progressive_s = 0;
  bool ok = TimeJob(a, jobs, "warm") >= 0;
  for (const char* location : {"baseline", "progressive", "progressive2", "baseline2"}) {
    if (!ok) break;
    const double seconds = TimeJob(a, jobs, location);
    ok = seconds >= 0;
    (location[0] == 'b' ? baseline_s : progressive_s) += seconds;
  }
  a.Shutdown();
  if (!ok) return false;
  std::printf("imaging_index: progressive_s=%.2f baseline_s=%.2f progressive_ratio=%.2f\n", progressive_s, baseline_s,
              progressive_s / baseline_s);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // The process-wide budget and load gate read these as the process starts;
  // set before anything takes that snapshot.
  setenv("NUVRA_RESOURCE_BUDGET", "off", 1);
  setenv("TOVK_HEADROOM", "off", 1);
  const int pictures = argc > 1 ? std::atoi(argv[1]) : 200;
  const int convert_runs = argc > 2 ? std::atoi(argv[2]) : 16;
  const int indexed = argc > 3 ? std::max(1, std::atoi(argv[3])) : 16;
  const fs::path dir = fs::temp_directory_path() / ("bench_imaging_" + std::to_string(getpid()));
  setenv("DATABASE_PATH", (dir / "index/data/tovk.sqlite").c_str(), 1);
  setenv("PREVIEWS_PATH", (dir / "index/data/previews").c_str(), 1);
  setenv("NODE_ENV", "production", 1);
  fs::create_directories(dir);
  std::vector<fs::path> files;
  size_t total = 0;
  for (int i = 0; i < kDistinct; ++i) {
    const std::string jpeg = MakeJpeg(i + 1);
    total += jpeg.size();
    files.push_back(dir / ("photo" + std::to_string(i) + ".jpg"));
    std::ofstream(files.back(), std::ios::binary) << jpeg;
  }
  std::printf("%d distinct %dx%d JPEGs, %.1f MB on average\n", kDistinct, kWidth, kHeight,
              static_cast<double>(total) / kDistinct / 1e6);

  auto start = Clock::now();
  for (int i = 0; i < pictures; ++i) {
    if (!Thumbnail(files[static_cast<size_t>(i % kDistinct)], dir / "ours.png")) {
      std::fprintf(stderr, "thumbnail failed\n");
      return 1;
    }
  }
  const double ours = std::chrono::duration<double>(Clock::now() - start).count() / pictures;
  std::printf("ours: %.1f ms per picture\n", ours * 1e3);

  double reference = 0;
  if (access("/usr/bin/convert", X_OK) == 0) {
    start = Clock::now();
    for (int i = 0; i < convert_runs; ++i) {
      if (!Convert(files[static_cast<size_t>(i % kDistinct)], dir / "convert.png")) {
        std::fprintf(stderr, "convert failed\n");
        return 1;
      }
    }
    reference = std::chrono::duration<double>(Clock::now() - start).count() / convert_runs;
    std::printf("convert: %.1f ms per picture\n", reference * 1e3);
  } else {
    std::printf("/usr/bin/convert not found (scripts/setup-deps installs imagemagick)\n");
  }
  std::printf("imaging: thumbs_per_s=%.1f convert_ratio=%.2f\n", 1 / ours, reference > 0 ? reference / ours : 0.0);
  std::fflush(stdout);

  const bool indexed_ok = IndexPictures(dir / "index", indexed);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return indexed_ok ? 0 : 1;
}
