// Picture thumbnails as the preview generator makes them: 200 twelve-
// megapixel JPEGs (4000 × 3000, photo-like, 8 distinct pictures taken in
// turn, each read from disk) decoded, scaled to fit 512 × 512 and written as
// PNG, on one thread. The reference is ImageMagick's
// `/usr/bin/convert -thumbnail 512x512 in.jpg out.png` over the same files,
// timed per picture in the same run; convert_ratio is its time per picture
// over ours (above 1: we are faster).
//
//   bench_imaging [pictures, default 200] [convert runs, default 16]
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

// After <cstdio>: the library's header uses FILE and size_t without them.
#include <jpeglib.h>

#include "imaging/decode.h"
#include "imaging/png_encode.h"
#include "imaging/scale.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kWidth = 4000, kHeight = 3000, kDistinct = 8, kSide = 512;

// Smooth colour fields with edges and some grain, so the JPEG holds about as
// much detail as a photo of the size.
std::string MakeJpeg(int seed) {
  std::mt19937 rng(static_cast<unsigned>(seed));
  std::uniform_real_distribution<double> u(0, 1);
  const double fx = 2 + 6 * u(rng), fy = 2 + 6 * u(rng), phase = 6.28 * u(rng);
  std::vector<uint8_t> row(static_cast<size_t>(kWidth) * 3);
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long out_size = 0;
  jpeg_mem_dest(&c, &out, &out_size);
  c.image_width = kWidth;
  c.image_height = kHeight;
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 90, TRUE);
  jpeg_start_compress(&c, TRUE);
  std::uniform_int_distribution<int> grain(-12, 12);
  while (c.next_scanline < c.image_height) {
    const double y = static_cast<double>(c.next_scanline) / kHeight;
    for (int x = 0; x < kWidth; ++x) {
      const double t = static_cast<double>(x) / kWidth;
      const double wave = std::sin(fx * t * 6.28 + phase) * std::cos(fy * y * 6.28);
      const bool block = (static_cast<int>(t * 9 + y * 5) % 3) == 0;
      const int r = static_cast<int>(128 + 100 * wave + (block ? 40 : 0)) + grain(rng);
      const int g = static_cast<int>(100 + 80 * t + 60 * wave * y) + grain(rng);
      const int b = static_cast<int>(90 + 120 * y - (block ? 50 : 0)) + grain(rng);
      row[3 * static_cast<size_t>(x)] = static_cast<uint8_t>(std::clamp(r, 0, 255));
      row[3 * static_cast<size_t>(x) + 1] = static_cast<uint8_t>(std::clamp(g, 0, 255));
      row[3 * static_cast<size_t>(x) + 2] = static_cast<uint8_t>(std::clamp(b, 0, 255));
    }
    JSAMPROW p = row.data();
    jpeg_write_scanlines(&c, &p, 1);
  }
  jpeg_finish_compress(&c);
  std::string bytes(reinterpret_cast<const char*>(out), out_size);
  jpeg_destroy_compress(&c);
  std::free(out);
  return bytes;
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

}  // namespace

int main(int argc, char** argv) {
  const int pictures = argc > 1 ? std::atoi(argv[1]) : 200;
  const int convert_runs = argc > 2 ? std::atoi(argv[2]) : 16;
  const fs::path dir = fs::temp_directory_path() / ("bench_imaging_" + std::to_string(getpid()));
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
  fs::remove_all(dir);
  std::printf("imaging: thumbs_per_s=%.1f convert_ratio=%.2f\n", 1 / ours, reference > 0 ? reference / ours : 0.0);
  return 0;
}
