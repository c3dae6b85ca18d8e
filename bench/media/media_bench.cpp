// Reads the metadata of 1,000 JPEGs and 200 MP3s (copies of the committed
// media fixtures, written to a temporary folder) and has exiftool read the
// same JPEGs in the same run. Our time per file covers reading it from disk,
// ReadImageInfo and the creation instant (InferZone, ParseExifDate);
// exiftool's covers one process over the folder asking for the same fields
// (size, camera, lens, author, dates, offsets, GPS, colour space).
//
//   bench_media [rounds, default 3]
//
// Last line: "media: exif_files_per_s=X exiftool_ratio=R" with X our JPEGs
// per second and R = exiftool's time over ours (above 1: we are faster).
// Each figure is the best of its rounds; rounds alternate tools.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "../common/outside_tools.h"
#include "media/audio_info.h"
#include "media/exif_date.h"
#include "media/image_info.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using nuvra::bench::Discard;
using nuvra::bench::ReadFile;
using nuvra::bench::RunTool;
using nuvra::bench::Seconds;

// Writes count copies of the sources into dir, round robin; the file names.
std::vector<fs::path> Copies(const fs::path& dir, const std::vector<std::string>& sources, const std::string& ext,
                             int count) {
  std::vector<fs::path> out;
  const fs::path fixtures = fs::path(NUVRA_SOURCE_DIR) / "tests/fixtures/media";
  for (int i = 0; i < count; ++i) {
    const fs::path to = dir / ("file" + std::to_string(i) + ext);
    fs::copy_file(fixtures / sources[i % sources.size()], to, fs::copy_options::overwrite_existing);
    out.push_back(to);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = nuvra::bench::Rounds(argc, argv);
  const fs::path dir = nuvra::bench::MakeWorkDir("media");
  if (dir.empty()) return 1;
  fs::create_directories(dir / "jpeg");
  fs::create_directories(dir / "mp3");
  const auto jpegs = Copies(dir / "jpeg", {"photo.jpg", "gpszone.jpg", "xmp.jpg"}, ".jpg", 1000);
  const auto mp3s = Copies(dir / "mp3", {"cbr.mp3", "vbr.mp3"}, ".mp3", 200);

  double ours = 1e300, mp3_time = 1e300, theirs = 1e300;
  size_t dated = 0;
  for (int r = 0; r < rounds; ++r) {
    dated = 0;
    const auto t0 = Clock::now();
    for (const auto& p : jpegs) {
      const std::string bytes = ReadFile(p);
      auto info = nuvra::media::ReadImageInfo(bytes);
      if (!info) {
        std::fprintf(stderr, "media: %s: %s\n", p.c_str(), info.error().message().c_str());
        return 1;
      }
      const auto zone = nuvra::media::InferZone(*info);
      if (nuvra::media::ParseExifDate(info->date_time_original, zone)) ++dated;
    }
    const auto t1 = Clock::now();
    double total = 0;
    for (const auto& p : mp3s) {
      const auto info = nuvra::media::ReadAudioInfo(ReadFile(p));
      if (!std::isnan(info.duration)) total += info.duration;
    }
    const auto t2 = Clock::now();
    if (total <= 0) {
      std::fprintf(stderr, "media: no MP3 duration read\n");
      return 1;
    }
    ours = std::min(ours, Seconds(t1 - t0));
    mp3_time = std::min(mp3_time, Seconds(t2 - t1));

    const auto t3 = Clock::now();
    const int status = RunTool({"exiftool", "-q", "-j", "-ImageWidth", "-ImageHeight", "-Make", "-Model",
                                "-LensModel", "-Artist", "-Copyright", "-DateTimeOriginal", "-CreateDate",
                                "-OffsetTime", "-OffsetTimeOriginal", "-OffsetTimeDigitized", "-GPSLatitude#",
                                "-GPSLongitude#", "-GPSDateTime", "-ColorSpace", (dir / "jpeg").string()},
                               Discard::kOutput);
    const auto t4 = Clock::now();
    if (status != 0) {
      std::fprintf(stderr, "media: exiftool failed (status %d); is libimage-exiftool-perl installed?\n", status);
      return 1;
    }
    theirs = std::min(theirs, Seconds(t4 - t3));
  }
  fs::remove_all(dir);
  std::printf("%zu JPEGs (%zu with a creation instant), %zu MP3s; best of %d: ours %.4f s, exiftool %.3f s\n",
              jpegs.size(), dated, mp3s.size(), rounds, ours, theirs);
  std::printf("mp3_files_per_s=%.0f\n", static_cast<double>(mp3s.size()) / mp3_time);
  std::printf("media: exif_files_per_s=%.0f exiftool_ratio=%.1f\n", static_cast<double>(jpegs.size()) / ours,
              theirs / ours);
  return 0;
}
